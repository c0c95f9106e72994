// SPDX-License-Identifier: GPL-2.0
/*
 * zidiz pins over the kernel's GPIO lines.
 *
 * This driver serves /dev/zidiz0 for the zidiz tool from a device-tree node
 * compatible with "zidiz,gpio-pins". Each child node is one pin, with its
 * index (reg), its label, its line (gpios) and its direction. The driver
 * requests every line when it binds, with the pin's label as the consumer
 * name, and holds them all until it unbinds. Levels are logical: "high" is
 * the line's active level.
 *
 * The device answers the four calls the tool makes:
 *   ioctl 0x6701      the pin count
 *   ioctl 0x80046702  the pin map: one record per pin, in index order, with
 *                     its live level; never more records than the count that
 *                     the count request last returned on this open file
 *   read              one idx/level record per pin, as many as fit
 *   write             idx/level records; if one of them does not name an
 *                     output, nothing is driven
 * Any other request fails with ENOTTY. Once the driver has unbound, every
 * call on a file that is still open fails with ENODEV. A line's chip does not
 * go away under the driver: the pins' device is linked to the device of each
 * chip, so the driver core unbinds the pins first, and a call whose chip is
 * going or gone fails with ENODEV too.
 *
 * The driver reads and checks the whole node before it takes any line, and it
 * takes every line as it is before it gives any its direction, so a node that
 * is refused before then, or that waits for a chip, drives nothing. The inputs
 * get their direction before any output is driven. A node refused by a chip
 * while the outputs get theirs sets each line it had set back as it was: the
 * outputs set before the refusal were driven for those few calls, and stay
 * driven only if they were driven before. Only one node is served at a time;
 * another valid node, even one that shares lines with the served one, is
 * bound once the served one unbinds.
 *
 * A write fails, or is cut short, at a level the chip refused, where gpiolib
 * tells the driver: from 6.12.114 on. Before, gpiolib's setter returns
 * nothing, so a write reports every level as driven; gpiolib logs a refused
 * one for an open-drain or open-source line it emulates, and a chip's own
 * setter has no way to report one.
 */
#include <linux/bitops.h>
#include <linux/build_bug.h>
#include <linux/device.h>
#include <linux/ctype.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/kref.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/of.h>
#include <linux/property.h>
#include <linux/rbtree.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "zidiz.h"

#define ZIDIZ_MAX_PINS 65536U	/* an index is 16 bits */

/* The directions a pin's node can name, as indexes in zidiz_dirs. */
enum zidiz_dir {
	ZIDIZ_INPUT,
	ZIDIZ_OUTPUT_LOW,
	ZIDIZ_OUTPUT_HIGH,
};

struct zidiz_pin {
	struct gpio_desc *line;
	bool node_read;	/* the pin's node has been read, so its reg is taken */
	u8 dir;		/* an enum zidiz_dir */
	/* While the directions are set: the line has had its own, and what it was before. */
	bool dir_set;
	bool was_output;
	bool was_high;
	/*
	 * NUL-terminated: the line's consumer name, which gpiolib keeps a pointer
	 * to on 6.1, so the pins outlive the lines.
	 */
	char label[ZIDIZ_LABEL_LEN + 1];
};

/* Whether the pin is an output, the one kind of pin a write may drive. */
static bool zidiz_output(const struct zidiz_pin *pin)
{
	return pin->dir != ZIDIZ_INPUT;
}

/*
 * The pins of the bound node. Open files keep this alive after the driver has
 * unbound; from then on, gone is set and the lines are no longer held.
 */
struct zidiz_pins {
	struct kref ref;
	struct mutex lock;	/* guards gone, and is held for every use of a line */
	bool gone;
	struct miscdevice misc;
	u32 npins;
	struct zidiz_pin *pins;	/* by index */
};

struct zidiz_file {
	struct zidiz_pins *zp;
	/* The count the count request last returned on this file, 0 before the first. */
	u32 last_count;
};

/* A node refused while another was bound, to be bound again once that one unbinds. */
struct zidiz_waiter {
	struct list_head node;
	struct device *dev;
};

/*
 * There is one /dev/zidiz0, so only one node is served at a time. The lock
 * guards zidiz_served, zidiz_releases, zidiz_waiting and zidiz_exiting.
 */
static DEFINE_MUTEX(zidiz_bind_lock);
static struct device *zidiz_served;	/* the node that has /dev/zidiz0, if any */
static unsigned long zidiz_releases;	/* how many times a node gave /dev/zidiz0 up */
static LIST_HEAD(zidiz_waiting);
static bool zidiz_exiting;

static void zidiz_bind_waiting(struct work_struct *work);
static DECLARE_DELAYED_WORK(zidiz_bind_waiting_work, zidiz_bind_waiting);

