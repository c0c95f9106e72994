/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The board description format, read by the same code in the preloaded
 * simulator (user space) and in the emulated board's test driver (the
 * kernel), so that the two take and refuse the same lines. The reader makes
 * no library or kernel call: its caller hands it one line at a time and
 * grows the pin array for it.
 */
#ifndef ZIDIZ_BOARD_DESCRIPTION_H
#define ZIDIZ_BOARD_DESCRIPTION_H

#include "zidiz.h"

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stddef.h>
/* The kernel's names for the compiler's own fixed-width types. */
typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;
typedef __INT64_TYPE__ s64;
#endif

/* The longest line, the most pins and the most read_level lines a board may have. */
#define ZIDIZ_FORMAT_MAX_LINE 4096
#define ZIDIZ_FORMAT_MAX_PINS 1048576
#define ZIDIZ_FORMAT_MAX_READ_LEVELS 64

/**
 * enum zidiz_call - the device's calls, as the fail and return directives name them
 * @CALL_OPEN: the open of the device ("open")
 * @CALL_COUNT: the pin count request ("count")
 * @CALL_MAP: the pin map request ("map")
 * @CALL_READ: the value read ("read")
 * @CALL_WRITE: the value write ("write")
 * @CALL_N: the number of calls
 */
enum zidiz_call { CALL_OPEN, CALL_COUNT, CALL_MAP, CALL_READ, CALL_WRITE, CALL_N };

/**
 * struct zidiz_outcome - what a call returns in place of its own result
 * @set: whether a fail or return directive named the call
 * @value: the result the call returns
 * @err: the errno the call sets, or 0 for none
 */
struct zidiz_outcome {
	bool set;
	int value;
	int err;
};

/**
 * struct zidiz_read_level - a read_level directive
 * @pos: the map position whose record it changes
 * @level: the level that record of a value read reports
 */
struct zidiz_read_level {
	u32 pos;
	u16 level;
};

/**
 * struct zidiz_board - a board description as the reader leaves it
 * @pins: the pin map's records, in the order of the pin lines
 * @npins: how many records @pins holds
 * @pins_cap: how many records @pins has room for
 * @count: the count directive's pin count, or -1 when there is none and the
 *	count is the number of pins
 * @result: by call, what a fail or return directive makes it return
 * @map_fill_none: whether the map request leaves the caller's array untouched
 * @read_bytes: the most bytes a value read fills, or -1 for no limit
 * @read_reverse: whether a value read lists the records backwards
 * @read_levels: the read_level directives, in the order of their lines
 * @nread_levels: how many directives @read_levels holds
 */
struct zidiz_board {
	struct tvk_io_pin_cfg *pins;	/* npins records, room for pins_cap */
	u32 npins;
	u32 pins_cap;
	s64 count;
	struct zidiz_outcome result[CALL_N];
	bool map_fill_none;
	s64 read_bytes;
	bool read_reverse;
	struct zidiz_read_level read_levels[ZIDIZ_FORMAT_MAX_READ_LEVELS];
	u32 nread_levels;
};

/**
 * enum zidiz_verdict - the reader's verdict on one line
 * @ZIDIZ_LINE_OK: the line is read into the board
 * @ZIDIZ_LINE_BAD: the line is no line of the format
 * @ZIDIZ_LINE_NO_MEMORY: the line is a pin, but the pin array could not grow
 * @ZIDIZ_LINE_SIMULATOR_ONLY: the line is read into the board, but only the
 *	preloaded simulator can carry it out: a result below -1, -1 without
 *	an errno, a result of 0 or more with one, or one of the kernel's own
 *	errnos. A system call's result reaches a program as -1 with an errno
 *	or as a result of 0 or more, so a kernel driver can't return these.
 */
enum zidiz_verdict {
	ZIDIZ_LINE_OK,
	ZIDIZ_LINE_BAD,
	ZIDIZ_LINE_NO_MEMORY,
	ZIDIZ_LINE_SIMULATOR_ONLY,
};

/**
 * struct zidiz_format - the reader's state between lines
 * @board: the board the lines are read into
 * @grow_pins: gives @board's pin array room for at least @cap records, and
 *	returns 0, or another value when it can't; the records already read
 *	stay in place
 * @lineno: the number of the last line read, from 1
 * @why: what is wrong with the last line, for any verdict but
 *	%ZIDIZ_LINE_OK, as a phrase for a person
 */
struct zidiz_format {
	struct zidiz_board *board;
	int (*grow_pins)(struct zidiz_board *board, u32 cap);
	unsigned int lineno;
	const char *why;
};

/**
 * zidiz_format_start() - start reading a description into a board
 * @f: the reader's state
 * @board: the board, emptied here of every directive; its pin array stays
 *	allocated for the caller to free
 * @grow_pins: grows @board's pin array, as &struct zidiz_format says
 *
 * The line numbers start again from the first line.
 */
void zidiz_format_start(struct zidiz_format *f, struct zidiz_board *board,
			int (*grow_pins)(struct zidiz_board *board, u32 cap));

/**
 * zidiz_format_line() - read one line of a description into the board
 * @f: the reader's state, from zidiz_format_start()
 * @line: the line's text, without its line feed, followed by a NUL byte
 * @len: the length of the text
 *
 * Lines are read as they come, and the first line that is no line of the
 * format is the verdict on the whole description. A line longer than
 * %ZIDIZ_FORMAT_MAX_LINE is refused without reading it, so a caller can hand
 * over a line that has no end yet as soon as it is too long.
 *
 * Return: the verdict on the line; for any but %ZIDIZ_LINE_OK, @f->why says
 * what is wrong with it.
 */
enum zidiz_verdict zidiz_format_line(struct zidiz_format *f, const char *line, size_t len);

#endif
