/*
 * Times the pin driver's own calls from one process, so that the cost of
 * reading live levels shows apart from starting a program: the count and the
 * map request, and the value read of every pin, RUNS times each.
 * Prints "PINS MAP_US READ_US", the mean per call in microseconds.
 * usage: mapcost RUNS
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "zidiz.h"

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(int argc, char **argv)
{
    int runs = argc == 2 ? atoi(argv[1]) : 0;
    int fd = open(ZIDIZ_DEV_PATH, O_RDWR | O_NONBLOCK);
    if (runs <= 0 || fd < 0)
        return 2;
    int count = ioctl(fd, IOC_GET_PIN_COUNT);
    struct tvk_io_pin_cfg *map = count > 0 ? calloc((size_t)count, sizeof *map) : NULL;
    struct pin_state *values = count > 0 ? calloc((size_t)count, sizeof *values) : NULL;
    int status = 1;
    if (map && values) {
        double t0 = now_us();
        for (int i = 0; i < runs; ++i)
            if (ioctl(fd, IOC_GET_PIN_COUNT) != count || ioctl(fd, IOC_GET_IO_MAP, map) < 0)
                goto out;
        double t1 = now_us();
        for (int i = 0; i < runs; ++i)
            if (read(fd, values, (size_t)count * sizeof *values) != (ssize_t)(count * (int)sizeof *values))
                goto out;
        double t2 = now_us();
        printf("%d %.1f %.1f\n", count, (t1 - t0) / runs, (t2 - t1) / runs);
        status = 0;
    }
out:
    free(values);
    free(map);
    close(fd);
    return status;
}