/*
 * The waiting nodes are tried a moment after /dev/zidiz0 is given up. When a
 * chip's device unbinds, the driver core unbinds the served node first, and
 * a node tried at once would probe against that chip while its device is
 * still unbinding, which the driver core warns about (core.c, once its
 * consumers are unbound). Tried later, the node finds the chip gone and is
 * deferred.
 */
#define ZIDIZ_RETRY_DELAY (HZ / 5)

/* Has the waiting nodes tried again. Called with zidiz_bind_lock held. */
static void zidiz_retry_waiting(void)
{
	lockdep_assert_held(&zidiz_bind_lock);
	if (!zidiz_exiting && !list_empty(&zidiz_waiting))
		schedule_delayed_work(&zidiz_bind_waiting_work, ZIDIZ_RETRY_DELAY);
}

/*
 * Tries again to bind each node that waited; one of them may now be served.
 * A node that is refused again puts itself back on zidiz_waiting, and one that
 * the driver core defers is on its deferred list, so none is lost here,
 * whatever device_attach() returns.
 */
static void zidiz_bind_waiting(struct work_struct *work)
{
	struct zidiz_waiter *w, *next;
	LIST_HEAD(waiting);

	mutex_lock(&zidiz_bind_lock);
	list_splice_init(&zidiz_waiting, &waiting);
	mutex_unlock(&zidiz_bind_lock);
	list_for_each_entry_safe(w, next, &waiting, node) {
		if (device_attach(w->dev) < 0)
			dev_dbg(w->dev, "deferred by the driver core\n");
		list_del(&w->node);
		put_device(w->dev);
		kfree(w);
	}
}

