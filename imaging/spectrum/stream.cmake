# Spectrum-image stream: envelope and factory, header archive form, sparse
# images, and the compressed image's events and serialization.
find_package(Boost 1.74 REQUIRED COMPONENTS serialization)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)

target_sources(imaging_spectrum PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/legacy_binary_iarchive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spectrum_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sparse_spectrum_image.cpp
)
# compressed_spectrum_image_events.cpp is listed with the compressed image.
target_link_libraries(imaging_spectrum PUBLIC imaging_portable_archive Boost::serialization Eigen3::Eigen)

norwel_test(spectrum_header_serialization_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spectrum_header_serialization_test.cpp
  LIBS imaging_spectrum)

norwel_test(spectrum_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spectrum_stream_test.cpp
  LIBS imaging_spectrum)
if(TARGET spectrum_stream_test)
  target_compile_definitions(spectrum_stream_test PRIVATE
    NORWEL_STREAM_SEED_DIR="${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds/spectrum_stream_fuzzer")
endif()
norwel_test(sparse_spectrum_image_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparse_spectrum_image_test.cpp
  LIBS imaging_spectrum)
norwel_test(compressed_spectrum_image_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compressed_spectrum_image_events_test.cpp
  LIBS imaging_spectrum)

norwel_fuzzer(spectrum_stream_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spectrum_stream_fuzzer.cpp
  LIBS imaging_spectrum)
