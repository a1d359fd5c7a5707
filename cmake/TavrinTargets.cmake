# corvel_library(name SOURCES ... [PUBLIC deps...] [PRIVATE deps...])
# One static library per folder; headers are included as "<folder path>/<file>.h" from src/.
function(corvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  corvel_warnings(${name})
endfunction()

# corvel_tests(library LABELS label... SOURCES ... [LIBS ...])
# One gtest executable per folder, each test registered with CTest under the given labels.
function(corvel_tests library)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  set(exe ${library}_test)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${library} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  corvel_warnings(${exe})
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${library}."
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

function(corvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAVRIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