/* Puts dev on the waiting list, once. Called with zidiz_bind_lock held. */
static int zidiz_add_waiter(struct device *dev)
{
	struct zidiz_waiter *w;

	lockdep_assert_held(&zidiz_bind_lock);
	list_for_each_entry(w, &zidiz_waiting, node) {
		if (w->dev == dev)
			return 0;
	}
	w = kzalloc(sizeof(*w), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	w->dev = get_device(dev);
	list_add_tail(&w->node, &zidiz_waiting);
	return 0;
}

/*
 * Claims /dev/zidiz0 for dev. If another node has it, dev is put on the
 * waiting list, so that it is bound again when that node unbinds.
 */
static int zidiz_claim(struct device *dev)
{
	int ret = 0;

	mutex_lock(&zidiz_bind_lock);
	if (!zidiz_served)
		zidiz_served = dev;
	else
		ret = zidiz_add_waiter(dev) ?: -EBUSY;
	mutex_unlock(&zidiz_bind_lock);
	return ret;
}

/* How many times a node has given /dev/zidiz0 up, for zidiz_wait_turn(). */
static unsigned long zidiz_releases_seen(void)
{
	unsigned long seen;

	mutex_lock(&zidiz_bind_lock);
	seen = zidiz_releases;
	mutex_unlock(&zidiz_bind_lock);
	return seen;
}

/*
 * Tells whether a line that gpiolib found busy may be held by the served
 * node, or by one that was served since the count seen was read before the
 * lines were taken. If so, dev waits for its turn as a node that the claim
 * refused does, and is tried again at once if /dev/zidiz0 is free by now.
 */
static bool zidiz_wait_turn(struct device *dev, unsigned long seen)
{
	bool wait;

	mutex_lock(&zidiz_bind_lock);
	wait = zidiz_served || zidiz_releases != seen;
	if (wait && zidiz_add_waiter(dev))
		wait = false;
	if (wait && !zidiz_served)
		zidiz_retry_waiting();
	mutex_unlock(&zidiz_bind_lock);
	return wait;
}

/*
 * Gives /dev/zidiz0 up if dev has it, and has the nodes that waited for it
 * tried again. It runs once dev's lines are let go, so that a waiting node
 * that wants one of them can have it.
 */
static void zidiz_give_up(void *data)
{
	struct device *dev = data;

	mutex_lock(&zidiz_bind_lock);
	if (zidiz_served == dev) {
		zidiz_served = NULL;
		zidiz_releases++;
		zidiz_retry_waiting();
	}
	mutex_unlock(&zidiz_bind_lock);
}

static void zidiz_free(struct kref *ref)
{
	struct zidiz_pins *zp = container_of(ref, struct zidiz_pins, ref);

	kvfree(zp->pins);
	kfree(zp);
}

static void zidiz_put_pins(void *data)
{
	struct zidiz_pins *zp = data;

	kref_put(&zp->ref, zidiz_free);
}

/*
 * Takes the lock for one use of a line. It fails with ENODEV, and leaves the
 * lock free, if the driver has unbound and the lines are no longer held.
 */
static int zidiz_lock_live(struct zidiz_pins *zp)
{
	if (fatal_signal_pending(current) || mutex_lock_killable(&zp->lock))
		return -EINTR;
	if (zp->gone) {
		mutex_unlock(&zp->lock);
		return -ENODEV;
	}
	return 0;
}

/*
 * Answers a call that uses no line as one that would use a line is answered:
 * with ENODEV once the lines are gone.
 */
static int zidiz_check_live(struct zidiz_pins *zp)
{
	int ret = zidiz_lock_live(zp);

	if (!ret)
		mutex_unlock(&zp->lock);
	return ret;
}

/* The pin's line, or NULL if its chip was removed while the line was held. */
static struct gpio_desc *zidiz_live_line(struct zidiz_pins *zp, u32 idx)
{
	struct gpio_desc *line;

	lockdep_assert_held(&zp->lock);
	line = zp->pins[idx].line;
	/* A chip removed under a held line leaves the descriptor without a chip. */
	return gpiod_to_chip(line) ? line : NULL;
}

/* A pin's logical level, 0 or 1, or a negative errno. */
static int zidiz_level(struct zidiz_pins *zp, u32 idx)
{
	struct gpio_desc *line;
	int ret;

	ret = zidiz_lock_live(zp);
	if (ret)
		return ret;
	line = zidiz_live_line(zp, idx);
	ret = line ? gpiod_get_value_cansleep(line) : -ENODEV;
	mutex_unlock(&zp->lock);
	return ret;
}

/*
 * Drives a line, and returns the chip's refusal where gpiolib passes it on:
 * its setter returns an error from 6.12.114 on, and nothing before, so the
 * return type tells which.
 */
static int zidiz_set_value(struct gpio_desc *line, int level)
{
	return __builtin_choose_expr(__same_type(gpiod_set_value_cansleep(line, level), int),
				     gpiod_set_value_cansleep(line, level),
				     ({ gpiod_set_value_cansleep(line, level); 0; }));
}

static int zidiz_drive(struct zidiz_pins *zp, u32 idx, int level)
{
	struct gpio_desc *line;
	int ret;

	ret = zidiz_lock_live(zp);
	if (ret)
		return ret;
	line = zidiz_live_line(zp, idx);
	ret = line ? zidiz_set_value(line, level) : -ENODEV;
	mutex_unlock(&zp->lock);
	return ret;
}

/**
 * zidiz_copy_levels() - copy one record per pin, with its live level, to user space
 * @zp: the pins
 * @n: how many records, for the pins from index 0 on; at most zp->npins
 * @size: the size of one record
 * @fill: fills the record at its index in an array of records, from the pin and its level
 * @out: where the records go
 *
 * The map request and the read deliver records of two kinds, read alike. Each
 * pin's line is read under the lock, taken anew for each pin, so that an
 * unbind waits for one line's read at most and a fatal signal is noticed
 * between two pins. No record is copied unless every line could be read.
 *
 * Return: 0, or a negative errno: ENODEV once the lines are gone, also for
 * n of 0.
 */
static int zidiz_copy_levels(struct zidiz_pins *zp, u32 n, size_t size,
			     void (*fill)(void *recs, u32 idx, const struct zidiz_pin *pin,
					  int level),
			     void __user *out)
{
	void *recs;
	int ret = 0;
	u32 i;

	if (!n)
		return zidiz_check_live(zp);
	recs = kvcalloc(n, size, GFP_KERNEL);
	if (!recs)
		return -ENOMEM;
	for (i = 0; i < n; i++) {
		int level = zidiz_level(zp, i);

		if (level < 0) {
			ret = level;
			goto out;
		}
		fill(recs, i, &zp->pins[i], level);
		cond_resched();
	}
	if (copy_to_user(out, recs, (size_t)n * size))
		ret = -EFAULT;
out:
	kvfree(recs);
	return ret;
}

static void zidiz_fill_cfg(void *recs, u32 idx, const struct zidiz_pin *pin, int level)
{
	struct tvk_io_pin_cfg *rec = (struct tvk_io_pin_cfg *)recs + idx;

	rec->idx = (u16)idx;
	rec->dir = zidiz_output(pin);
	rec->level = (u8)level;
	memcpy(rec->lbl, pin->label, sizeof(rec->lbl));
}

static void zidiz_fill_state(void *recs, u32 idx, const struct zidiz_pin *pin, int level)
{
	struct pin_state *rec = (struct pin_state *)recs + idx;

	rec->idx = (u16)idx;
	rec->level = (u16)level;
}

static int zidiz_open(struct inode *inode, struct file *file)
{
	/* misc_open holds the misc lock, so the device can't be deregistered meanwhile. */
	struct zidiz_pins *zp = container_of(file->private_data, struct zidiz_pins, misc);
	struct zidiz_file *zf;

	zf = kzalloc(sizeof(*zf), GFP_KERNEL);
	if (!zf)
		return -ENOMEM;
	kref_get(&zp->ref);
	zf->zp = zp;
	file->private_data = zf;
	return nonseekable_open(inode, file);
}

static int zidiz_release(struct inode *inode, struct file *file)
{
	struct zidiz_file *zf = file->private_data;

	kref_put(&zf->zp->ref, zidiz_free);
	kfree(zf);
	return 0;
}

static long zidiz_count(struct zidiz_file *zf)
{
	struct zidiz_pins *zp = zf->zp;
	int ret = zidiz_check_live(zp);

	if (ret)
		return ret;
	WRITE_ONCE(zf->last_count, zp->npins);
	return zp->npins;
}

/**
 * zidiz_ioctl() - answer the count and map requests
 * @file: the open file
 * @req: the request
 * @arg: for the map request, where its records go
 *
 * The map request delivers as many records as the count request last
 * returned on this file: the tool sizes its buffer from that count, not from
 * the count of today's pins.
 *
 * Return: the pin count for the count request, 0 for the map request, or a
 * negative errno: ENOTTY for any other request.
 */
static long zidiz_ioctl(struct file *file, unsigned int req, unsigned long arg)
{
	struct zidiz_file *zf = file->private_data;

	switch (req) {
	case IOC_GET_PIN_COUNT:
		return zidiz_count(zf);
	case IOC_GET_IO_MAP:
		return zidiz_copy_levels(zf->zp, READ_ONCE(zf->last_count),
					 sizeof(struct tvk_io_pin_cfg), zidiz_fill_cfg,
					 (void __user *)arg);
	default:
		return -ENOTTY;
	}
}

/**
 * zidiz_read() - read the pins' levels
 * @file: the open file
 * @buf: where the records go
 * @len: the buffer's size
 * @ppos: unused, as the device has no position
 *
 * Delivers one struct pin_state per pin, in index order, for as many
 * pins as whole records fit in the buffer.
 *
 * Return: the size of the records delivered, or a negative errno.
 */
static ssize_t zidiz_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct zidiz_file *zf = file->private_data;
	struct zidiz_pins *zp = zf->zp;
	u32 n = (u32)min_t(size_t, len / sizeof(struct pin_state), zp->npins);
	int ret;

	ret = zidiz_copy_levels(zp, n, sizeof(struct pin_state), zidiz_fill_state, buf);
	if (ret)
		return ret;
	return (ssize_t)(n * sizeof(struct pin_state));
}

