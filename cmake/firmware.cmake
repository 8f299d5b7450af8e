# Firmware build rules shared by the host and the ARM build.
#
# Every firmware module is an OBJECT library made with fw_module(); unit tests
# link the modules they test plus fakes of the rest (link-time substitution),
# while fw_firmware holds every module for the system programs and the image.

add_library(fw_flags INTERFACE)
target_include_directories(fw_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(fw_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
    -Wall -Wextra -Wno-unused-parameter -Werror)

# On the host, freestanding is for the firmware's own sources only: a host
# program or test linking a module stays hosted (under clang a freestanding
# main is an ordinary function, and the C++ library headers gtest needs do
# not build). On the handset everything built is freestanding.
add_library(fw_freestanding INTERFACE)
target_compile_options(fw_freestanding INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-ffreestanding>)
if(FOTA_TARGET)
  target_link_libraries(fw_flags INTERFACE fw_freestanding)
endif()
if(FOTA_TARGET)
  target_compile_definitions(fw_flags INTERFACE FOTA_TARGET_BUILD=1)
else()
  target_compile_definitions(fw_flags INTERFACE FOTA_HOST_BUILD=1)
endif()

# Host-only code (simulator, tools, tests) uses ordinary C++.
add_library(host_flags INTERFACE)
target_include_directories(host_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(host_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)

if(FOTA_SANITIZE AND NOT FOTA_TARGET)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY FOTA_FW_MODULES "")
set_property(GLOBAL PROPERTY FOTA_SIM_MODELS "")
set_property(GLOBAL PROPERTY FOTA_SYSTEM_PROGRAMS "")

# sim_model(name sources...): a peripheral model (host only). Its objects
# register themselves with SIM_MODEL, so it is an OBJECT library.
function(sim_model name)
  add_library(${name} OBJECT ${ARGN})
  target_link_libraries(${name} PUBLIC host_flags)
  set_property(GLOBAL APPEND PROPERTY FOTA_SIM_MODELS ${name})
endfunction()

# fota_system_program(target): a host program or test that runs the whole
# firmware over every model; linked at the end, once all are known.
function(fota_system_program target)
  set_property(GLOBAL APPEND PROPERTY FOTA_SYSTEM_PROGRAMS ${target})
endfunction()

# fw_module(name [HOST sources...] [TARGET sources...] sources...)
function(fw_module name)
  cmake_parse_arguments(FW "" "" "HOST;TARGET" ${ARGN})
  set(srcs ${FW_UNPARSED_ARGUMENTS})
  if(FOTA_TARGET)
    list(APPEND srcs ${FW_TARGET})
  else()
    list(APPEND srcs ${FW_HOST})
  endif()
  add_library(${name} OBJECT ${srcs})
  target_link_libraries(${name} PUBLIC fw_flags PRIVATE fw_freestanding)
  if(FOTA_FUZZ)
    # Coverage feedback from every firmware module a fuzz target links.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set_property(GLOBAL APPEND PROPERTY FOTA_FW_MODULES ${name})
endfunction()

function(fw_finish_firmware)
  get_property(mods GLOBAL PROPERTY FOTA_FW_MODULES)
  set(objs "")
  foreach(m IN LISTS mods)
    list(APPEND objs $<TARGET_OBJECTS:${m}>)
  endforeach()
  if(objs)
    add_library(fw_firmware STATIC ${objs})
    target_link_libraries(fw_firmware PUBLIC fw_flags)
    set_target_properties(fw_firmware PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  get_property(models GLOBAL PROPERTY FOTA_SIM_MODELS)
  get_property(programs GLOBAL PROPERTY FOTA_SYSTEM_PROGRAMS)
  # Whole archive: two modules defining the same routine clash at link time
  # instead of one being picked silently.
  # The firmware's dependencies (zlib's checksums, raw LZMA) on the host.
  if(programs)
    find_package(ZLIB REQUIRED)
    find_library(FOTA_LZMA_LIBRARY lzma REQUIRED)
  endif()
  foreach(p IN LISTS programs)
    target_link_libraries(${p} PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,fw_firmware> sim_core ${models}
                          ZLIB::ZLIB ${FOTA_LZMA_LIBRARY})
  endforeach()
  if(FOTA_TARGET AND COMMAND fw_link_target_image)
    fw_link_target_image()
  endif()
endfunction()
