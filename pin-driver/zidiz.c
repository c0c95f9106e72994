// SPDX-License-Identifier: GPL-2.0
/*
 * zidiz pins over the kernel's GPIO lines.
 *
 * Serves /dev/zidiz0 for the zidiz tool from a device-tree node compatible
 * with "zidiz,gpio-pins": one child node per pin, with its index (reg), its
 * label, its line (gpios) and its direction. Every line is requested when
 * the driver binds, with the pin's label as its consumer name, and held until
 * it unbinds. Levels are logical: "high" is the line's active level.
 *
 * The device answers four calls, as the tool makes them:
 *   ioctl 0x6701      the pin count
 *   ioctl 0x80046702  the pin map: one record per pin, in index order, with
 *                     its live level; never more records than the count this
 *                     open file was last told
 *   read              one idx/level record per pin, as many as fit
 *   write             idx/level records; each must name an output, or
 *                     nothing is driven
 * Any other request fails with ENOTTY. Once the driver has unbound, every
 * call on an open file fails with ENODEV. A line's chip does not go away
 * under the driver: the pins' device is linked to each chip's device, and the
 * driver core unbinds the pins first, so a call whose chip is going or gone
 * fails with ENODEV too.
 *
 * A node is read and checked whole before any of its lines is taken, and the
 * lines are taken as they are before any is given its direction: a node that
 * is refused, or that waits for a chip, drives nothing. One node is served;
 * another valid one is bound once the served one unbinds.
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

struct zidiz_pin {
	struct gpio_desc *line;
	bool read;	/* its node has been read */
	bool output;
	u8 dir;		/* an index in zidiz_dirs */
	/* NUL-terminated: the consumer name gpiolib copies when the line is requested. */
	char label[ZIDIZ_LABEL_LEN + 1];
};

/*
 * The pins of the bound node. Open files keep it alive after the driver has
 * unbound; from then on, gone is set and the lines are no longer ours.
 */
struct zidiz_pins {
	struct kref ref;
	struct mutex lock;	/* gone, and every use of a line */
	bool gone;
	struct miscdevice misc;
	u32 npins;
	struct zidiz_pin *pins;	/* by index */
};

struct zidiz_file {
	struct zidiz_pins *zp;
	u32 told;	/* the count this file was last told, 0 before */
};

/* A node refused while another was served, tried again when that one unbinds. */
struct zidiz_waiter {
	struct list_head node;
	struct device *dev;
};

/*
 * One node is served: there is one /dev/zidiz0. The lock guards zidiz_served,
 * zidiz_waiting and zidiz_exiting.
 */
static DEFINE_MUTEX(zidiz_serve_lock);
static bool zidiz_served;
static LIST_HEAD(zidiz_waiting);
static bool zidiz_exiting;

static void zidiz_retry(struct work_struct *work);
static DECLARE_WORK(zidiz_retry_work, zidiz_retry);

/* Binds the nodes that waited, if one of them can be served now. */
static void zidiz_retry(struct work_struct *work)
{
	struct zidiz_waiter *w, *next;
	LIST_HEAD(waiting);

	mutex_lock(&zidiz_serve_lock);
	list_splice_init(&zidiz_waiting, &waiting);
	mutex_unlock(&zidiz_serve_lock);
	/* A node refused again files itself anew. */
	list_for_each_entry_safe(w, next, &waiting, node) {
		if (device_attach(w->dev) < 0)
			dev_warn(w->dev, "could not be bound once /dev/zidiz0 was free\n");
		list_del(&w->node);
		put_device(w->dev);
		kfree(w);
	}
}

/* Serves dev as /dev/zidiz0, or files it to be tried again once it is free. */
static int zidiz_serve(struct device *dev)
{
	struct zidiz_waiter *w;
	int ret = 0;

	mutex_lock(&zidiz_serve_lock);
	if (!zidiz_served) {
		zidiz_served = true;
		goto out;
	}
	ret = -EBUSY;
	list_for_each_entry(w, &zidiz_waiting, node) {
		if (w->dev == dev)
			goto out;
	}
	w = kzalloc(sizeof(*w), GFP_KERNEL);
	if (!w) {
		ret = -ENOMEM;
		goto out;
	}
	w->dev = get_device(dev);
	list_add_tail(&w->node, &zidiz_waiting);
out:
	mutex_unlock(&zidiz_serve_lock);
	return ret;
}