/**
 * zidiz_write() - drive outputs
 * @file: the open file
 * @buf: struct pin_state records, each naming an output and its level
 * @len: the size of the records, at most one per pin
 * @ppos: unused, as the device has no position
 *
 * Every record is checked before any line is driven, so a write that is
 * refused drives nothing. The lines are then driven in the records' order.
 *
 * Return: len, or the size of the records already driven when a later line
 * could not be, or a negative errno if none was driven.
 */
static ssize_t zidiz_write(struct file *file, const char __user *buf, size_t len,
			   loff_t *ppos)
{
	struct zidiz_file *zf = file->private_data;
	struct zidiz_pins *zp = zf->zp;
	struct pin_state *recs;
	size_t n = len / sizeof(*recs);
	ssize_t ret = 0;
	size_t i;

	/* The tool writes whole records and names each pin once at the most. */
	if (!n || len % sizeof(*recs) || n > zp->npins)
		return -EINVAL;
	/* The records are copied in once, so that the ones checked are the ones driven. */
	recs = vmemdup_user(buf, n * sizeof(*recs));
	if (IS_ERR(recs))
		return PTR_ERR(recs);
	for (i = 0; i < n; i++) {
		if (recs[i].idx >= zp->npins || !zidiz_output(&zp->pins[recs[i].idx]) ||
		    recs[i].level > 1) {
			ret = -EINVAL;
			goto out;
		}
		cond_resched();
	}
	for (i = 0; i < n; i++) {
		ret = zidiz_drive(zp, recs[i].idx, recs[i].level);
		if (ret)
			break;
		cond_resched();
	}
	/*
	 * When a line fails after others were driven, the write returns the size
	 * of the records that were, as a short write does.
	 */
	if (i)
		ret = (ssize_t)(i * sizeof(*recs));
out:
	kvfree(recs);
	return ret;
}

static const struct file_operations zidiz_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_open,
	.release = zidiz_release,
	.read = zidiz_read,
	.write = zidiz_write,
	.unlocked_ioctl = zidiz_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	/* There is no llseek: after nonseekable_open, a seek, pread or pwrite fails with ESPIPE. */
};

/* While the node is read, the labels of the pins read so far, sorted by name. */
struct zidiz_labels {
	struct rb_root root;
	struct rb_node *nodes;	/* by index */
};

/*
 * Tells whether the tool would take the label for a pin's index, in which
 * case no one could name the pin by its label. The tool takes for an index
 * what strtol reads whole, in base 10, as a number of 0 or more: spaces (the
 * other white space is refused as control bytes), a sign, then digits to the
 * end, all of them zeros after a minus.
 */
static bool zidiz_reads_as_index(const char *label)
{
	const char *c = label;
	bool minus, nonzero = false;

	while (*c == ' ')
		c++;
	minus = *c == '-';
	if (*c == '+' || *c == '-')
		c++;
	if (!*c)
		return false;
	for (; *c; c++) {
		if (!isdigit(*c))
			return false;
		nonzero |= *c != '0';
	}
	return !minus || !nonzero;
}

