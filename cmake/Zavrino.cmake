include(GoogleTest)

# zavrino_library(<name> [QT] [DEPS <targets>...])
# Builds every .cpp of the calling folder (not its subfolders) into a static library whose
# include root is src/, so code includes "runtime/Task.hpp", "app/engine/AppPreferences.hpp" and so on.
function(zavrino_library name)
  cmake_parse_arguments(ARG "QT" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# zavrino_test_suite(<label> [QT] [OWN_MAIN] [DEPS <targets>...] [ENVIRONMENT <k=v>...] [TEST_FILTER <f>])
# One test program per area, built from every .cpp of the calling folder; each GoogleTest case is a
# CTest test carrying the area's label, so `ctest -L <label>` runs one area. TEST_FILTER (a GoogleTest
# filter) limits the cases registered here, so the area can register the others itself with more labels.
function(zavrino_test_suite label)
  cmake_parse_arguments(ARG "QT;OWN_MAIN" "TEST_FILTER" "DEPS;ENVIRONMENT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(target "zavrino_${label}_tests")
  string(REPLACE "-" "_" target "${target}")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} zavrino_test_support GTest::gmock GTest::gtest)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gmock_main)
  endif()
  if(ARG_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER "${ARG_TEST_FILTER}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${filter}
    PROPERTIES LABELS "${label}" ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# Code signing: every program the simulated machine checks is signed after each link with this build's key.
set(ZAVRINO_SIGNING_DIR "${CMAKE_BINARY_DIR}/code-signing")
set(ZAVRINO_SIGNING_KEY "${ZAVRINO_SIGNING_DIR}/signing-key.pem")
set(ZAVRINO_SIGNING_ANCHOR "${ZAVRINO_SIGNING_DIR}/anchor.pem")
set(ZAVRINO_TEAM_IDENTIFIER "R8KD2MW7JH")

# Updates of the simulated machine: a key made once per build folder (never committed). The public half
# goes into the bundle's information property list; zavrino-machine signs the updates it offers with the
# private half.
set(ZAVRINO_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/software-update")
set(ZAVRINO_UPDATE_PRIVATE_KEY "${ZAVRINO_UPDATE_KEY_DIR}/update-key")
set(ZAVRINO_UPDATE_PUBLIC_KEY "${ZAVRINO_UPDATE_KEY_DIR}/update-key.pub")

# zavrino_sign(<target> <identifier> [TEAM <team>])
function(zavrino_sign target identifier)
  cmake_parse_arguments(ARG "" "TEAM;KEY" "" ${ARGN})
  if(NOT ARG_TEAM)
    set(ARG_TEAM "${ZAVRINO_TEAM_IDENTIFIER}")
  endif()
  if(NOT ARG_KEY)
    set(ARG_KEY "${ZAVRINO_SIGNING_KEY}")
  endif()
  add_dependencies(${target} zavrino_signing_key)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND zavrino-codesign sign "${ARG_KEY}" "${identifier}" "${ARG_TEAM}" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
