# Helpers shared by every folder's CMakeLists.txt.

# stowage_test(name SOURCES a_test.cc ... LIBS lib ... [LABELS l ...] [ARGS a ...])
# stowage_test(name PROGRAM other_test ARGS a ... [LABELS l ...])
# One GoogleTest executable, registered with ctest under its own name; with
# PROGRAM, a further ctest entry that runs another test executable with
# ARGS (for example a --gtest_filter for the cases that need a cluster).
# Tests labelled "e2e" start real servers; "unit" tests need nothing outside.
function(stowage_test name)
  if(NOT STOWAGE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;PROGRAM" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  if(T_PROGRAM)
    add_test(NAME ${name} COMMAND ${T_PROGRAM} ${T_ARGS})
  else()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} base_testsupport GTest::gtest_main
                          GTest::gmock Threads::Threads)
    add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "STOWAGE_BUILD_DIR=${CMAKE_BINARY_DIR};STOWAGE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/both_engines.cmake)

# stowage_rados_test(name)
# Registers the test program `name` a second time, as <name>_rados, with
# STOWAGE_TEST_ENGINE=rados: its dsservers (TestServer) then keep their data
# on a Ceph cluster of the test process (scripts/ceph-micro) in place of
# the file engine. Labels "e2e" and "rados".
function(stowage_rados_test name)
  if(NOT STOWAGE_TESTS)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY STOWAGE_RADOS_VARIANTS ${name})
  add_test(NAME ${name}_rados COMMAND ${name})
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} ENVIRONMENT env)
  set_tests_properties(${name}_rados PROPERTIES LABELS "e2e;rados" TIMEOUT ${timeout}
    ENVIRONMENT "${env};STOWAGE_TEST_ENGINE=rados")
endfunction()

# stowage_fuzz(name SOURCES fuzz.cc ... LIBS lib ... [SECONDS n])
# A libFuzzer target, built only in the fuzz build (clang), and run by ctest
# for a bounded time with the label "fuzz". Its seed corpus is the committed
# fuzz/corpus/<stem>/ (stem: the first source's name without "_fuzz.cc"),
# read only; what a run finds goes to <build>/corpus/<name>/. Its longest
# input is the one fuzz/max_len gives for the stem (0: libFuzzer's own).
# Each target is listed in <build>/fuzz-targets.txt as
# "<name> <program> <seed dir> <max len>" for scripts/fuzz-campaign.
function(stowage_fuzz name)
  if(NOT STOWAGE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  list(GET F_SOURCES 0 first)
  get_filename_component(stem ${first} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  set(seeds ${CMAKE_SOURCE_DIR}/fuzz/corpus/${stem})
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(dirs ${corpus})
  if(IS_DIRECTORY ${seeds})
    list(APPEND dirs ${seeds})
  endif()
  set(max_len 0)
  file(STRINGS ${CMAKE_SOURCE_DIR}/fuzz/max_len lines REGEX "^${stem} [0-9]+$")
  if(lines)
    string(REGEX REPLACE "^${stem} " "" max_len "${lines}")
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048
    -max_len=${max_len} ${dirs})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt
       "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${seeds} ${max_len}\n")
endfunction()

# stowage_bench(name SOURCES b.cc ... LIBS lib ...)
# A Google Benchmark program; built when the library is there, never run by ctest.
function(stowage_bench name)
  if(NOT STOWAGE_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# stowage_library(name LIBS dep ... [TEST_LIBS dep ...] [EXCLUDE file.cc ...]
#                  [DIRS sub ...])
# The library of the current folder (and of its subfolders DIRS, when the
# folder is split by layer): every .cc except tests (*_test.cc),
# fuzz targets (*_fuzz.cc), programs (*_main.cc, main.cc) and the EXCLUDE
# files (built by the folder's own rules). Each *_test.cc becomes a test
# program <name>_<file>; each *_fuzz.cc a fuzz target.
# Tests whose file name ends in _e2e_test.cc get the label "e2e"; those of
# them named in STOWAGE_BOTH_ENGINES_TESTS (both_engines.cmake) run on both
# storage engines (see stowage_rados_test), and those named
# *_rados_e2e_test.cc on rados only.
function(stowage_library name)
  cmake_parse_arguments(L "" "" "LIBS;TEST_LIBS;EXCLUDE;DIRS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(d ${L_DIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
    list(APPEND all ${more})
  endforeach()
  set(sources)
  set(tests)
  set(fuzzers)
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base IN_LIST L_EXCLUDE)
    elseif(base MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(base MATCHES "_fuzz\\.cc$")
      list(APPEND fuzzers ${f})
    elseif(base MATCHES "_main\\.cc$" OR base STREQUAL "main.cc" OR base MATCHES "^testsupport_")
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(NOT sources)
    message(STATUS "${name}: no sources yet, skipped")
    return()
  endif()
  add_library(${name} ${sources})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(labels unit)
    if(stem MATCHES "_rados_e2e_test$")
      stowage_test(${name}_${stem} SOURCES ${t} LIBS ${name} ${L_TEST_LIBS} LABELS e2e rados)
      if(STOWAGE_TESTS)
        set_property(TEST ${name}_${stem} APPEND PROPERTY ENVIRONMENT STOWAGE_TEST_ENGINE=rados)
      endif()
      continue()
    endif()
    if(stem MATCHES "_e2e_test$")
      set(labels e2e)
    endif()
    stowage_test(${name}_${stem} SOURCES ${t} LIBS ${name} ${L_TEST_LIBS} LABELS ${labels})
    if(stem MATCHES "_e2e_test$" AND "${name}_${stem}" IN_LIST STOWAGE_BOTH_ENGINES_TESTS)
      stowage_rados_test(${name}_${stem})
    endif()
  endforeach()
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    stowage_fuzz(${name}_${stem} SOURCES ${f} LIBS ${name})
  endforeach()
endfunction()

# Fails the configuration when a name in STOWAGE_BOTH_ENGINES_TESTS got no
# RADOS variant (a typo, or a test that went): called once, at the end.
function(stowage_check_both_engines)
  if(NOT STOWAGE_TESTS)
    return()
  endif()
  get_property(made GLOBAL PROPERTY STOWAGE_RADOS_VARIANTS)
  foreach(t ${STOWAGE_BOTH_ENGINES_TESTS})
    if(NOT t IN_LIST made)
      message(FATAL_ERROR "both_engines.cmake names ${t}, which is no end-to-end test")
    endif()
  endforeach()
endfunction()
