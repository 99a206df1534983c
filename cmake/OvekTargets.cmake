# Shared compile settings and the library/test conventions of the tree.

function(ovek_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    $<$<BOOL:${OVEK_WERROR}>:-Werror>)
  if(OVEK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(OVEK_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
      -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# ovek_library(<name> [DEPS <targets>...])
# A static library from src/*.cpp with public headers in include/, and, when
# tests are on, one GoogleTest executable <name>_tests from tests/*.cpp.
# <name>_internal adds src/ to the library for what reaches past its public headers (its
# fuzz targets and benchmarks); it is never installed.
function(ovek_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(ovek::${name} ALIAS ${name})
  ovek_defaults(${name})
  add_library(${name}_internal INTERFACE)
  target_include_directories(${name}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_internal INTERFACE ${name})

  if(OVEK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
        ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} ovek_testkit
        GTest::gtest GTest::gmock GTest::gtest_main)
      ovek_defaults(${name}_tests)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS unit)
    endif()
  endif()
endfunction()

# ${OVEK_WITH_DISPLAY} <command> [args...]
# Runs a command on an Xvfb display of its own (scripts/with-display.sh): every GUI test's
# COMMAND starts with it, e.g. add_test(NAME x COMMAND ${OVEK_WITH_DISPLAY} $<TARGET_FILE:x>).
# "--screen WxHxD" before the command sets the screen (default 1280x1024x24).
set(OVEK_WITH_DISPLAY ${PROJECT_SOURCE_DIR}/scripts/with-display.sh)

# ovek_pcsc_tests(<gtest executable>)
# Registers a suite that needs the PC/SC service and the one virtual reader: pcscd is
# started for it when none answers (fixture "pcscd"), and no two such tests run at once.
# DISABLED_ cases are the halves that a test runs in a child process; CTest leaves them out.
set(OVEK_PCSC_TEST_PROPERTIES LABELS pcsc FIXTURES_REQUIRED pcscd RESOURCE_LOCK vpcd TIMEOUT 180)
function(ovek_pcsc_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*.DISABLED_*"
    PROPERTIES ${OVEK_PCSC_TEST_PROPERTIES})
endfunction()

# ovek_pcsc_test(<test>)
# The same for one test made with add_test (a program run under with-virtual-dnie, say).
function(ovek_pcsc_test name)
  set_tests_properties(${name} PROPERTIES ${OVEK_PCSC_TEST_PROPERTIES})
endfunction()

# ovek_entry_points(<module or shared library> <version script>)
# A shared object that others dlopen or link exports only its entry points: hidden
# visibility by default, OVEK_EXPORT (ovek/export.hpp) on the entry points, and the
# version script as the final word; nothing may stay undefined.
function(ovek_entry_points target map)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  # Coverage-instrumented fuzz builds leave the fuzzer runtime's hooks for the final program.
  target_link_options(${target} PRIVATE -Wl,--version-script=${map}
    $<$<NOT:$<BOOL:${OVEK_FUZZ}>>:-Wl,--no-undefined>)
  target_link_libraries(${target} PRIVATE ovek_common)
endfunction()
