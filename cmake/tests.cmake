# How the tests are built and registered with CTest.
#
# pk_subsystem(lib LIBS ... [TEST_LIBS ...] [LOCKED filter lock]): the library of one source folder,
#   made of every *.cpp in it except tests and main.cpp, and its tests: every *_test.cpp that is not a
#   GUI test goes into one unit-test binary <lib>_test, whose cases CTest runs one by one (the cases
#   that match the GoogleTest filter of LOCKED hold the CTest resource lock, a fixed port say, so no
#   two of them run at once); every *_gui_test.cpp goes into one GUI test binary <lib>_gui_test, run
#   as one CTest test per file, named after the file. New files need no edit here.
# pk_gui_test_binary(name SOURCES ... LIBS ...): a GoogleTest binary of tests that need a display and
#   a session bus.
# pk_gui_test(name BINARY binary (SOURCE file | FILTER filter) [EXCLUDE cases] [OWN_PIDS] [IDLE]
#   [TIMEOUT s] [LABELS ...] [RESOURCE_LOCK ...]): a CTest test that runs the cases of one source file
#   of such a binary (the suites its TEST and TEST_F lines name, less EXCLUDE), or those of FILTER,
#   under tests/run-gui (a private D-Bus and Xvfb of its own); with OWN_PIDS in a process namespace
#   of its own (tests/run-own-pids). IDLE: the test spends most of its time waiting for the
#   program's own periods (a cycle a minute, a 30 s time-out) and takes one job slot in every build.
#
# A GUI test runs several processes at once: the test or the shell, the web view's processes, an X
# server, a bus. Built with the sanitizers each of them is several times slower, and as many such
# tests as CTest has jobs load the machine until a first page misses its wait: there each GUI test
# takes two of CTest's job slots.
if(PELIKORD_SANITIZE)
  set(PK_GUI_TEST_PROCESSORS 2)
else()
  set(PK_GUI_TEST_PROCESSORS 1)
endif()

# Test code compiles without the optimiser's expensive passes and with line tables only, and the
# sources of one test binary compile in batches (a unity build), so that GoogleTest, GoogleMock, the
# JSON library and the test-support headers are parsed and instantiated once a batch instead of once
# a file. The program's own libraries are compiled as they ship.
set(PELIKORD_TEST_COMPILE_OPTIONS "-Og;-g1" CACHE STRING "compile options of test code, after the build type's")
option(PELIKORD_TEST_UNITY "compile the sources of a test binary in batches" ON)
set(PELIKORD_TEST_UNITY_BATCH 8 CACHE STRING "test sources compiled together in one batch")

# Every GUI and end-to-end test binary, and the program: what the normal build of scripts/test builds.
add_custom_target(pk_gui_tests)

# Where the tests find the checkout and the build folder (platform/testing/test_paths.h): the one
# test object that holds their paths.
configure_file(${CMAKE_SOURCE_DIR}/cmake/test_paths.cpp.in ${CMAKE_BINARY_DIR}/generated/test_paths.cpp @ONLY)
add_library(pk_test_paths STATIC ${CMAKE_BINARY_DIR}/generated/test_paths.cpp)
target_include_directories(pk_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/src)

# pk_test_code(target): compiles a target of test code with the test options above.
function(pk_test_code target)
  target_compile_options(${target} PRIVATE ${PELIKORD_TEST_COMPILE_OPTIONS})
endfunction()
pk_test_code(pk_test_paths)

# pk_unity_sources(out name sources...): the sources in batches of PELIKORD_TEST_UNITY_BATCH, each
# batch a generated source that includes its files by their path in the checkout (the target gets
# the checkout on its include path), so that a batch's text is the same in every checkout. Without
# PELIKORD_TEST_UNITY the sources as they are.
function(pk_unity_sources out name)
  if(NOT PELIKORD_TEST_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(text "")
  set(count 0)
  set(index 0)
  set(files ${ARGN})
  list(SORT files)
  list(LENGTH files left)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL PELIKORD_TEST_UNITY_BATCH OR left EQUAL 0)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
      list(APPEND batches ${batch})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# A test binary of the given sources, in batches, linked with GoogleTest and the test paths.
