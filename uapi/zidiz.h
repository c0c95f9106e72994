/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The interface of the zidiz pin device: its node, its two control requests
 * and the records of the pin map and of the value read and write. The tool,
 * the simulator, both pin drivers and the benchmarks all include this one
 * file, from C++, C and the kernel alike.
 *
 * Every field is in the host's byte order, and neither record has a gap, so
 * a record has the same size and layout for a 32-bit and a 64-bit program.
 */
#ifndef ZIDIZ_UAPI_H
#define ZIDIZ_UAPI_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* The device node the pin driver serves, and its name under /dev. */
#define ZIDIZ_DEV_NAME "zidiz0"
#define ZIDIZ_DEV_PATH "/dev/" ZIDIZ_DEV_NAME

/* The size of a label field; a label that fills it has no NUL. */
#define ZIDIZ_LABEL_LEN 16

/**
 * struct tvk_io_pin_cfg - one pin's record in the pin map
 * @idx: the pin's index, from 0 to the pin count less one
 * @dir: the pin's direction: 1 output, 0 input
 * @level: the pin's level when the map was fetched: 1 high, else low
 * @lbl: the pin's label, NUL-terminated unless it fills the field
 */
struct tvk_io_pin_cfg {
	__u16 idx;
	__u8 dir;
	__u8 level;
	char lbl[ZIDIZ_LABEL_LEN];
};

/**
 * struct pin_state - one pin's level, as the value read delivers it and the
 * value write takes it
 * @idx: the pin's index
 * @level: the pin's level: 1 high, 0 low; read back, any other is low
 *
 * A write of these records that names an input, an index past the pins or a
 * level but 0 and 1 fails with EINVAL and drives nothing. The pin driver on
 * GPIO lines drives them in the records' order: when a line's chip refuses a
 * level, the write fails with the chip's error (EIO, most often) if no record
 * was driven, else it returns the size of those that were. It learns of a
 * refusal from 6.12.114 on; on 6.1 and on 6.12 before 6.12.114, the kernel
 * tells the driver nothing, and a write reports every level as driven, a
 * refused one too (the kernel logs it for an open-drain or open-source line
 * it emulates).
 */
struct pin_state {
	__u16 idx;
	__u16 level;
};

/*
 * The count request returns the pin count as the call's result. The map
 * request fills the array its argument points to with one struct
 * tvk_io_pin_cfg per pin, as many as the count. The size in the map
 * request's number is that of a 32-bit address, on a 64-bit host too, so
 * that one number serves both.
 */
#define IOC_GET_PIN_COUNT _IO(0x67, 1)
#define IOC_GET_IO_MAP _IOR(0x67, 2, __u32)

/*
 * The drivers and the programs that speak to them have been built with these
 * sizes and numbers from the start; each compiler checks them, whatever the
 * width of its addresses. static_assert is C++'s own, the kernel's from
 * build_bug.h, and C's (from C11 on) from assert.h, where it names
 * _Static_assert.
 */
#if defined(__KERNEL__)
#include <linux/build_bug.h>
#elif !defined(__cplusplus)
#include <assert.h>
#endif

static_assert(sizeof(struct tvk_io_pin_cfg) == 20, "a map record is 20 bytes");
static_assert(sizeof(struct pin_state) == 4, "a value record is 4 bytes");
static_assert(IOC_GET_PIN_COUNT == 0x6701, "the count request is 0x6701");
static_assert(IOC_GET_IO_MAP == 0x80046702, "the map request is 0x80046702");

#endif /* ZIDIZ_UAPI_H */
