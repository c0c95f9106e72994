// libFuzzer target for pin resolution and the listing line.
//
// Input: one byte N, then N raw 20-byte map records (truncated to the whole
// records present), then the pin argument (the remaining bytes, up to the
// first NUL). The map and the argument sit in heap blocks of exactly their
// size, so any read outside them is a sanitizer report.
#include "pin_commands.h"
#include "pin_map.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The index forms, decided without strtol: optional white space, an optional
// sign, at least one digit and nothing after; a minus sign only before zero.
// Returns the value, saturated well above any count, or -1: not an index.
long index_value(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool minus = *s == '-';
    if (*s == '+' || *s == '-')
        ++s;
    if (*s < '0' || *s > '9')
        return -1;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v > 100000000 ? v : v * 10 + (*s - '0');
    if (*s != '\0')
        return -1;
    return minus && v != 0 ? -1 : v;
}

// Label equality written independently of the tool's.
bool label_is(const tvk_io_pin_cfg &pin, const char *arg)
{
    std::size_t len = strnlen(pin.lbl, sizeof pin.lbl);
    return std::strlen(arg) == len && std::memcmp(pin.lbl, arg, len) == 0;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The listing lines are checked for what they read, not kept.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t count = data[0];
    if (count > (size - 1) / sizeof(tvk_io_pin_cfg))
        count = (size - 1) / sizeof(tvk_io_pin_cfg);
    const std::uint8_t *rest = data + 1 + count * sizeof(tvk_io_pin_cfg);
    std::size_t arg_len = strnlen(reinterpret_cast<const char *>(rest), size - 1 - count * sizeof(tvk_io_pin_cfg));

    std::unique_ptr<tvk_io_pin_cfg[]> map(new tvk_io_pin_cfg[count]);
    std::memcpy(map.get(), data + 1, count * sizeof(tvk_io_pin_cfg));
    std::unique_ptr<char[]> arg(new char[arg_len + 1]);
    std::memcpy(arg.get(), rest, arg_len);
    arg[arg_len] = '\0';

    int n = static_cast<int>(count);
    int r = get_pinidx(arg.get(), map.get(), n);
    check(r == -1 || (r >= 0 && r < n), "result is -1 or a valid position");

    long v = index_value(arg.get());
    if (arg[0] == '\0') {
        check(r == -1, "an empty argument names no pin");
    } else if (v >= 0) {
        check(r == (v < n ? static_cast<int>(v) : -1), "an index form is an index, never a label");
    } else {
        int first = -1;
        for (int pos = 0; pos < n && first < 0; ++pos)
            if (label_is(map[static_cast<std::size_t>(pos)], arg.get()))
                first = pos;
        int want = first < 0 || map[static_cast<std::size_t>(first)].idx >= n
                       ? -1
                       : map[static_cast<std::size_t>(first)].idx;
        check(r == want, "a label resolves to the idx of its first record");
    }

    // Both forms of the line: as a pipe gets it, and escaped for a terminal.
    for (std::size_t pos = 0; pos < count; ++pos) {
        print_pin(map[pos]);
        print_pin_shown(map[pos]);
    }
    return 0;
}
