#include "pin_commands.h"

#include "pin_map.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// The levels of the map and of the value records, and the result of reading a
// level word that names neither. The driver may report a level other than 1;
// the tool shows every such level as low.
enum pin_level : int { level_invalid = -1, level_low = 0, level_high = 1 };

// The directions of the map. The listing shows any direction but input as an
// output, yet only a pin marked as an output may be driven.
enum pin_dir : unsigned { dir_input = 0, dir_output = 1 };

// A command holds the device's descriptor, the map and get's value records
// from the map load that begins the command until it returns. The destructor
// releases all three, so that every path out of the command does.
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

// A command can act only on a map that holds at least one pin, so has_pins
// prints the failure line and returns false when the map is empty or failed to
// load. load_iomap returns a count above 0 only together with a map, but the
// static analyzers can't see that here, so the map is tested as well.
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

const char *level_word(unsigned level) { return level == level_high ? "high" : "low"; }

const char *dir_word(unsigned dir) { return dir != dir_input ? "output" : "input"; }

// A level word is matched exactly, in lower case, as the usage text writes it.
int parse_level(const char *word)
{
    if (std::strcmp(word, "high") == 0)
        return level_high;
    if (std::strcmp(word, "low") == 0)
        return level_low;
    return level_invalid;
}

// Returns how many of the n bytes at s (n > 0) a terminal shows as one
// printable character: a printable ASCII byte, or the whole UTF-8 sequence of
// a character that is not a C1 control (U+0080 to U+009F), not overlong and
// not a surrogate. It returns 0 for a byte that the terminal could act on, or
// could show as some other byte. A backslash gets 0 as well, so that an escape
// the listing writes out is never mistaken for a label's own text.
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
    // A label that fills its 16 bytes has no NUL, so the precision stops
    // printf at the end of the field.
    std::printf("%d %.*s %s %s\n", pin.idx, static_cast<int>(sizeof pin.lbl), pin.lbl,
                dir_word(pin.dir), level_word(pin.level));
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
    std::printf(" %s %s\n", dir_word(pin.dir), level_word(pin.level));
}

int list()
{
    pin_device dev;
    if (!has_pins(dev))
        return dev.count == 0 ? 0 : -1;  // a board without pins lists nothing and succeeds

    // A terminal would act on a label's control bytes; a pipe or a file gets
    // the bytes as the driver gave them, which scripts rely on.
    if (isatty(1) == 1) {
        for (int pos = 0; pos < dev.count; ++pos)
            print_pin_shown(dev.map[pos]);
    } else {
        // Written in blocks of a page, whatever the C library's own buffer:
        // musl's holds 1 KiB, four times the write calls of glibc's. No
        // output has been written yet, as setvbuf needs.
        static char out_buf[4096];
        static_cast<void>(std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf));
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

    std::size_t n = static_cast<std::size_t>(dev.count);  // has_pins saw a count above 0
    dev.values = static_cast<pin_state *>(std::calloc(n, sizeof(pin_state)));
    ssize_t got = dev.values ? read(dev.fd, dev.values, n * sizeof(pin_state)) : -1;
    // The search covers only the whole records that the driver filled, and
    // never more records than were asked for, whatever the read returned.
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
    if (pin->dir != dir_output) {
        std::puts("Trying to set an Input");
        return -1;
    }

    int level = parse_level(level_arg);
    if (level == level_invalid) {
        std::printf("Invalid Level '%s'\n", level_arg);
        return -1;
    }
    pin_state state = {pin->idx, static_cast<std::uint16_t>(level)};
    errno = 0;
    ssize_t wrote = write(dev.fd, &state, sizeof state);
    if (wrote < 0) {
        std::printf("Could not write pin %d value %d : %s\n", idx, level, failure_reason(wrote));
        return -1;
    }
    return 0;
}
