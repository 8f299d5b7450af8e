# engine_test(name sources...): a GoogleTest program of the engine, linked
# with the engine modules, the test port (VN_ functions over memory, engine
# RAM in the simulator's RAM window) and, while the image core is not
# linked, its recording stand-in.
# Imported targets are per directory: found again in every includer.
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
include_guard(GLOBAL)

set(ENGINE_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT TARGET engine_test_port)
  add_library(engine_test_port OBJECT ${ENGINE_SUPPORT_DIR}/test_port.cpp)
  target_link_libraries(engine_test_port PUBLIC host_flags)
  add_library(engine_image_standin OBJECT ${ENGINE_SUPPORT_DIR}/image_core_standin.cpp)
  target_link_libraries(engine_image_standin PUBLIC fw_flags)
endif()

# The stand-in gives way once the image core is in the tree.
if(EXISTS ${PROJECT_SOURCE_DIR}/engine/image/update_image.cpp)
  set(ENGINE_IMAGE_STANDIN "")
else()
  set(ENGINE_IMAGE_STANDIN engine_image_standin)
endif()

function(engine_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE host_flags
    engine_test_port ${ENGINE_IMAGE_STANDIN}
    fw_engine_installer fw_engine_lzma fw_engine_image fw_platform_core sim_core
    dp_builder ZLIB::ZLIB GTest::gtest GTest::gtest_main)
  if(TARGET fw_engine_fsupdate)
    target_link_libraries(${name} PRIVATE fw_engine_fsupdate)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
