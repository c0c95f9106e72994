/*
 * Direct calls on the pin device for the board's driver checks, from a
 * descriptor above the standard ones:
 *   raw write FILE   one write of FILE's bytes; prints the result
 *   raw read LEN     one read of LEN bytes; prints the result and the records
 *   raw ioctl REQ    one ioctl with no argument; prints the result
 *   raw seek         one lseek to the start; prints the result
 *   raw churn STOP   count, map and read requests, over and over, until the
 *                    file STOP exists, opening the device again whenever it
 *                    went away; says on standard error when its first call
 *                    has answered; prints the calls that answered, the calls
 *                    that failed with ENODEV, and each other failure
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

#include "zidiz.h"

static void result(long r)
{
    if (r < 0)
        printf("-1 %d\n", errno);
    else
        printf("%ld\n", r);
}

/* An open fails so while the device is being taken away or is not there. */
static int gone_on_open(int err)
{
    return err == ENOENT || err == ENODEV || err == ENXIO;
}

static int churn(const char *stop)
{
    static struct tvk_io_pin_cfg recs[256];
    long answered = 0, enodev = 0, other = 0;
    int fd = -1;
    while (access(stop, F_OK) != 0) {
        if (fd < 0) {
            fd = open(ZIDIZ_DEV_PATH, O_RDWR);
            if (fd < 0) {
                if (!gone_on_open(errno)) {
                    printf("open: -1 %d\n", errno);
                    other++;
                }
                usleep(1000);
                continue;
            }
        }
        long n = ioctl(fd, IOC_GET_PIN_COUNT, 0);
        long r = n;
        if (n > 256) {
            printf("count: %ld\n", n);
            other++;
            break;
        }
        if (n >= 0) {
            r = ioctl(fd, IOC_GET_IO_MAP, recs);
            /* The first record of the board's map is pin 0, LED0. */
            if (r == 0 && n > 0 && (recs[0].idx != 0 || memcmp(recs[0].lbl, "LED0", 5) != 0)) {
                printf("map: record 0 is not LED0\n");
                other++;
            }
        }
        if (r >= 0)
            r = read(fd, recs, 32);
        if (r >= 0) {
            if (answered++ == 0)
                fprintf(stderr, "churn: answering\n");
            continue;
        }
        if (errno == ENODEV) {
            enodev++;
        } else {
            printf("call: -1 %d\n", errno);
            other++;
        }
        close(fd);
        fd = -1;
    }
    if (fd >= 0)
        close(fd);
    fprintf(stderr, "churn: %ld calls answered, %ld failed with ENODEV\n", answered, enodev);
    printf("answered %s, other failures %ld\n", answered ? "some" : "none", other);
    return other == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    static unsigned char buf[1 << 24];
    if (argc == 2 && strcmp(argv[1], "seek") == 0)
        argc = 3;
    if (argc != 3)
        return 2;
    if (strcmp(argv[1], "churn") == 0)
        return churn(argv[2]);
    int fd = open(ZIDIZ_DEV_PATH, O_RDWR);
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
        struct pin_state st;
        for (ssize_t off = 0; off + (ssize_t)sizeof st <= r; off += (ssize_t)sizeof st) {
            memcpy(&st, buf + off, sizeof st);
            printf("%u,%u\n", st.idx, st.level);
        }
    } else if (strcmp(argv[1], "seek") == 0) {
        result((long)lseek(fd, 0, SEEK_SET));
    } else if (strcmp(argv[1], "ioctl") == 0) {
        result(ioctl(fd, strtoul(argv[2], NULL, 0), 0));
    } else {
        return 2;
    }
    return close(fd) == 0 ? 0 : 1;
}
