// The daemon's pins, as its configuration file gives them (zidizd.conf(5)).
#ifndef ZIDIZD_PIN_CONFIG_H
#define ZIDIZD_PIN_CONFIG_H

#include <cstdint>
#include <cstdio>

#include "zidiz.h"

// The kernel hands a CUSE daemon at most 32 pages of an ioctl's data, 128 KiB
// with 4 KiB pages: the map of more pins would not reach the caller.
constexpr unsigned max_pins = 131072 / sizeof(tvk_io_pin_cfg);
// A chip as the file names it: a path, a gpiochipN name or a chip's label.
constexpr unsigned chip_name_len = 63;

enum pin_dir : std::uint8_t { pin_input, pin_output_low, pin_output_high };

enum pin_flag : std::uint8_t {
    flag_active_low = 1U << 0,
    flag_pull_up = 1U << 1,
    flag_pull_down = 1U << 2,
    flag_pull_disable = 1U << 3,
    flag_open_drain = 1U << 4,
    flag_open_source = 1U << 5,
};

struct pin_spec {
    std::uint32_t offset;  // the line on its chip
    std::uint32_t line_no; // where the file gives the pin
    std::uint16_t idx;
    std::uint8_t dir;      // a pin_dir
    std::uint8_t flags;    // pin_flag bits
    char label[ZIDIZ_LABEL_LEN + 1];
    char chip[chip_name_len + 1];
};
static_assert(sizeof(pin_spec) == 12 + ZIDIZ_LABEL_LEN + 1 + chip_name_len + 1 + 3,
              "a pin's record is its fields and the padding to 4 bytes");

struct pin_config {
    pin_spec *pins; // by index
    unsigned count;
};

// Reads and checks the whole file. Every fault goes to stderr as
// "PATH:LINE: reason" (the first few of them); on any, nothing is returned.
// Returns 0 with the pins in cfg (freed with free_config), or -1.
int read_config(const char *path, pin_config &cfg);
void free_config(pin_config &cfg);

// Whether zidiz would read the text as a pin's index, and so never as a label.
bool reads_as_index(const char *label);

#endif
