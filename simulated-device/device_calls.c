// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * What the simulated device does with each call; see device_calls.h. This
 * file is compiled into the preloaded simulator and into the emulated
 * board's test driver, so it calls neither the C library nor the kernel.
 */
#include "device_calls.h"

s64 zidiz_device_count(const struct zidiz_board *b)
{
	return b->count >= 0 ? b->count : b->npins;
}

bool zidiz_device_outcome(const struct zidiz_board *b, enum zidiz_call call, long *value,
			  int *err)
{
	const struct zidiz_outcome *o = &b->result[call];

	if (!o->set)
		return false;
	*value = o->value;
	*err = o->err;
	return true;
}

static u8 pin_level(const struct zidiz_device *dev, u32 pos)
{
	return dev->pin_level ? dev->pin_level(dev, pos) : dev->board->pins[pos].level;
}

void zidiz_device_map_record(const struct zidiz_device *dev, s64 pos, struct tvk_io_pin_cfg *rec)
{
	const struct zidiz_board *b = dev->board;
	size_t i;

	if (pos < b->npins) {
		*rec = b->pins[pos];
		rec->level = pin_level(dev, (u32)pos);
		return;
	}
	rec->idx = 0;
	rec->dir = 0;
	rec->level = 0;
	for (i = 0; i < sizeof(rec->lbl); i++)
		rec->lbl[i] = 0;
}

s64 zidiz_device_read_size(const struct zidiz_board *b, size_t len)
{
	s64 n = zidiz_device_count(b) * (s64)sizeof(struct pin_state);

	/* A buffer larger than any board needs can't be a negative size. */
	if ((u64)len < (u64)n)
		n = (s64)len;
	if (b->read_bytes >= 0 && b->read_bytes < n)
		n = b->read_bytes;
	return n;
}

void zidiz_device_read_record(const struct zidiz_device *dev, s64 rec, u16 *idx, u16 *level)
{
	const struct zidiz_board *b = dev->board;
	s64 pos = b->read_reverse ? zidiz_device_count(b) - 1 - rec : rec;
	u32 i;

	*idx = 0;
	*level = 0;
	if (pos < b->npins) {
		*idx = b->pins[pos].idx;
		*level = pin_level(dev, (u32)pos);
	}
	for (i = 0; i < b->nread_levels; i++)
		if (b->read_levels[i].pos == pos)
			*level = b->read_levels[i].level;
}
