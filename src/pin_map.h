// Access to the pin driver, whose node, requests and records zidiz.h
// defines: loading the pin map, describing a failed call, and resolution of a
// pin argument to a pin index.
#pragma once

#include "zidiz.h"

// The tool fetches the map of at most this many pins (20 MiB of records). It
// refuses a larger count as too large to hold before it allocates anything, so
// that the answer doesn't depend on how much memory the host will promise.
constexpr int max_pin_count = 1 << 20;

// Opens the device and fetches the pin count and the map, zeroed before the
// driver fills it. Returns the count, or -1 after printing the failed step's
// line. Whatever the result, fd holds the open's result and map the array or
// null: the caller closes fd when it is >= 0 and frees map with std::free.
int load_iomap(int &fd, tvk_io_pin_cfg *&map);

// Returns the text that follows " : " in the message of a failed device call.
// The caller clears errno before the call and passes the call's result. The
// text is the C library's description of errno, or "driver returned N" when
// the call left errno at 0: the library passes a driver's result below its
// error range (-4095 to -1) on unchanged and sets no errno, whose description
// would read "Success".
const char *failure_reason(long result);

// Resolves an index ("5", " 7", "+7", "007", "-0") or a label to a pin index
// below count. An argument that is a whole non-negative number is always read
// as an index, never as a label. Returns -1 when the argument names no pin,
// and prints nothing, since each command words its own failure.
int get_pinidx(const char *arg, const tvk_io_pin_cfg *map, int count);