/* Checks that the tool can name the pin by its label and print the label on one line. */
static int zidiz_check_label(struct device *dev, struct fwnode_handle *child,
			     const char *label)
{
	size_t len = strlen(label);
	size_t i;

	if (!len || len > ZIDIZ_LABEL_LEN)
		return dev_err_probe(dev, -EINVAL, "%pfwP: label of %zu bytes, not 1 to %d\n",
				     child, len, ZIDIZ_LABEL_LEN);
	for (i = 0; i < len; i++) {
		u8 byte = label[i];

		if (byte < 0x20 || byte == 0x7f)
			return dev_err_probe(dev, -EINVAL,
					     "%pfwP: label byte %zu is 0x%02x, a control byte\n",
					     child, i, byte);
	}
	if (zidiz_reads_as_index(label))
		return dev_err_probe(dev, -EINVAL, "%pfwP: label \"%s\" reads as an index\n",
				     child, label);
	return 0;
}

/* Adds the label of the pin at idx to the labels; returns false if another pin has it. */
static bool zidiz_add_label(struct zidiz_pins *zp, struct zidiz_labels *labels, u32 idx)
{
	struct rb_node **link = &labels->root.rb_node;
	const char *label = zp->pins[idx].label;
	struct rb_node *parent = NULL;

	while (*link) {
		int cmp;

		parent = *link;
		cmp = strcmp(label, zp->pins[parent - labels->nodes].label);
		if (!cmp)
			return false;
		link = cmp < 0 ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&labels->nodes[idx], parent, link);
	rb_insert_color(&labels->nodes[idx], &labels->root);
	return true;
}

static const char *const zidiz_dirs[] = {
	[ZIDIZ_INPUT] = "input",
	[ZIDIZ_OUTPUT_LOW] = "output-low",
	[ZIDIZ_OUTPUT_HIGH] = "output-high",
};

/* Reads and checks a pin's node. It takes no line, so a refusal leaves every line as it was. */
static int zidiz_read_pin(struct device *dev, struct zidiz_pins *zp,
			  struct zidiz_labels *labels, struct fwnode_handle *child)
{
	struct zidiz_pin *pin;
	const char *label;
	unsigned int i;
	int dir = -1;
	int ret;
	u32 idx;

	ret = fwnode_property_count_u32(child, "reg");
	if (ret < 0 || fwnode_property_read_u32(child, "reg", &idx))
		return dev_err_probe(dev, -EINVAL, "%pfwP: no reg\n", child);
	if (ret != 1)
		return dev_err_probe(dev, -EINVAL, "%pfwP: reg of %d cells, not 1\n", child, ret);
	if (idx >= zp->npins)
		return dev_err_probe(dev, -EINVAL, "%pfwP: reg %u, not below the %u pins\n",
				     child, idx, zp->npins);
	pin = &zp->pins[idx];
	if (pin->node_read)
		return dev_err_probe(dev, -EINVAL, "%pfwP: reg %u used twice\n", child, idx);
	pin->node_read = true;
	ret = fwnode_property_string_array_count(child, "label");
	if (ret < 0 || fwnode_property_read_string(child, "label", &label))
		return dev_err_probe(dev, -EINVAL, "%pfwP: no label\n", child);
	if (ret != 1)
		return dev_err_probe(dev, -EINVAL, "%pfwP: %d labels, not 1\n", child, ret);
	ret = zidiz_check_label(dev, child, label);
	if (ret)
		return ret;
	strscpy(pin->label, label, sizeof(pin->label));
	if (!zidiz_add_label(zp, labels, idx))
		return dev_err_probe(dev, -EINVAL, "%pfwP: label \"%s\" used twice\n",
				     child, label);
	for (i = 0; i < ARRAY_SIZE(zidiz_dirs); i++) {
		if (!fwnode_property_present(child, zidiz_dirs[i]))
			continue;
		if (dir >= 0)
			return dev_err_probe(dev, -EINVAL, "%pfwP: two directions\n", child);
		dir = (int)i;
	}
	if (dir < 0)
		return dev_err_probe(dev, -EINVAL, "%pfwP: no direction\n", child);
	/* gpiolib would take the line from the old name too, which the binding does not allow. */
	if (fwnode_property_present(child, "gpio"))
		return dev_err_probe(dev, -EINVAL, "%pfwP: a gpio property, not gpios\n", child);
	ret = of_count_phandle_with_args(to_of_node(child), "gpios", "#gpio-cells");
	if (ret == -ENOENT)
		return dev_err_probe(dev, -ENOENT, "%pfwP: no gpios\n", child);
	if (ret < 0)
		return dev_err_probe(dev, ret, "%pfwP: its lines can't be read\n", child);
	if (ret != 1)
		return dev_err_probe(dev, -EINVAL, "%pfwP: %d lines, not 1\n", child, ret);
	pin->dir = (u8)dir;
	return 0;
}

