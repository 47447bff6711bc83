# Project-wide flags and helpers for tests, fuzzers and benchmarks.

add_compile_options(-Wall -Wextra)
if(NORWEL_WERROR)
  add_compile_options(-Werror)
endif()

if(NORWEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(NORWEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NORWEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NORWEL_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# norwel_headers(<target> <header>...): the target's headers, named from its
# folder.  Each target sees its own headers and those of what it links, no
# others: they are linked into an include folder of the target's own in the
# build tree, under their path from the root ("bcf/sfs_reader.h").  A target
# that includes a header of one it does not link fails to build.
function(norwel_headers target)
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  file(REMOVE_RECURSE "${root}")
  foreach(header IN LISTS ARGN)
    set(source "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "${target}: no header ${folder}/${header}")
    endif()
    get_filename_component(link_folder "${root}/${folder}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${link_folder}")
    file(CREATE_LINK "${source}" "${root}/${folder}/${header}" SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

add_custom_target(norwel_tsan_tests)
add_custom_target(norwel_fuzzers)

# norwel_test(<name> SOURCES ... [LIBS ...] [TSAN] [LABELS ...] [DEFINITIONS ...] [DEPENDS ...])
# A GoogleTest executable; tests are discovered when CTest runs.  TSAN marks
# tests that also run in the ThreadSanitizer build; only those exist there.
# DEPENDS names targets (programs) the tests run and must be built first.
function(norwel_test name)
  cmake_parse_arguments(T "TSAN" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NORWEL_FUZZ OR NORWEL_BENCH)
    return()
  endif()
  if(NORWEL_TSAN AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    NORWEL_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/../shared/samples" ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(norwel_tsan_tests ${name})
  endif()
  # A GoogleTest skip counts as skipped, not passed, so scripts/test can see it.
  set(properties TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(labels)
    list(JOIN labels ";" label_list)
    list(APPEND properties LABELS "${label_list}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# norwel_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n] [SEEDS])
# A libFuzzer target, built only in the fuzz build, run by CTest for a bounded
# time.  SEEDS adds the folder fuzz_seeds/<name> beside it to the corpus.
function(norwel_fuzzer name)
  cmake_parse_arguments(F "SEEDS" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT NORWEL_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(norwel_fuzzers ${name})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  file(MAKE_DIRECTORY "${corpus}")
  set(seed_args "${corpus}")
  if(F_SEEDS)
    list(APPEND seed_args "${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${name}")
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -malloc_limit_mb=1024
            -timeout=10 -print_final_stats=1 ${seed_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# norwel_benchmark(<name> SOURCES ... [LIBS ...]): Google Benchmark, Release only.
function(norwel_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORWEL_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    NORWEL_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/../shared/samples")
endfunction()

# norwel_data_generation_library(<target>): puts the data-generation library
# beside the program <target>, the folder it is loaded from at run time, and
# copies it again whenever it changes.
function(norwel_data_generation_library target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  add_custom_command(OUTPUT "${dir}/libBrukerDataGeneration64.so"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:platform_bruker> "${dir}"
    DEPENDS platform_bruker $<TARGET_FILE:platform_bruker>
    VERBATIM)
  add_custom_target(${target}_data_generation DEPENDS "${dir}/libBrukerDataGeneration64.so")
  add_dependencies(${target} ${target}_data_generation)
endfunction()
