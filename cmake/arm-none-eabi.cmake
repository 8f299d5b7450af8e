# Toolchain file for the handset: ARM state, ARMv6 core with a CP15 MMU.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# 32-bit enums (-fno-short-enums): the linked zlib and liblzma archives use
# them, and their structures (lzma_stream among them) hold enum fields, so
# every object of the image has one enum size.
set(FOTA_ARM_FLAGS "-mcpu=arm1136jf-s -marm -mfloat-abi=soft -fno-short-enums")
set(CMAKE_C_FLAGS_INIT "${FOTA_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FOTA_ARM_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${FOTA_ARM_FLAGS}")
# No C library and no start files: the firmware brings its own start-up and
# C run-time stand-ins (startup/target); only the compiler's helpers link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${FOTA_ARM_FLAGS} -nostdlib")
set(CMAKE_C_STANDARD_LIBRARIES "-lgcc")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lgcc")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Check programs built here run under the user-mode emulator (semihosting).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1136)
