# Static build for 32-bit ARM boards against musl, so that the binary runs
# on any armv7-a hard-float Linux: an older glibc, musl, uClibc or no C
# library at all. Debian's musl-dev for armhf (trixie's, 1.2.5) and the
# kernel's headers are unpacked from the archive into the cache by
# scripts/debian-kernel, never into the host. The compiler is Debian's
# g++-arm-linux-gnueabihf, given musl's headers in place of glibc's, under
# libstdc++'s C++ wrappers of the C headers (the tool takes nothing else
# from libstdc++). Debian forbids linking glibc statically; musl is made
# for it.
include(${CMAKE_CURRENT_LIST_DIR}/armhf-toolchain.cmake)

# The unpacked roots are looked up once and passed on to the compiler
# checks, which read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIDIZ_MUSL_ROOT ZIDIZ_KERNEL_HEADERS_ROOT)
# zidiz_debian_root(VAR PACKAGE): VAR is the root PACKAGE is unpacked in,
# unpacked again when the cache has lost it.
function(zidiz_debian_root var pkg)
  if(NOT IS_DIRECTORY "${${var}}")
    execute_process(COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/debian-kernel deb trixie ${pkg}
                    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "could not fetch Debian trixie's ${pkg} for armhf")
    endif()
    set(${var} ${dir} CACHE PATH "The unpacked root of Debian's ${pkg} for the static build" FORCE)
  endif()
endfunction()
zidiz_debian_root(ZIDIZ_MUSL_ROOT musl-dev)
zidiz_debian_root(ZIDIZ_KERNEL_HEADERS_ROOT linux-libc-dev)

set(musl_lib ${ZIDIZ_MUSL_ROOT}/usr/lib/arm-linux-musleabihf)
set(musl_include ${ZIDIZ_MUSL_ROOT}/usr/include/arm-linux-musleabihf)
set(kernel_include ${ZIDIZ_KERNEL_HEADERS_ROOT}/usr/include)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpversion
                OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(cxx_include ${ZIDIZ_CROSS_SYSROOT}/include/c++/${gcc_version})

# No header of the host's glibc is ever searched: musl's, the kernel's and
# the compiler's own, and for C++ libstdc++'s wrappers in front. Those
# wrappers ask __GLIBC_PREREQ about glibc's version; musl is no glibc.
set(c_includes "-nostdinc -isystem ${musl_include} -isystem ${kernel_include}/arm-linux-gnueabihf -isystem ${kernel_include} -isystem ${gcc_include}")
set(CMAKE_C_FLAGS_INIT "${arch_flags} -fno-pie ${c_includes}")
set(CMAKE_CXX_FLAGS_INIT "${arch_flags} -fno-pie -nostdinc -isystem ${cxx_include} -isystem ${cxx_include}/arm-linux-gnueabihf -isystem ${cxx_include}/backward ${c_includes} -include ${CMAKE_CURRENT_LIST_DIR}/musl-glibc-prereq.h")
# musl's start files (crt1.o, crti.o, crtn.o) before the compiler's own
# search, and its libc.a before glibc's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -B${musl_lib}/ -L${musl_lib}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# The package names the musl it holds by its source and version, which the
# unpacked root's name carries (PACKAGE_VERSION-KEY, a colon written %).
get_filename_component(musl_unpacked ${ZIDIZ_MUSL_ROOT} DIRECTORY)
get_filename_component(musl_unpacked ${musl_unpacked} NAME)
string(REGEX REPLACE "^musl-dev_(.*)-[0-9a-f]+$" "\\1" musl_version "${musl_unpacked}")
string(REPLACE "%" ":" musl_version "${musl_version}")
set(ZIDIZ_STATIC_BUILT_USING "musl (= ${musl_version})")
