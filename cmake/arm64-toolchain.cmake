# Cross build for 64-bit ARM systems (Debian's arm64), with Debian's
# g++-aarch64-linux-gnu. Tests run the result under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZIDIZ_CROSS_TRIPLET aarch64-linux-gnu)
set(ZIDIZ_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
