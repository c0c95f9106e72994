// Access to the pin driver: its device node, its two control requests, the
// map record it delivers, and resolution of a pin argument to a pin index.
#pragma once

#include <cstdint>

constexpr const char dev_path[] = "/dev/zidiz0";

// Request numbers are fixed, not built with _IOR: the driver's size field is 4
// (a 32-bit pointer), and the same number must go out from a 64-bit host.
constexpr unsigned long IOC_GET_PIN_COUNT = 0x6701;
constexpr unsigned long IOC_GET_IO_MAP = 0x80046702;

// One pin's record as the map request delivers it, in host byte order.
// lbl is NUL-terminated unless the label fills all 16 bytes.
struct tvk_io_pin_cfg {
    std::uint16_t idx;
    std::uint8_t dir;    // 1 output, 0 input; listing shows any non-zero as output
    std::uint8_t level;  // 1 high, anything else low
    char lbl[16];
};
static_assert(sizeof(tvk_io_pin_cfg) == 20, "the driver's map record is 20 bytes");

// Opens the device and fetches the pin count and the map. fd receives the
// open's result, and map the array as soon as it is allocated, also when a
// later step fails; the caller owns both (close fd if >= 0, delete[] map).
// Prints the failed step's line. Returns the count (>= 0) or the failed
// call's negative result.
int load_iomap(int &fd, tvk_io_pin_cfg *&map);

// Resolves an index ("5", " 7", "+7", "007") or a label to a pin index below
// count; a pure-digit argument is always an index. Returns -1 when the
// argument names no pin. Prints nothing.
int get_pinidx(const char *arg, const tvk_io_pin_cfg *map, int count);

// True when arg equals the label, which may fill the field with no NUL.
bool lbl_equals(const tvk_io_pin_cfg &pin, const char *arg);