static void zidiz_unserve(void)
{
	mutex_lock(&zidiz_serve_lock);
	zidiz_served = false;
	if (!zidiz_exiting && !list_empty(&zidiz_waiting))
		schedule_work(&zidiz_retry_work);
	mutex_unlock(&zidiz_serve_lock);
}

static void zidiz_free(struct kref *ref)
{
	struct zidiz_pins *zp = container_of(ref, struct zidiz_pins, ref);

	kvfree(zp->pins);
	kfree(zp);
}

static void zidiz_put_lines(struct zidiz_pins *zp)
{
	u32 i;

	for (i = 0; i < zp->npins; i++) {
		if (zp->pins[i].line)
			gpiod_put(zp->pins[i].line);
		zp->pins[i].line = NULL;
	}
}

/* Takes the lock for one use of a line; fails if the lines are gone. */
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

/* Fails, as a call that would use a line fails, if the lines are gone. */
static int zidiz_check_live(struct zidiz_pins *zp)
{
	int ret = zidiz_lock_live(zp);

	if (!ret)
		mutex_unlock(&zp->lock);
	return ret;
}

/* A pin's logical level, 0 or 1, or a negative errno. */
static int zidiz_level(struct zidiz_pins *zp, u32 idx)
{
	struct gpio_desc *line;
	int ret;

	ret = zidiz_lock_live(zp);
	if (ret)
		return ret;
	line = zp->pins[idx].line;
	/* A chip removed under a held line leaves the descriptor without one. */
	ret = gpiod_to_chip(line) ? gpiod_get_value_cansleep(line) : -ENODEV;
	mutex_unlock(&zp->lock);
	return ret;
}

static int zidiz_drive(struct zidiz_pins *zp, u32 idx, int level)
{
	struct gpio_desc *line;
	int ret;

	ret = zidiz_lock_live(zp);
	if (ret)
		return ret;
	line = zp->pins[idx].line;
	if (gpiod_to_chip(line))
		gpiod_set_value_cansleep(line, level);
	else
		ret = -ENODEV;
	mutex_unlock(&zp->lock);
	return ret;
}

static int zidiz_open(struct inode *inode, struct file *file)
{
	/* misc_open holds the misc lock: the device can't be deregistered meanwhile. */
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
	WRITE_ONCE(zf->told, zp->npins);
	return zp->npins;
}

static long zidiz_map(struct zidiz_file *zf, void __user *out)
{
	struct zidiz_pins *zp = zf->zp;
	u32 n = READ_ONCE(zf->told);
	struct tvk_io_pin_cfg *recs;
	long ret = 0;
	u32 i;

	if (!n)
		return zidiz_check_live(zp);
	recs = kvcalloc(n, sizeof(*recs), GFP_KERNEL);
	if (!recs)
		return -ENOMEM;
	for (i = 0; i < n; i++) {
		int level = zidiz_level(zp, i);

		if (level < 0) {
			ret = level;
			goto out;
		}
		recs[i].idx = (u16)i;
		recs[i].dir = zp->pins[i].output;
		recs[i].level = (u8)level;
		memcpy(recs[i].lbl, zp->pins[i].label, sizeof(recs[i].lbl));
		cond_resched();
	}
	if (copy_to_user(out, recs, (size_t)n * sizeof(*recs)))
		ret = -EFAULT;
out:
	kvfree(recs);
	return ret;
}

static long zidiz_ioctl(struct file *file, unsigned int req, unsigned long arg)
{
	struct zidiz_file *zf = file->private_data;

	switch (req) {
	case IOC_GET_PIN_COUNT:
		return zidiz_count(zf);
	case IOC_GET_IO_MAP:
		return zidiz_map(zf, (void __user *)arg);
	default:
		return -ENOTTY;
	}
}

static ssize_t zidiz_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct zidiz_file *zf = file->private_data;
	struct zidiz_pins *zp = zf->zp;
	u32 n = (u32)min_t(size_t, len / sizeof(struct pin_state), zp->npins);
	struct pin_state *recs;
	ssize_t ret = 0;
	u32 i;

	if (!n)
		return zidiz_check_live(zp);
	recs = kvcalloc(n, sizeof(*recs), GFP_KERNEL);
	if (!recs)
		return -ENOMEM;
	for (i = 0; i < n; i++) {
		int level = zidiz_level(zp, i);

		if (level < 0) {
			ret = level;
			goto out;
		}
		recs[i].idx = (u16)i;
		recs[i].level = (u16)level;
		cond_resched();
	}
	if (copy_to_user(buf, recs, (size_t)n * sizeof(*recs)))
		ret = -EFAULT;
	else
		ret = (ssize_t)(n * sizeof(*recs));
