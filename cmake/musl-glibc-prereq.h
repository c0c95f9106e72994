/*
 * libstdc++'s headers, built for a glibc target, test the glibc version
 * with __GLIBC_PREREQ, which musl's headers don't define: no version of
 * glibc is there.
 */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