/* Reads every pin of the node before any line is taken. */
static int zidiz_read_pins(struct device *dev, struct zidiz_pins *zp)
{
	struct zidiz_labels labels = { .root = RB_ROOT };
	struct fwnode_handle *child;
	int ret = 0;

	labels.nodes = kvcalloc(zp->npins, sizeof(*labels.nodes), GFP_KERNEL);
	if (!labels.nodes)
		return -ENOMEM;
	/* There are n children, each with its own index below n, so every index gets its pin. */
	device_for_each_child_node(dev, child) {
		ret = zidiz_read_pin(dev, zp, &labels, child);
		if (ret) {
			fwnode_handle_put(child);
			break;
		}
		cond_resched();
	}
	kvfree(labels.nodes);
	return ret;
}

/* What a search of gpiolib's chips found. */
struct zidiz_chip_found {
	bool chip;		/* the line's chip */
	struct device *parent;	/* a reference to the device of the line's chip */
	u32 lines;		/* the most lines of a chip of the node */
};

/*
 * A search of gpiolib's chips, for the chip of a held line or for those of a
 * controller's node. gpiolib keeps each chip from going while the search
 * looks at it, which a chip found through its line alone is not.
 */
struct zidiz_chip_query {
	const struct gpio_desc *line;		/* the line, or NULL */
	const struct fwnode_handle *node;	/* else the node */
	struct zidiz_chip_found *found;
};

/* Looks at one chip, named by its node as gpiolib names it; 1 ends the search. */
static int zidiz_look_at_chip(struct gpio_chip *gc, const struct fwnode_handle *node,
			      const struct zidiz_chip_query *q)
{
	if (q->line) {
		if (gpiod_to_chip(q->line) != gc)
			return 0;
		q->found->chip = true;
		q->found->parent = get_device(gc->parent);
		return 1;
	}
	if (node == q->node)
		q->found->lines = max_t(u32, q->found->lines, gc->ngpio);
	return 0;
}

/*
 * gpiolib's search of its chips changed in 6.7, and Kbuild tells which one the
 * kernel has: before, gpiochip_find() held gpiolib's lock over the search, and
 * a chip's node was gc->of_node.
 */
#ifdef ZIDIZ_GPIO_DEVICE_FIND
static int zidiz_match_chip(struct gpio_chip *gc, const void *data)
{
	return zidiz_look_at_chip(gc, dev_fwnode(gpio_device_to_device(gc->gpiodev)), data);
}

static void zidiz_search_chips(const struct zidiz_chip_query *q)
{
	struct gpio_device *gdev = gpio_device_find(q, zidiz_match_chip);

	if (gdev)
		gpio_device_put(gdev);
}
#else
static int zidiz_match_chip(struct gpio_chip *gc, void *data)
{
	return zidiz_look_at_chip(gc, of_fwnode_handle(gc->of_node), data);
}

static void zidiz_search_chips(const struct zidiz_chip_query *q)
{
	gpiochip_find((void *)q, zidiz_match_chip);
}
#endif

/*
 * Tells why gpiolib deferred a pin's line. Either its chip is not there yet,
 * or the line is past the end of its chip's lines, which gpiolib defers
 * alike. Waiting does not mend the second, so the node is refused for it. The
 * chip's line count is the one its controller's node declares (ngpios), or
 * else that of the chip, if it is there.
 */
static int zidiz_why_deferred(struct device *dev, struct fwnode_handle *child)
{
	struct zidiz_chip_found found = { };
	struct fwnode_reference_args args;
	u32 lines;

	if (fwnode_property_get_reference_args(child, "gpios", "#gpio-cells", 0, 0, &args))
		return dev_err_probe(dev, -EPROBE_DEFER, "%pfwP: waits for its line\n", child);
	if (fwnode_property_read_u32(args.fwnode, "ngpios", &lines)) {
		struct zidiz_chip_query q = { .node = args.fwnode, .found = &found };

		zidiz_search_chips(&q);
		lines = found.lines;
	}
	fwnode_handle_put(args.fwnode);
	if (lines && args.nargs && args.args[0] >= lines)
		return dev_err_probe(dev, -EINVAL,
				     "%pfwP: line %llu is past the end of its bank's %u lines\n",
				     child, args.args[0], lines);
	return dev_err_probe(dev, -EPROBE_DEFER, "%pfwP: waits for its line's chip\n", child);
}

/*
 * Requests every pin's line as it is, so that no line is driven before all are
 * held. The lines are the device's, so gpiolib names the device when it logs
 * about one, and they are let go once the device unbinds or its probe fails.
 * A line found busy while a node is served, or was since seen was read, may be
 * that node's, so this node then waits for its turn.
 */
