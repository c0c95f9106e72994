// The pins' GPIO lines, through the kernel's GPIO character device (its
// second interface, in every kernel since 5.10).
#ifndef ZIDIZD_GPIO_LINES_H
#define ZIDIZD_GPIO_LINES_H

#include "pin_config.h"

// Opens every pin's chip, waiting for a chip that is not there yet, checks
// each line against its chip and requests every line as it is, under its
// pin's label. Only when all are held does it give each line its direction,
// bias and drive. On a fault it says which pin's line (PATH:LINE: reason),
// releases what it took, and returns -1; a signal read from the descriptor
// signals while it waits for a chip ends it too, with 1; else 0, with
// lines[i] the request of pin i.
int take_lines(const char *path, const pin_config &cfg, int *lines, int signals);
void release_lines(int *lines, unsigned count);

// A line's logical level, 0 or 1, or a negative errno.
int line_level(int line);
// Drives an output line to a logical level; 0 or a negative errno.
int drive_line(int line, int level);

#endif
