# What every cross build of ours shares: Debian's cross compiler of the
# triplet ZIDIZ_CROSS_TRIPLET, libraries and headers looked up only in its
# sysroot (ZIDIZ_CROSS_SYSROOT), programs from the host, and the tests run
# under the qemu user emulator ZIDIZ_CROSS_QEMU over that sysroot.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZIDIZ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZIDIZ_CROSS_TRIPLET}-g++)

set(ZIDIZ_CROSS_SYSROOT /usr/${ZIDIZ_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${ZIDIZ_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIDIZ_CROSS_QEMU} -L ${ZIDIZ_CROSS_SYSROOT})