static int zidiz_take_lines(struct device *dev, struct zidiz_pins *zp, unsigned long seen)
{
	struct fwnode_handle *child;
	struct zidiz_pin *pin;
	int ret = 0;
	u32 idx;

	device_for_each_child_node(dev, child) {
		/* zidiz_read_pins() has read and checked reg, so this read does not fail. */
		fwnode_property_read_u32(child, "reg", &idx);
		pin = &zp->pins[idx];
		pin->line = devm_fwnode_gpiod_get_index(dev, child, NULL, 0, GPIOD_ASIS,
							pin->label);
		if (IS_ERR(pin->line)) {
			ret = PTR_ERR(pin->line);
			pin->line = NULL;
			if (ret == -EPROBE_DEFER)
				ret = zidiz_why_deferred(dev, child);
			else if (ret == -EBUSY && zidiz_wait_turn(dev, seen))
				ret = dev_err_probe(dev, ret,
						    "%pfwP: its line is busy while another node is served as /dev/zidiz0\n",
						    child);
			else
				ret = dev_err_probe(dev, ret, "%pfwP: its line can't be had\n",
						    child);
			fwnode_handle_put(child);
			return ret;
		}
		cond_resched();
	}
	return 0;
}

/*
 * Links the pins' device to the device of each line's chip, so that the
 * driver core unbinds the pins before the chip goes: a value call on a line
 * whose chip is being removed is not safe on every kernel. A chip that went
 * since its line was taken defers the node, which is tried again when a chip
 * comes.
 */
static int zidiz_link_chips(struct device *dev, struct zidiz_pins *zp)
{
	struct device_link *link;
	u32 i;

	for (i = 0; i < zp->npins; i++) {
		struct zidiz_chip_found found = { };
		struct zidiz_chip_query q = { .line = zp->pins[i].line, .found = &found };
		int ret = 0;

		zidiz_search_chips(&q);
		if (!found.chip)
			return dev_err_probe(dev, -EPROBE_DEFER,
					     "pin %u: its line's chip is gone\n", i);
		if (!found.parent)
			return dev_err_probe(dev, -ENODEV, "pin %u: its chip has no device\n", i);
		link = device_link_add(dev, found.parent, DL_FLAG_AUTOREMOVE_CONSUMER);
		/*
		 * In any other state, the chip's device is unbinding now, so its
		 * chip is going away, or it has no driver. Once the pins were
		 * bound, the driver core would take such a link for a broken one.
		 */
		if (!link)
			ret = dev_err_probe(dev, -EINVAL, "pin %u: no link to %s\n", i,
					    dev_name(found.parent));
		else if (READ_ONCE(link->status) != DL_STATE_CONSUMER_PROBE)
			ret = dev_err_probe(dev, -EPROBE_DEFER, "pin %u: %s is not bound\n",
					    i, dev_name(found.parent));
		put_device(found.parent);
		if (ret)
			return ret;
		cond_resched();
	}
	return 0;
}

/*
 * Gives a line the pin's direction, having noted what the line was: a line
 * whose chip can't tell its direction is taken for an input.
 */
static int zidiz_set_dir(struct zidiz_pin *pin)
{
	int ret;

	pin->was_output = gpiod_get_direction(pin->line) == GPIO_LINE_DIRECTION_OUT;
	pin->was_high = pin->was_output && gpiod_get_value_cansleep(pin->line) > 0;
	if (zidiz_output(pin))
		ret = gpiod_direction_output(pin->line, pin->dir == ZIDIZ_OUTPUT_HIGH);
	else
		ret = gpiod_direction_input(pin->line);
	pin->dir_set = !ret;
	return ret;
}

/* Sets each line that had its direction back as it was, an output at its level. */
static void zidiz_undo_dirs(struct device *dev, struct zidiz_pins *zp)
{
	struct zidiz_pin *pin;
	int ret;
	u32 i;

	for (i = 0; i < zp->npins; i++) {
		pin = &zp->pins[i];
		if (!pin->dir_set)
			continue;
		if (pin->was_output)
			ret = gpiod_direction_output(pin->line, pin->was_high);
		else
			ret = gpiod_direction_input(pin->line);
		if (ret)
			dev_err(dev, "pin %u: error %d: its line can't be set back as it was\n",
				i, ret);
		cond_resched();
	}
}

/*
 * Gives each line its direction, inputs first, so that a chip that refuses
 * an input's direction or its pull refuses it before any output is driven.
 * This runs only once every line is held. If a chip refuses a line, every
 * line set before it is set back as it was.
 */
static int zidiz_set_dirs(struct device *dev, struct zidiz_pins *zp)
{
	struct zidiz_pin *pin;
	int outputs, ret;
	u32 i;

	for (outputs = 0; outputs < 2; outputs++) {
		for (i = 0; i < zp->npins; i++) {
			pin = &zp->pins[i];
			if (zidiz_output(pin) != outputs)
				continue;
			ret = zidiz_set_dir(pin);
			if (ret) {
				zidiz_undo_dirs(dev, zp);
				return dev_err_probe(dev, ret, "pin %u: its line can't be set %s\n",
						     i, zidiz_dirs[pin->dir]);
			}
			cond_resched();
		}
	}
	return 0;
}

