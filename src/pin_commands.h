// The three commands. Each loads the pin map, does its one device operation,
// prints its result (a line per pin, one level word, or nothing) or the lines
// of its failure on stdout, releases what it holds and returns the exit
// status: 0, or -1 on any failure.
#pragma once

#include "zidiz.h"

// Prints one line of the listing: "idx label direction level", the label's
// bytes as they are.
void print_pin(const tvk_io_pin_cfg &pin);
// The same line for a terminal: each label byte that is a control byte, a
// backslash, or not part of a printable UTF-8 character is written as \xHH,
// as board descriptions write it.
void print_pin_shown(const tvk_io_pin_cfg &pin);

int list();
int get_pin(const char *pin_arg);
int set_pin(const char *pin_arg, const char *level_arg);
