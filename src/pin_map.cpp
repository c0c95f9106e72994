#include "pin_map.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>

const char *failure_reason(long result)
{
    if (errno != 0)
        return std::strerror(errno);
    static char text[40];
    // The buffer has room for any long, sign included.
    static_cast<void>(std::snprintf(text, sizeof text, "driver returned %ld", result));
    return text;
}

int load_iomap(int &fd, tvk_io_pin_cfg *&map)
{
    map = nullptr;
    errno = 0;
    fd = open(ZIDIZ_DEV_PATH, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::printf("Could not open '%s' : %s\n", ZIDIZ_DEV_PATH, failure_reason(fd));
        return -1;
    }

    // Any negative result is a failure, not only -1: a driver's own value
    // passes through the C library unchanged.
    errno = 0;
    int count = ioctl(fd, IOC_GET_PIN_COUNT);
    if (count < 0) {
        std::printf("Could not get IO Pin Count : %s\n", failure_reason(count));
        return -1;
    }

    if (count > max_pin_count) {
        std::printf("Could not get IO Mapping : %s\n", std::strerror(ENOMEM));
        return -1;
    }
    map = static_cast<tvk_io_pin_cfg *>(std::calloc(static_cast<std::size_t>(count), sizeof *map));
    errno = 0;
    int got = map != nullptr ? ioctl(fd, IOC_GET_IO_MAP, map) : -1;
    if (got < 0) {
        std::printf("Could not get IO Mapping : %s\n",
                    map != nullptr ? failure_reason(got) : std::strerror(ENOMEM));
        return -1;
    }
    return count;
}

namespace {

// A label that fills its 16 bytes has no NUL, so the comparison stops at the
// end of the field and never reads past it.
bool lbl_equals(const tvk_io_pin_cfg &pin, const char *arg)
{
    for (std::size_t i = 0; i < sizeof pin.lbl; ++i) {
        if (pin.lbl[i] != arg[i])
            return false;
        if (arg[i] == '\0')
            return true;
    }
    return arg[sizeof pin.lbl] == '\0';
}

}  // namespace

int get_pinidx(const char *arg, const tvk_io_pin_cfg *map, int count)
{
    // strtol reads "" as 0 with nothing left over, so an empty argument is
    // refused here: it names no pin.
    if (arg[0] == '\0')
        return -1;

    char *end = nullptr;
    long value = std::strtol(arg, &end, 10);
    // The value is compared as a long, so that a number such as 4294967301
    // can't wrap to a small index where long is 64 bits wide.
    if (value >= 0 && *end == '\0')
        return value < count ? static_cast<int>(value) : -1;

    for (int pos = 0; pos < count; ++pos) {
        if (lbl_equals(map[pos], arg))
            return map[pos].idx < count ? map[pos].idx : -1;
    }
    return -1;
}
