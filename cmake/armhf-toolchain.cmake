# Cross build for 32-bit ARM boards: armv7-a, hard-float ABI, with Debian's
# g++-arm-linux-gnueabihf. Tests run the result under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZIDIZ_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZIDIZ_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

set(arch_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${arch_flags}")
