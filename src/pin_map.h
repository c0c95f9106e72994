// Access to the pin driver: its device node, its two control requests, the
// map record it delivers, and resolution of a pin argument to a pin index.
#pragma once

#include "zidiz.h"

constexpr const char dev_path[] = ZIDIZ_DEV_PATH;

// The largest count whose map is fetched (20 MiB). A larger count is refused
// as too large to hold before anything is allocated, so the answer doesn't
// depend on how much memory the host will promise.
constexpr int max_pin_count = 1 << 20;

// Opens the device and fetches the pin count and the map, zeroed before the
// driver fills it. Returns the count, or -1 after printing the failed step's
// line. Whatever the result, fd holds the open's result and map the array or
// null: the caller closes fd when it is >= 0 and frees map with std::free.
int load_iomap(int &fd, tvk_io_pin_cfg *&map);

// What follows " : " in the message of a failed device call whose result
// was result, with errno cleared before the call: the C library's
// description of errno, or "driver returned N" when the call left errno at 0.
// The library passes a driver's result below its error range (-4095 to -1)
// on as it is and sets no errno, whose description would read "Success".
const char *failure_reason(long result);

// Resolves an index ("5", " 7", "+7", "007", "-0") or a label to a pin index
// below count; a whole non-negative number is always an index. Returns -1
// when the argument names no pin. Prints nothing.
int get_pinidx(const char *arg, const tvk_io_pin_cfg *map, int count);
