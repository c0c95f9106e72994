#include "pin_commands.h"

#include "pin_map.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// What one command holds of the device, from the map load that begins it to
// its return: released on every path.
struct pin_device {
    int fd = -1;
    tvk_io_pin_cfg *map = nullptr;
    pin_state *values = nullptr;  // get's value read
    int count;                    // load_iomap's result

    pin_device() : count(load_iomap(fd, map)) {}
    pin_device(const pin_device &) = delete;
    pin_device &operator=(const pin_device &) = delete;
    ~pin_device()
    {
        std::free(values);
        std::free(map);
        if (fd >= 0)
            close(fd);
    }
};

// False, after saying so, when the map holds no pin to act on. load_iomap
// gives a count above 0 only with a map; the analyzers can't see that here.
bool has_pins(const pin_device &dev)
{
    if (dev.count > 0 && dev.map != nullptr)
        return true;
    std::puts("Absolutely No Pins Found");
    return false;
}

int invalid_pin(const char *pin_arg)
{
    std::printf("Invalid pin_id '%s'\n", pin_arg);
    return -1;
}

const char *level_word(unsigned level) { return level == 1 ? "high" : "low"; }

// How many bytes from s (n of them, n > 0) a terminal shows as one printable
// character: a printable ASCII byte, or a whole UTF-8 sequence of a character
// that is not a C1 control (U+0080 to U+009F), overlong or a surrogate. 0 for
// a byte the terminal could act on instead, or show as another byte; a
// backslash too, so that an escape written out is never mistaken for one.
std::size_t shown_length(const unsigned char *s, std::size_t n)
{
    unsigned char c = s[0];
    if (c >= 0x20 && c < 0x7f)
        return c == '\\' ? 0 : 1;
    std::size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len == 0 || len > n)
        return 0;
    unsigned char lo = c == 0xc2 ? 0xa0 : c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    return len;
}

}  // namespace

void print_pin(const tvk_io_pin_cfg &pin)
{
    // The precision keeps a label that fills its field from running on.
    std::printf("%d %.*s %s %s\n", pin.idx, static_cast<int>(sizeof pin.lbl), pin.lbl,
                pin.dir != 0 ? "output" : "input", level_word(pin.level));
}

void print_pin_shown(const tvk_io_pin_cfg &pin)
{
    std::printf("%d ", pin.idx);
    const auto *lbl = reinterpret_cast<const unsigned char *>(pin.lbl);
    std::size_t n = 0;
    while (n < sizeof pin.lbl && pin.lbl[n] != '\0')
        ++n;
    for (std::size_t i = 0; i < n;) {
        std::size_t len = shown_length(lbl + i, n - i);
        if (len == 0) {
            std::printf("\\x%02x", lbl[i]);
            len = 1;
        } else {
            std::printf("%.*s", static_cast<int>(len), pin.lbl + i);
        }
        i += len;
    }
    std::printf(" %s %s\n", pin.dir != 0 ? "output" : "input", level_word(pin.level));
}

int list()
{
    pin_device dev;
    if (!has_pins(dev))
        return dev.count == 0 ? 0 : -1;  // an empty board lists nothing, successfully

    // A terminal would act on a label's control bytes; a pipe or a file gets
    // the bytes as the driver gave them, which scripts rely on.
    if (isatty(1) == 1) {
        for (int pos = 0; pos < dev.count; ++pos)
            print_pin_shown(dev.map[pos]);
    } else {
        for (int pos = 0; pos < dev.count; ++pos)
            print_pin(dev.map[pos]);
    }
    return 0;
}

int get_pin(const char *pin_arg)
{
    pin_device dev;
    if (!has_pins(dev))
        return -1;
    int idx = get_pinidx(pin_arg, dev.map, dev.count);
    if (idx < 0)
        return invalid_pin(pin_arg);

    std::size_t n = static_cast<std::size_t>(dev.count);  // above 0: has_pins
    dev.values = static_cast<pin_state *>(std::calloc(n, sizeof(pin_state)));
    ssize_t got = dev.values ? read(dev.fd, dev.values, n * sizeof(pin_state)) : -1;
    // Only whole records that the driver filled, and never more than were asked for.
    std::size_t filled = got > 0 ? static_cast<std::size_t>(got) / sizeof(pin_state) : 0;
    for (std::size_t i = 0; i < filled && i < n; ++i) {
        if (dev.values[i].idx == idx) {
            std::puts(level_word(dev.values[i].level));
            return 0;
        }
    }
    std::puts("Could not read pin value");
    return -1;
}

int set_pin(const char *pin_arg, const char *level_arg)
{
    pin_device dev;
    if (!has_pins(dev))
        return -1;
    int idx = get_pinidx(pin_arg, dev.map, dev.count);

    // The pin driven is the one list shows under idx: the first record that
    // carries it, whatever its position in the map.
    const tvk_io_pin_cfg *pin = nullptr;
    for (int pos = 0; idx >= 0 && pos < dev.count && pin == nullptr; ++pos)
        if (dev.map[pos].idx == idx)
            pin = &dev.map[pos];
    if (pin == nullptr)
        return invalid_pin(pin_arg);
    if (pin->dir != 1) {
        std::puts("Trying to set an Input");
        return -1;
    }

    int level = std::strcmp(level_arg, "high") == 0 ? 1 : std::strcmp(level_arg, "low") == 0 ? 0 : -1;
    if (level < 0) {
        std::printf("Invalid Level '%s'\n", level_arg);
        return -1;
    }
    pin_state state = {pin->idx, level == 1 ? std::uint16_t{1} : std::uint16_t{0}};
    errno = 0;
    ssize_t wrote = write(dev.fd, &state, sizeof state);
    if (wrote < 0) {
        std::printf("Could not write pin %d value %d : %s\n", idx, level, failure_reason(wrote));
        return -1;
    }
    return 0;
}
