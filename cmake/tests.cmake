# pk_unit_test(name SOURCES ... LIBS ... [LOCKED filter lock]): a GoogleTest binary whose cases CTest
# runs one by one. The cases that match the GoogleTest filter of LOCKED hold the CTest resource lock
# (a fixed port, say), so no two of them run at once.
# pk_gui_test(name SOURCES ... LIBS ... [ARGS ...]): a GoogleTest binary that needs a display and a
# session bus; CTest runs it (with ARGS, e.g. a case filter) under tests/run-gui (a private D-Bus and
# Xvfb of its own). pk_gui_test_cases(name TARGET binary ARGS ... ) runs more cases of such a binary
# as a test of their own (for a label of their own).
# A GUI test runs several processes at once: the test or the shell, the web view's processes, an X
# server, a bus. Built with the sanitizers each of them is several times slower, and as many such
# tests as CTest has jobs load the machine until a first page misses its wait: there each GUI test
# takes two of CTest's job slots.
if(PELIKORD_SANITIZE)
  set(PK_GUI_TEST_PROCESSORS 2)
else()
  set(PK_GUI_TEST_PROCESSORS 1)
endif()

function(pk_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;LOCKED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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

function(pk_gui_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/run-gui $<TARGET_FILE:${name}> ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "gui;${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                           PROCESSORS ${PK_GUI_TEST_PROCESSORS})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

function(pk_gui_test_cases name)
  cmake_parse_arguments(T "" "TARGET;TIMEOUT" "LABELS;ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/run-gui $<TARGET_FILE:${T_TARGET}> ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "gui;${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                           PROCESSORS ${PK_GUI_TEST_PROCESSORS})
endfunction()

# pk_subsystem(lib LIBS ... [TEST_LIBS ...] [LOCKED filter lock]): the library of one source folder, made of every *.cpp in it except
# tests and main.cpp, and its tests: every *_test.cpp that is not a GUI test goes into one unit-test binary
# <lib>_test; each *_gui_test.cpp becomes a GUI test binary of its own. New files need no edit here.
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
  foreach(f ${gui_tests})
    get_filename_component(n ${f} NAME_WE)
    pk_gui_test(${n} SOURCES ${f} LIBS ${lib} ${S_TEST_LIBS})
  endforeach()
endfunction()