/* Undoes a bind, as the driver core releases the device's resources. */
static void zidiz_unbind(void *data)
{
	struct zidiz_pins *zp = data;

	misc_deregister(&zp->misc);
	/*
	 * The lock waits for a call that uses a line; every later call finds
	 * gone set, so none uses a line once the driver core lets them go.
	 */
	mutex_lock(&zp->lock);
	zp->gone = true;
	mutex_unlock(&zp->lock);
}

/**
 * zidiz_probe() - bind a zidiz,gpio-pins node and serve its pins as /dev/zidiz0
 * @pdev: the node's device
 *
 * Reads and checks every pin's node, requests every line, links the device to
 * each line's chip, then gives each line its direction and registers
 * /dev/zidiz0. If another node is bound, this one waits for it to unbind.
 *
 * What the probe holds is the device's managed resources, let go in the
 * reverse order when it fails or the device unbinds: /dev/zidiz0, then the
 * lines, the pins, and last the claim on /dev/zidiz0, so that a node that
 * waited for it finds the lines free.
 *
 * Return: 0, or a negative errno: EPROBE_DEFER while a line's chip is not
 * there, EBUSY while another node is bound.
 */
static int zidiz_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct zidiz_pins *zp;
	unsigned long seen;
	unsigned int n;
	int ret;

	n = device_get_child_node_count(dev);
	if (!n || n > ZIDIZ_MAX_PINS)
		return dev_err_probe(dev, -EINVAL, "%u pins, not 1 to %u\n", n, ZIDIZ_MAX_PINS);
	ret = devm_add_action_or_reset(dev, zidiz_give_up, dev);
	if (ret)
		return ret;
	zp = kzalloc(sizeof(*zp), GFP_KERNEL);
	if (!zp)
		return -ENOMEM;
	kref_init(&zp->ref);
	mutex_init(&zp->lock);
	ret = devm_add_action_or_reset(dev, zidiz_put_pins, zp);
	if (ret)
		return ret;
	zp->pins = kvcalloc(n, sizeof(*zp->pins), GFP_KERNEL);
	if (!zp->pins)
		return -ENOMEM;
	zp->npins = n;
	ret = zidiz_read_pins(dev, zp);
	if (ret)
		return ret;
	seen = zidiz_releases_seen();
	ret = zidiz_take_lines(dev, zp, seen);
	if (ret)
		return ret;
	ret = zidiz_claim(dev);
	if (ret)
		return dev_err_probe(dev, ret, "another node is served as /dev/zidiz0\n");
	ret = zidiz_link_chips(dev, zp);
	if (ret)
		return ret;
	ret = zidiz_set_dirs(dev, zp);
	if (ret)
		return ret;
	zp->misc.minor = MISC_DYNAMIC_MINOR;
	zp->misc.name = ZIDIZ_DEV_NAME;
	zp->misc.fops = &zidiz_fops;
	zp->misc.parent = dev;
	ret = misc_register(&zp->misc);
	if (ret)
		return ret;
	/*
	 * The teardown is a managed action rather than a remove callback, whose
	 * type is not the same on every kernel this driver builds for.
	 */
	ret = devm_add_action_or_reset(dev, zidiz_unbind, zp);
	if (ret)
		return ret;
	dev_info(dev, "%u pins on /dev/zidiz0\n", n);
	return 0;
}

static const struct of_device_id zidiz_of_match[] = {
	{ .compatible = "zidiz,gpio-pins" },
	{ }
};
MODULE_DEVICE_TABLE(of, zidiz_of_match);

static struct platform_driver zidiz_driver = {
	.probe = zidiz_probe,
	.driver = {
		.name = "zidiz",
		.of_match_table = zidiz_of_match,
	},
};

static int __init zidiz_init(void)
{
	return platform_driver_register(&zidiz_driver);
}
module_init(zidiz_init);

static void __exit zidiz_exit(void)
{
	struct zidiz_waiter *w, *next;

	/*
	 * Once zidiz_exiting is set, no attempt to bind a waiting node is
	 * scheduled, and cancel_delayed_work_sync() waits for one that is
	 * running.
	 */
	mutex_lock(&zidiz_bind_lock);
	zidiz_exiting = true;
	mutex_unlock(&zidiz_bind_lock);
	cancel_delayed_work_sync(&zidiz_bind_waiting_work);
	platform_driver_unregister(&zidiz_driver);
	list_for_each_entry_safe(w, next, &zidiz_waiting, node) {
		list_del(&w->node);
		put_device(w->dev);
		kfree(w);
	}
}
module_exit(zidiz_exit);

MODULE_DESCRIPTION("zidiz pins over GPIO lines, served as /dev/zidiz0");
MODULE_LICENSE("GPL");
