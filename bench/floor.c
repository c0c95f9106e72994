/*
 * The benchmark's floor: the least a program can do for zidiz's list, get
 * and set on a working device, in plain C. The same device calls and the
 * same output, and no checks beyond what keeps it from crashing.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zidiz.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    int fd = open(ZIDIZ_DEV_PATH, O_RDWR | O_NONBLOCK);
    int n = ioctl(fd, IOC_GET_PIN_COUNT);
    if (n <= 0)
        return 1;
    struct tvk_io_pin_cfg *map = malloc((size_t)n * sizeof *map);
    ioctl(fd, IOC_GET_IO_MAP, map);

    if (strcmp(argv[1], "list") == 0) {
        for (int i = 0; i < n; ++i)
            printf("%d %.16s %s %s\n", map[i].idx, map[i].lbl, map[i].dir ? "output" : "input",
                   map[i].level == 1 ? "high" : "low");
    } else if (strcmp(argv[1], "get") == 0 && argc > 2) {
        int pin = atoi(argv[2]);
        struct pin_state *v = malloc((size_t)n * sizeof *v);
        ssize_t got = read(fd, v, (size_t)n * sizeof *v);
        for (ssize_t i = 0; i < got / (ssize_t)sizeof *v; ++i)
            if (v[i].idx == pin) {
                puts(v[i].level == 1 ? "high" : "low");
                break;
            }
        free(v);
    } else if (strcmp(argv[1], "set") == 0 && argc > 3) {
        struct pin_state s = {(uint16_t)atoi(argv[2]), strcmp(argv[3], "high") == 0};
        write(fd, &s, sizeof s);
    }
    free(map);
    close(fd);
    return 0;
}
