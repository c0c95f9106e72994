/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The board description format, read by the same code in the simulated pin
 * driver (user space) and in the emulated board's kernel driver. It takes no
 * library or kernel call: its caller hands it one line at a time and grows
 * the pin array for it.
 */
#ifndef ZIDIZ_BOARD_DESCRIPTION_H
#define ZIDIZ_BOARD_DESCRIPTION_H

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

#define ZIDIZ_FORMAT_MAX_LINE 4096
#define ZIDIZ_FORMAT_MAX_PINS 1048576
#define ZIDIZ_FORMAT_MAX_READ_LEVELS 64

/* One record of the pin map request, as the device hands it out. */
struct zidiz_pin_cfg {
	u16 idx;
	u8 dir;
	u8 level;
	char lbl[16];
};

enum zidiz_call { CALL_OPEN, CALL_COUNT, CALL_MAP, CALL_READ, CALL_WRITE, CALL_N };

/* What a call returns instead of its own result: value, and errno when err is not 0. */
struct zidiz_outcome {
	bool set;
	int value;
	int err;
};

struct zidiz_read_level {
	u32 pos;
	u16 level;
};

struct zidiz_board {
	struct zidiz_pin_cfg *pins;	/* npins records, room for pins_cap */
	u32 npins;
	u32 pins_cap;
	s64 count;			/* -1 until a count directive: the pins */
	struct zidiz_outcome result[CALL_N];
	bool map_fill_none;
	s64 read_bytes;			/* -1: no limit */
	bool read_reverse;
	struct zidiz_read_level read_levels[ZIDIZ_FORMAT_MAX_READ_LEVELS];
	u32 nread_levels;
};

enum zidiz_verdict {
	ZIDIZ_LINE_OK,
	ZIDIZ_LINE_BAD,		/* not a line of the format */
	ZIDIZ_LINE_NO_MEMORY,	/* grow_pins failed */
	/*
	 * Read into the board, but what it asks for only a user-space stand-in
	 * can do: a system call's result reaches a program as -1 with errno.
	 */
	ZIDIZ_LINE_STAND_IN,
};

struct zidiz_format {
	struct zidiz_board *board;
	/* Gives board->pins room for at least cap records; 0 on success. */
	int (*grow_pins)(struct zidiz_board *board, u32 cap);
	unsigned int lineno;	/* of the last line read, from 1 */
	const char *why;	/* what is wrong with it, for any verdict but OK */
};

void zidiz_format_start(struct zidiz_format *f, struct zidiz_board *board,
			int (*grow_pins)(struct zidiz_board *board, u32 cap));
enum zidiz_verdict zidiz_format_line(struct zidiz_format *f, const char *line, size_t len);

#endif
