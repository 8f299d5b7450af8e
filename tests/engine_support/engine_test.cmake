# engine_test(name sources...): a GoogleTest program of the engine, linked
# with the engine modules, the test port (VN_ functions over memory, engine
# RAM in the simulator's RAM window) and, while the image core is not
# linked, its recording stand-in.
# engine_test_standin(name sources...): the same with the recording
# stand-in in place of the image core, for tests of what the installer
# hands over to it.
# Imported targets are per directory: found again in every includer.
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
include_guard(GLOBAL)

set(ENGINE_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT TARGET engine_test_port)
  add_library(engine_test_port OBJECT ${ENGINE_SUPPORT_DIR}/test_port.cpp
    ${ENGINE_SUPPORT_DIR}/test_bytes.cpp)
  target_link_libraries(engine_test_port PUBLIC host_flags)
  # The stand-in brings the engine's signature with it, since it replaces
  # the whole image module.
  add_library(engine_image_standin OBJECT ${ENGINE_SUPPORT_DIR}/image_core_standin.cpp
    ${PROJECT_SOURCE_DIR}/engine/image/calc_sig.cpp)
  target_link_libraries(engine_image_standin PUBLIC fw_flags PRIVATE fw_freestanding)
  target_compile_definitions(engine_image_standin PUBLIC ENGINE_IMAGE_STANDIN=1)
  add_library(engine_agent_standin OBJECT ${ENGINE_SUPPORT_DIR}/fatal_error_standin.cpp)
  target_link_libraries(engine_agent_standin PUBLIC host_flags)
endif()

# The stand-in gives way once the image core is in the tree (a global
# property: variables of an include-guarded file exist in one directory only).
if(EXISTS ${PROJECT_SOURCE_DIR}/engine/image/update_image.cpp)
  set_property(GLOBAL PROPERTY ENGINE_IMAGE_CORE fw_engine_image)
else()
  set_property(GLOBAL PROPERTY ENGINE_IMAGE_CORE engine_image_standin)
endif()

function(engine_test_with name core)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE host_flags
    engine_test_port ${core} engine_agent_standin fw_agent_fatal_hooks
    fw_engine_installer fw_engine_lzma fw_platform_core sim_core
    dp_builder ZLIB::ZLIB GTest::gtest GTest::gtest_main)
  if(TARGET fw_engine_fsupdate)
    target_link_libraries(${name} PRIVATE fw_engine_fsupdate)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

function(engine_test name)
  get_property(core GLOBAL PROPERTY ENGINE_IMAGE_CORE)
  engine_test_with(${name} ${core} ${ARGN})
endfunction()

function(engine_test_standin name)
  engine_test_with(${name} engine_image_standin ${ARGN})
endfunction()
