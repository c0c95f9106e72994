#include "gpio_lines.h"
#include "say.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int wait_step_ms = 200;
// No chip: a signal came while it was waited for.
constexpr int chip_stopped = -2;

// Whether the name is gpiochipN, a chip's name under /dev.
bool chip_device_name(const char *name)
{
    if (std::strncmp(name, "gpiochip", 8) != 0 || name[8] == '\0')
        return false;
    for (const char *c = name + 8; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// Opens the chip with that label, or fails with ENOENT when none has it.
int open_chip_by_label(const char *label)
{
    DIR *dir = opendir("/dev");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent *e = readdir(dir)) {
        if (!chip_device_name(e->d_name))
            continue;
        int fd = openat(dirfd(dir), e->d_name, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        gpiochip_info info{};
        if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
            std::strncmp(info.label, label, sizeof info.label) == 0) {
            found = fd;
            break;
        }
        close(fd);
    }
    closedir(dir);
    if (found < 0)
        errno = ENOENT;
    return found;
}

// Opens a chip as the file names it: a path, gpiochipN, or a chip's label.
int open_chip(const char *name)
{
    if (name[0] == '/')
        return open(name, O_RDWR | O_CLOEXEC);
    if (chip_device_name(name)) {
        char path[sizeof "/dev/" + chip_name_len];
        // The name is at most chip_name_len bytes: it fits.
        static_cast<void>(std::snprintf(path, sizeof path, "/dev/%s", name));
        return open(path, O_RDWR | O_CLOEXEC);
    }
    return open_chip_by_label(name);
}

// Opens the pin's chip; while it is not there, says so once and waits,
// until a signal comes on the descriptor signals (chip_stopped). A stop must
// not wait for the chip: systemd would end the daemon only when its time
// to stop had run out.
int wait_for_chip(const char *path, const pin_spec &pin, int signals)
{
    bool said = false;
    for (;;) {
        int fd = open_chip(pin.chip);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0)
                say("%s:%u: chip %s can't be opened: %s", path,
                             pin.line_no, pin.chip, std::strerror(errno));
            return fd;
        }
        if (!said)
            say("waiting for chip %s, of pin %s (%s:%u)", pin.chip,
                         pin.label, path, pin.line_no);
        said = true;
        pollfd p{signals, POLLIN, 0};
        if (poll(&p, 1, wait_step_ms) > 0)
            return chip_stopped;
    }
}

// Requests the pin's line as it is, under the pin's label; the request's
// descriptor, or -1 once it has said why not.
int request_line(const char *path, const pin_spec &pin, int chip)
{
    gpiochip_info info{};
    if (ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
        say("%s:%u: %s is not a GPIO chip: %s", path, pin.line_no,
                     pin.chip, std::strerror(errno));
        return -1;
    }
    if (pin.offset >= info.lines) {
        say("%s:%u: line %u is past the end of %s's %u lines", path,
                     pin.line_no, pin.offset, pin.chip, info.lines);
        return -1;
    }
    gpio_v2_line_request req{};
    req.offsets[0] = pin.offset;
    req.num_lines = 1;
    std::memcpy(req.consumer, pin.label, sizeof pin.label);
    // Neither direction is asked for, so the line keeps its level and mode.
    if ((pin.flags & flag_active_low) != 0)
        req.config.flags = GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) == 0)
        return req.fd;
    int err = errno;
    gpio_v2_line_info li{};
    li.offset = pin.offset;
    if (err == EBUSY && ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li) == 0 && li.consumer[0] != '\0')
        say("%s:%u: line %u of %s is used by \"%.*s\"", path,
                     pin.line_no, pin.offset, pin.chip, static_cast<int>(sizeof li.consumer),
                     li.consumer);
    else
        say("%s:%u: line %u of %s can't be had: %s", path,
                     pin.line_no, pin.offset, pin.chip, std::strerror(err));
    return -1;
}

std::uint64_t line_flags(const pin_spec &pin)
{
    std::uint64_t flags = pin.dir == pin_input ? GPIO_V2_LINE_FLAG_INPUT : GPIO_V2_LINE_FLAG_OUTPUT;
    const struct {
        std::uint8_t pin;
        std::uint64_t line;
    } map[] = {
        {flag_active_low, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
        {flag_pull_up, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {flag_pull_down, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
        {flag_pull_disable, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
        {flag_open_drain, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {flag_open_source, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    };
    for (const auto &m : map) {
        if ((pin.flags & m.pin) != 0)
            flags |= m.line;
    }
    return flags;
}

// Gives a held line the pin's direction, bias and drive; an output its first level.
int configure_line(const char *path, const pin_spec &pin, int line)
{
    gpio_v2_line_config cfg{};
    cfg.flags = line_flags(pin);
    if (pin.dir != pin_input) {
        cfg.num_attrs = 1;
        cfg.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        cfg.attrs[0].attr.values = pin.dir == pin_output_high ? 1 : 0;
        cfg.attrs[0].mask = 1;
    }
    if (ioctl(line, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg) == 0)
        return 0;
    say("%s:%u: line %u of %s can't be set up as the pin says: %s",
                 path, pin.line_no, pin.offset, pin.chip, std::strerror(errno));
    return -1;
}

} // namespace

int take_lines(const char *path, const pin_config &cfg, int *lines, int signals)
{
    for (unsigned i = 0; i < cfg.count; ++i)
        lines[i] = -1;
    // One open chip at a time serves every pin on it, in index order.
    auto *chips = static_cast<int *>(std::calloc(cfg.count != 0 ? cfg.count : 1, sizeof(int)));
    if (chips == nullptr) {
        say("%s", std::strerror(ENOMEM));
        return -1;
    }
    for (unsigned i = 0; i < cfg.count; ++i)
        chips[i] = -1;
    int status = 0;
    for (unsigned i = 0; i < cfg.count && status == 0; ++i) {
        const pin_spec &pin = cfg.pins[i];
        int chip = -1;
        for (unsigned j = 0; j < i; ++j) {
            if (std::strcmp(cfg.pins[j].chip, pin.chip) == 0) {
                chip = chips[j];
                break;
            }
        }
        if (chip < 0)
            chip = wait_for_chip(path, pin, signals);
        chips[i] = chip;
        lines[i] = chip < 0 ? -1 : request_line(path, pin, chip);
        if (lines[i] < 0)
            status = chip == chip_stopped ? 1 : -1;
    }
    for (unsigned i = 0; i < cfg.count; ++i) {
        bool first = chips[i] >= 0;
        for (unsigned j = 0; j < i && first; ++j)
            first = chips[j] != chips[i];
        if (first)
            close(chips[i]);
    }
    std::free(chips);
    for (unsigned i = 0; i < cfg.count && status == 0; ++i)
        status = configure_line(path, cfg.pins[i], lines[i]);
    if (status != 0)
        release_lines(lines, cfg.count);
    return status;
}

void release_lines(int *lines, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        if (lines[i] >= 0)
            close(lines[i]);
        lines[i] = -1;
    }
}

int line_level(int line)
{
    gpio_v2_line_values v{};
    v.mask = 1;
    if (ioctl(line, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0)
        return -errno;
    return static_cast<int>(v.bits & 1);
}

int drive_line(int line, int level)
{
    gpio_v2_line_values v{};
    v.mask = 1;
    v.bits = static_cast<std::uint64_t>(level);
    return ioctl(line, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) < 0 ? -errno : 0;
}
