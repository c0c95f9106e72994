/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * What the simulated device does with each call, given a board description:
 * the one behaviour that the preloaded simulator (sim/preload.c) and the
 * emulated board's test driver (board/driver/zidiz_dev.c) both serve. The
 * two hold their boards, their levels and their call logs in their own ways;
 * what a call answers and how its log line reads is decided here, so that a
 * table case means the same thing on either of them.
 *
 * Like board_description.c, it calls neither the C library nor the kernel,
 * and builds in both.
 */
#ifndef ZIDIZ_DEVICE_CALLS_H
#define ZIDIZ_DEVICE_CALLS_H

#include "board_description.h"

/*
 * The call log has one line per call that reaches the device, written with
 * these formats. A write shows its first ZIDIZ_LOG_RECORDS records, each as
 * ZIDIZ_LOG_RECORD, in a text of at most ZIDIZ_LOG_RECORDS_SIZE bytes. Lines
 * that start with '!' are findings against the caller.
 */
#define ZIDIZ_LOG_OPEN "open 0x%x"
#define ZIDIZ_LOG_IOCTL "ioctl 0x%lx"
#define ZIDIZ_LOG_READ "read %zu"
#define ZIDIZ_LOG_WRITE "write %zu%s"
#define ZIDIZ_LOG_RECORD " {%u,%u}"
#define ZIDIZ_LOG_CLOSE "close"
#define ZIDIZ_LOG_STD_FD "!device on fd %u"
#define ZIDIZ_LOG_RECORDS 16
#define ZIDIZ_LOG_RECORDS_SIZE (ZIDIZ_LOG_RECORDS * 16)

/**
 * struct zidiz_device - a board as a device serves it
 * @board: the board description, read by zidiz_format_line()
 * @pin_level: the level of the pin at map position @pos as it stands now,
 *	which a write may have changed since the board was read; NULL when
 *	the board's own pin records hold the levels as they stand
 *
 * The simulator writes a level into the board's pin records; the kernel
 * driver keeps the levels set apart from the board, by pin index, so that a
 * write costs one step per record however many pins share the index.
 */
struct zidiz_device {
	const struct zidiz_board *board;
	u8 (*pin_level)(const struct zidiz_device *dev, u32 pos);
};

/**
 * zidiz_device_count() - the pin count the device reports
 * @b: the board
 *
 * Return: the count the board's count directive gives, or else the number
 * of its pins.
 */
s64 zidiz_device_count(const struct zidiz_board *b);

/**
 * zidiz_device_outcome() - how the board says a call ends
 * @b: the board
 * @call: the call
 * @value: the result the call returns, when the board says
 * @err: the errno the call sets, or 0 for none, when the board says
 *
 * A negative @value fails the call before it does any work; any other value
 * is returned once the work is done, in place of the call's own result. The
 * simulator hands @value and @err on as the C library would (the result and
 * errno); the test driver, whose boards never fail a call with anything
 * but -1 and an errno, returns -@err in its place.
 *
 * Return: true when the board says how @call ends; false when the call ends
 * with its own result.
 */
bool zidiz_device_outcome(const struct zidiz_board *b, enum zidiz_call call, long *value,
			  int *err);

/**
 * zidiz_device_map_record() - one record of the pin map request
 * @dev: the device
 * @pos: the map position, 0 or more
 * @rec: where the record goes
 *
 * The map lists the board's pins with their levels as they stand, then, up
 * to the pin count, records of zeros: a count may be larger than the map.
 */
void zidiz_device_map_record(const struct zidiz_device *dev, s64 pos, struct tvk_io_pin_cfg *rec);

/**
 * zidiz_device_read_size() - how many bytes a value read fills
 * @b: the board
 * @len: the size of the caller's buffer
 *
 * Return: the bytes of the records of all the device's pins, cut to @len
 * and to the board's read_bytes directive.
 */
s64 zidiz_device_read_size(const struct zidiz_board *b, size_t len);

/**
 * zidiz_device_read_record() - one record of a value read
 * @dev: the device
 * @rec: the record's number in the read, from 0
 * @idx: where the record's pin index goes
 * @level: where the record's level goes
 *
 * Record @rec describes map position @rec, or the position @rec from the
 * end when the board reads backwards: its pin's index and level, or zeros
 * past the board's pins. A read_level directive for the position overrides
 * the level, the last one for it winning.
 */
void zidiz_device_read_record(const struct zidiz_device *dev, s64 rec, u16 *idx, u16 *level);

#endif
