# The BCF reader: pulse data, image planes, COM spectrum images and metadata,
# EDS acquisition info.  Included from CMakeLists.txt into target bcf.
target_sources(bcf PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pulse_data_decoder.cpp
)
target_link_libraries(bcf PUBLIC imaging_spectrum platform_com)

norwel_test(bcf_pulse_data_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pulse_data_decoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/enum_cast_test.cpp
  LIBS bcf)