out:
	kvfree(recs);
	return ret;
}

static ssize_t zidiz_write(struct file *file, const char __user *buf, size_t len,
			   loff_t *ppos)
{
	struct zidiz_file *zf = file->private_data;
	struct zidiz_pins *zp = zf->zp;
	struct pin_state *recs;
	size_t n = len / sizeof(*recs);
	ssize_t ret = 0;
	size_t i;

	/* Whole records, at most one per pin. */
	if (!n || len % sizeof(*recs) || n > zp->npins)
		return -EINVAL;
	/* Read once: what is checked is what is driven. */
	recs = vmemdup_user(buf, n * sizeof(*recs));
	if (IS_ERR(recs))
		return PTR_ERR(recs);
	/* Every record is checked before any line is driven: a refused write drives nothing. */
	for (i = 0; i < n; i++) {
		if (recs[i].idx >= zp->npins || !zp->pins[recs[i].idx].output ||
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
	/* Cut short after some lines were driven: the count of the records done. */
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
	/* No llseek: with nonseekable_open, a seek, pread or pwrite fails with ESPIPE. */
};

/* The labels of the pins read so far, by name, while the node is read. */
struct zidiz_labels {
	struct rb_root root;
	struct rb_node *nodes;	/* by index */
};

/*
 * Whether the tool takes the label for a pin's index: what strtol reads
 * whole, in base 10, as a number of 0 or more. That is spaces (the other
 * white space is refused as control bytes), a sign, then digits to the end,
 * all of them zeros after a minus.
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

/* A label the tool can name its pin by, and print on one line. */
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

/* Files the label of the pin at idx; false if another pin has it. */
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

static const char *const zidiz_dirs[] = { "input", "output-low", "output-high" };

/* Reads and checks a pin's node; takes nothing. */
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
	if (pin->read)
		return dev_err_probe(dev, -EINVAL, "%pfwP: reg %u used twice\n", child, idx);
	pin->read = true;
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
	pin->output = dir > 0;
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
	/* n children, each index below n and used once: every index has its pin. */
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

/*
 * Why gpiolib deferred a pin's line: its chip is not there yet, or the line
 * is past the end of the lines its controller's node declares (ngpios), which
 * waiting will not mend. gpiolib defers both alike.
 */
static int zidiz_deferred(struct device *dev, struct fwnode_handle *child)
{
	struct fwnode_reference_args args;
	u32 lines;
	int ret;

	if (fwnode_property_get_reference_args(child, "gpios", "#gpio-cells", 0, 0, &args))
		return dev_err_probe(dev, -EPROBE_DEFER, "%pfwP: waits for its line\n", child);
	ret = fwnode_property_read_u32(args.fwnode, "ngpios", &lines);
	fwnode_handle_put(args.fwnode);
	if (!ret && args.nargs && args.args[0] >= lines)
		return dev_err_probe(dev, -EINVAL,
				     "%pfwP: line %llu is past the end of its bank's %u lines\n",
				     child, args.args[0], lines);
	return dev_err_probe(dev, -EPROBE_DEFER, "%pfwP: waits for its line's chip\n", child);
}

/* Takes every pin's line as it is, driving none. */
static int zidiz_take_lines(struct device *dev, struct zidiz_pins *zp)
{
	struct fwnode_handle *child;
	struct zidiz_pin *pin;
	int ret = 0;
	u32 idx;

	device_for_each_child_node(dev, child) {
		/* Read and checked already. */
		fwnode_property_read_u32(child, "reg", &idx);
		pin = &zp->pins[idx];
		pin->line = fwnode_gpiod_get_index(child, NULL, 0, GPIOD_ASIS, pin->label);
		if (IS_ERR(pin->line)) {
			ret = PTR_ERR(pin->line);
			pin->line = NULL;
			if (ret == -EPROBE_DEFER)
				ret = zidiz_deferred(dev, child);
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
 * whose chip is being removed is not safe on every kernel.
 */
static int zidiz_link_chips(struct device *dev, struct zidiz_pins *zp)
{
	struct device_link *link;
	struct gpio_chip *gc;
	u32 i;

	for (i = 0; i < zp->npins; i++) {
		gc = gpiod_to_chip(zp->pins[i].line);
		if (!gc || !gc->parent)
			return dev_err_probe(dev, -ENODEV, "pin %u: its chip has no device\n", i);
		link = device_link_add(dev, gc->parent, DL_FLAG_AUTOREMOVE_CONSUMER);
		if (!link)
			return dev_err_probe(dev, -EINVAL, "pin %u: no link to %s\n", i,
					     dev_name(gc->parent));
		/*
		 * Any other state is a chip device unbinding now, whose chip is
		 * going away, or one with no driver; the driver core would take
		 * the link for a broken one once the pins are bound.
		 */
		if (READ_ONCE(link->status) != DL_STATE_CONSUMER_PROBE)
			return dev_err_probe(dev, -EPROBE_DEFER, "pin %u: %s is not bound\n",
					     i, dev_name(gc->parent));
		cond_resched();
	}
	return 0;
}

/* Gives each line its direction, once every line is had. */
static int zidiz_set_dirs(struct device *dev, struct zidiz_pins *zp)
{
	struct zidiz_pin *pin;
	int ret;
	u32 i;

	for (i = 0; i < zp->npins; i++) {
		pin = &zp->pins[i];
		if (pin->output)
			ret = gpiod_direction_output(pin->line, pin->dir == 2);
		else
			ret = gpiod_direction_input(pin->line);
		if (ret)
			return dev_err_probe(dev, ret, "pin %u: its line can't be set %s\n", i,
					     zidiz_dirs[pin->dir]);
		cond_resched();
	}
	return 0;
}

/* Undoes a bind, as the driver core releases the device's resources. */
static void zidiz_unbind(void *data)
{
	struct zidiz_pins *zp = data;

	misc_deregister(&zp->misc);
	/* Waits for a call using a line; every later call finds the lines gone. */
	mutex_lock(&zp->lock);
	zp->gone = true;
	zidiz_put_lines(zp);
	mutex_unlock(&zp->lock);
	kref_put(&zp->ref, zidiz_free);
	zidiz_unserve();
}

static int zidiz_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct zidiz_pins *zp;
	unsigned int n;
	int ret;

	n = device_get_child_node_count(dev);
	if (!n || n > ZIDIZ_MAX_PINS)
		return dev_err_probe(dev, -EINVAL, "%u pins, not 1 to %u\n", n, ZIDIZ_MAX_PINS);
	zp = kzalloc(sizeof(*zp), GFP_KERNEL);
	if (!zp)
		return -ENOMEM;
	kref_init(&zp->ref);
	mutex_init(&zp->lock);
	zp->pins = kvcalloc(n, sizeof(*zp->pins), GFP_KERNEL);
	if (!zp->pins) {
		ret = -ENOMEM;
		goto free;
	}
	zp->npins = n;
	/* A node refused, or waiting for a chip, drives no line. */
	ret = zidiz_read_pins(dev, zp);
	if (ret)
		goto free;
	ret = zidiz_take_lines(dev, zp);
	if (ret)
		goto put_lines;
	ret = zidiz_serve(dev);
	if (ret) {
		dev_err_probe(dev, ret, "another node is served as /dev/zidiz0\n");
		goto put_lines;
	}
	ret = zidiz_link_chips(dev, zp);
	if (ret)
		goto unserve;
	ret = zidiz_set_dirs(dev, zp);
	if (ret)
		goto unserve;
	zp->misc.minor = MISC_DYNAMIC_MINOR;
	zp->misc.name = ZIDIZ_DEV_NAME;
	zp->misc.fops = &zidiz_fops;
	zp->misc.parent = dev;
	ret = misc_register(&zp->misc);
	if (ret)
		goto unserve;
	/*
	 * The teardown is a managed action rather than a remove callback, whose
	 * type is not the same on every kernel this driver builds for.
	 */
	ret = devm_add_action_or_reset(dev, zidiz_unbind, zp);
	if (ret)
		return ret;
	dev_info(dev, "%u pins on /dev/zidiz0\n", n);
	return 0;

unserve:
	zidiz_unserve();
put_lines:
	zidiz_put_lines(zp);
free:
	kref_put(&zp->ref, zidiz_free);
	return ret;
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

	/* No retry is started once this is set, and none runs past the wait. */
	mutex_lock(&zidiz_serve_lock);
	zidiz_exiting = true;
	mutex_unlock(&zidiz_serve_lock);
	cancel_work_sync(&zidiz_retry_work);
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