function(pk_test_binary name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  pk_unity_sources(sources ${name} ${T_SOURCES})
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pk_test_paths GTest::gtest GTest::gmock GTest::gtest_main)
  pk_test_code(${name})
endfunction()

function(pk_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;LOCKED" ${ARGN})
  pk_test_binary(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(T_LOCKED)
    list(GET T_LOCKED 0 filter)
    list(GET T_LOCKED 1 lock)
    gtest_discover_tests(${name} TEST_FILTER "-${filter}" DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 120)
    gtest_discover_tests(${name} TEST_FILTER "${filter}" DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 120 RESOURCE_LOCK ${lock})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 120)
  endif()
endfunction()

function(pk_gui_test_binary name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  pk_test_binary(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  add_dependencies(pk_gui_tests ${name})
endfunction()

# The GoogleTest filter of the suites that the TEST, TEST_F and TEST_P lines of a file name.
function(pk_suites_of out file)
  file(STRINGS ${file} lines REGEX "^TEST(_F|_P)?\\(")
  set(suites "")
  foreach(line ${lines})
    string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+).*" "\\2.*" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites ":" filter)
  set(${out} ${filter} PARENT_SCOPE)
endfunction()

function(pk_gui_test name)
  cmake_parse_arguments(T "OWN_PIDS;IDLE" "BINARY;SOURCE;FILTER;TIMEOUT" "EXCLUDE;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_FILTER)
    set(filter ${T_FILTER})
  else()
    pk_suites_of(filter ${T_SOURCE})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${T_SOURCE})
  endif()
  if(T_EXCLUDE)
    list(JOIN T_EXCLUDE ":" excluded)
    string(APPEND filter "-${excluded}")
  endif()
  set(runner ${CMAKE_SOURCE_DIR}/tests/run-gui)
  if(T_OWN_PIDS)
    set(runner ${CMAKE_SOURCE_DIR}/tests/run-own-pids ${runner})
  endif()
  add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${T_BINARY}> --gtest_filter=${filter})
  # A clean build has no times of earlier runs for CTest to start the longest tests first by: the
  # cost says which come first, so that a long test does not start last and run alone.
  set(processors ${PK_GUI_TEST_PROCESSORS})
  set(cost 20)
  if(T_IDLE)
    set(processors 1)
    set(cost 200)
  elseif("e2e" IN_LIST T_LABELS)
    set(cost 60)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "gui;${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${processors}
                                           COST ${cost})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

function(pk_subsystem lib)
  cmake_parse_arguments(S "" "" "LIBS;TEST_LIBS;LOCKED" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(unit_tests "")
  set(gui_tests "")
  foreach(f ${all})
    if(f MATCHES "/main\\.cpp$")
      # an executable's entry point is never part of the library
    elseif(f MATCHES "_gui_test\\.cpp$")
      list(APPEND gui_tests ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND unit_tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  add_library(${lib} STATIC ${sources})
  target_link_libraries(${lib} PUBLIC ${S_LIBS})
  if(unit_tests)
    pk_unit_test(${lib}_test SOURCES ${unit_tests} LIBS ${lib} ${S_TEST_LIBS} LOCKED ${S_LOCKED})
  endif()
  if(gui_tests)
    pk_gui_test_binary(${lib}_gui_test SOURCES ${gui_tests} LIBS ${lib} ${S_TEST_LIBS})
    foreach(f ${gui_tests})
      get_filename_component(n ${f} NAME_WE)
      pk_gui_test(${n} BINARY ${lib}_gui_test SOURCE ${f})
    endforeach()
  endif()
endfunction()
