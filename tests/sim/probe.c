/*
 * Drives the simulated pin driver the way a faulty tool might, to show that
 * the simulator sees it. Each argument is one step on the current device
 * descriptor:
 *   open        open the device (O_RDWR|O_NONBLOCK)
 *   dup dup2 dup3 fcntl
 *               copy the descriptor (to 10 for dup2/dup3, >= 20 for
 *               F_DUPFD), close the original, go on with the copy
 *   count       the count request; prints its result
 *   read        a value read into an 8-byte buffer; prints its result
 *   write       a value write of {1,1}
 *   raw         8 bytes written by the kernel's write, not the C library's
 *   stdio       a line printed through stdio on the descriptor
 *   close       close it
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zidiz.h"

int main(int argc, char **argv)
{
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        const char *step = argv[i];
        int copy = -2;
        if (strcmp(step, "open") == 0) {
            fd = open(ZIDIZ_DEV_PATH, O_RDWR | O_NONBLOCK);
        } else if (strcmp(step, "dup") == 0) {
            copy = dup(fd);
        } else if (strcmp(step, "dup2") == 0) {
            copy = dup2(fd, 10);
        } else if (strcmp(step, "dup3") == 0) {
            copy = dup3(fd, 10, O_CLOEXEC);
        } else if (strcmp(step, "fcntl") == 0) {
            copy = fcntl(fd, F_DUPFD, 20);
        } else if (strcmp(step, "count") == 0) {
            printf("%d\n", ioctl(fd, IOC_GET_PIN_COUNT));
        } else if (strcmp(step, "read") == 0) {
            struct pin_state recs[2];
            printf("%zd\n", read(fd, recs, sizeof recs));
        } else if (strcmp(step, "write") == 0) {
            struct pin_state rec = {1, 1};
            if (write(fd, &rec, sizeof rec) != sizeof rec)
                return 1;
        } else if (strcmp(step, "raw") == 0) {
            if (syscall(SYS_write, fd, "12345678", 8) != 8)
                return 1;
        } else if (strcmp(step, "stdio") == 0) {
            /* Left open, as a tool's stdout would be: the bytes go out with
             * the C library's own write at the flush. */
            FILE *f = fdopen(fd, "w");
            if (!f || fprintf(f, "0 LED0 output low\n") < 0 || fflush(f) != 0)
                return 1;
        } else if (strcmp(step, "close") == 0) {
            close(fd);
        } else {
            fprintf(stderr, "probe: unknown step %s\n", step);
            return 2;
        }
        if (copy != -2) {
            if (copy < 0)
                return 1;
            close(fd);
            fd = copy;
        }
    }
    return 0;
}
