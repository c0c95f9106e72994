#include "pin_commands.h"

#include "pin_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

namespace {

// The words of levels and directions, for reading the level argument and for
// printing. The first entry of each table is what any unknown value shows as.
struct word {
    const char *text;
    int value;
};
constexpr word level_words[] = {{"low", 0}, {"high", 1}};
constexpr word dir_words[] = {{"input", 0}, {"output", 1}};

template <std::size_t N>
const char *word_for(const word (&table)[N], int value)
{
    for (const word &w : table)
        if (w.value == value)
            return w.text;
    return table[0].text;
}

// Returns the level named by text, or -1.
int parse_level(const char *text)
{
    for (const word &w : level_words)
        if (std::strcmp(w.text, text) == 0)
            return w.value;
    return -1;
}

const char *level_text(unsigned level) { return word_for(level_words, level == 1 ? 1 : 0); }
const char *dir_text(unsigned dir) { return word_for(dir_words, dir != 0 ? 1 : 0); }

struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// What a command holds for its run; released on every return path.
struct pin_device {
    fd_guard dev;
    std::unique_ptr<tvk_io_pin_cfg[]> map;
};

// Loads the map into d. Returns the count, or the failed call's result after
// load_iomap's line; prints "Absolutely No Pins Found" when it is not above 0.
int load_device(pin_device &d)
{
    tvk_io_pin_cfg *map = nullptr;
    int count = load_iomap(d.dev.fd, map);
    d.map.reset(map);
    if (count <= 0)
        std::puts("Absolutely No Pins Found");
    return count;
}

// Loads the map and resolves the pin argument of get and set, for which a
// device with no pins is a failure too: there is no pin to act on. Returns
// the pin index and sets count, or returns the negative status to end with
// once the failure's line is printed.
int load_pin(pin_device &d, const char *pin_arg, int &count)
{
    count = load_device(d);
    if (count <= 0)
        return count == 0 ? -1 : count;
    int idx = get_pinidx(pin_arg, d.map.get(), count);
    if (idx < 0)
        std::printf("Invalid pin_id '%s'\n", pin_arg);
    return idx;
}

}  // namespace

void print_pin(const tvk_io_pin_cfg &pin)
{
    // The precision keeps a label that fills its field from running on.
    std::printf("%d %.*s %s %s\n", pin.idx, static_cast<int>(sizeof pin.lbl), pin.lbl,
                dir_text(pin.dir), level_text(pin.level));
}

int list()
{
    pin_device d;
    int count = load_device(d);
    if (count <= 0)
        return count;

    for (std::size_t pos = 0; pos < static_cast<std::size_t>(count); ++pos)
        print_pin(d.map[pos]);
    return 0;
}

int get_pin(const char *pin_arg)
{
    pin_device d;
    int count = 0;
    int idx = load_pin(d, pin_arg, count);
    if (idx < 0)
        return idx;

    std::size_t n = static_cast<std::size_t>(count);
    std::unique_ptr<pin_state[]> values(new (std::nothrow_t{}) pin_state[n]);
    ssize_t got = values ? read(d.dev.fd, values.get(), n * sizeof(pin_state)) : -1;
    if (got < 0) {
        std::puts("Could not read pin value");
        return static_cast<int>(got);
    }

    // Only whole records that the driver filled count; a short read leaves the rest unset.
    std::size_t filled = static_cast<std::size_t>(got) / sizeof(pin_state);
    if (filled > n)
        filled = n;
    for (std::size_t i = 0; i < filled; ++i) {
        if (values[i].idx == idx) {
            std::puts(level_text(values[i].level));
            return 0;
        }
    }
    std::puts("Could not read pin value");
    return -1;
}

int set_pin(const char *pin_arg, const char *level_arg)
{
    pin_device d;
    int count = 0;
    int idx = load_pin(d, pin_arg, count);
    if (idx < 0)
        return idx;
    if (d.map[static_cast<std::size_t>(idx)].dir != 1) {
        std::puts("Trying to set an Input");
        return -1;
    }
    int level = parse_level(level_arg);
    if (level < 0) {
        std::printf("Invalid Level '%s'\n", level_arg);
        return -1;
    }

    pin_state state = {static_cast<std::uint16_t>(idx), static_cast<std::uint16_t>(level)};
    ssize_t rc = write(d.dev.fd, &state, sizeof state);
    if (rc < 0) {
        std::printf("Could not write pin %d value %d : %s\n", idx, level, std::strerror(errno));
        return static_cast<int>(rc);
    }
    return 0;
}
