# The BCF reader: pulse data, image planes, COM spectrum images and metadata,
# EDS acquisition info.  Included from CMakeLists.txt into target bcf.
set(bcf_reader_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(bcf PRIVATE
  ${bcf_reader_dir}/pulse_data_decoder.cpp
  ${bcf_reader_dir}/spectrum_com_records.cpp
  ${bcf_reader_dir}/eds_spectrum_info_builder.cpp
  ${bcf_reader_dir}/bcf_com_metadata.cpp
  ${bcf_reader_dir}/com_spectrum_image.cpp
  ${bcf_reader_dir}/spectrum_image_parser.cpp
  ${bcf_reader_dir}/bcf_image_planes.cpp
  ${bcf_reader_dir}/bcf_reader.cpp
)
target_link_libraries(bcf PUBLIC imaging_spectrum metadata_com platform_com)

norwel_test(bcf_pulse_data_test
  SOURCES
    ${bcf_reader_dir}/pulse_data_decoder_test.cpp
    ${bcf_reader_dir}/enum_cast_test.cpp
  LIBS bcf)

  norwel_test(bcf_reader_test
    SOURCES
      ${bcf_reader_dir}/bcf_reader_sample_test.cpp
      ${bcf_reader_dir}/bcf_reader_test.cpp
      ${bcf_reader_dir}/bcf_com_metadata_test.cpp
      ${bcf_reader_dir}/spectrum_com_objects_test.cpp
    LIBS bcf platform_norwel_spectrum platform_norwel_metadata)

norwel_fuzzer(bcf_reader_fuzzer
  SOURCES ${bcf_reader_dir}/bcf_reader_fuzzer.cpp
  LIBS bcf platform_norwel_spectrum platform_norwel_metadata
  SECONDS 60)
