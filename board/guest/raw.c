/*
 * Direct calls on the pin device for the board's driver checks, from a
 * descriptor above the standard ones:
 *   raw write FILE   one write of FILE's bytes; prints the result
 *   raw read LEN     one read of LEN bytes; prints the result and the records
 *   raw ioctl REQ    one ioctl with no argument; prints the result
 * A failed call prints "-1 ERRNO".
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void result(long r)
{
    if (r < 0)
        printf("-1 %d\n", errno);
    else
        printf("%ld\n", r);
}

int main(int argc, char **argv)
{
    static unsigned char buf[1 << 24];
    if (argc != 3)
        return 2;
    int fd = open("/dev/zidiz0", O_RDWR);
    if (fd < 0) {
        result(-1);
        return 1;
    }
    if (strcmp(argv[1], "write") == 0) {
        FILE *f = fopen(argv[2], "rb");
        if (!f)
            return 2;
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        result(write(fd, buf, n));
    } else if (strcmp(argv[1], "read") == 0) {
        size_t len = strtoul(argv[2], NULL, 0);
        ssize_t r = read(fd, buf, len < sizeof buf ? len : sizeof buf);
        result(r);
        for (ssize_t off = 0; off + 4 <= r; off += 4) {
            uint16_t idx, level;
            memcpy(&idx, buf + off, 2);
            memcpy(&level, buf + off + 2, 2);
            printf("%u,%u\n", idx, level);
        }
    } else if (strcmp(argv[1], "ioctl") == 0) {
        result(ioctl(fd, strtoul(argv[2], NULL, 0), 0));
    } else {
        return 2;
    }
    return close(fd) == 0 ? 0 : 1;
}
