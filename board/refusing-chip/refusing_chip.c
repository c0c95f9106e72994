// SPDX-License-Identifier: GPL-2.0
/*
 * A GPIO chip that refuses, for the emulated board's checks of the pin
 * driver: never shipped, built for the board's kernel alone.
 *
 * Each "zidiz-test,refusing-chip" node is one chip of ngpios lines (8 if it
 * names none), which keeps each line's direction and output level as a
 * register would. An input reads high, as a line pulled up, so that an
 * open-drain output that gpiolib emulates reads its high level. Four masks,
 * one bit a line, say which lines refuse what, with EIO:
 *
 *   refuse-input    a direction of input
 *   refuse-output   a direction of output, which an emulated open-drain
 *                   line also takes to be driven low
 *   refuse-bias     any pull, or none
 *   refuse-value    a level set on an output
 *
 * The node gives their first values, and debugfs holds them as files of
 * the same names under refusing-chip/DEVICE/, to be changed at any time.
 *
 * A chip whose node has removes = <&other> removes the other chip, once while
 * the module is loaded, when gpiolib sets the persistence of one of the lines
 * of its removes-on mask, which it does as a line is requested: between the
 * request of that line and the consumer's next call, the other chip is gone.
 * The other one's device stays bound, with no chip, until it is unbound and
 * bound again.
 */
#include <linux/atomic.h>
#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/gpio/driver.h>
#include <linux/list.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/pinctrl/pinconf-generic.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/workqueue.h>

struct refusing_chip {
	struct gpio_chip gc;
	struct device *dev;
	struct list_head node;		/* on refusing_chips */
	bool present;			/* gc is registered */
	u32 refuse_input;
	u32 refuse_output;
	u32 refuse_bias;
	u32 refuse_value;
	unsigned long out;		/* the lines set output */
	unsigned long high;		/* the lines' levels */
	struct fwnode_handle *removes;	/* the node of the chip to remove, or NULL */
	u32 removes_on;
	struct work_struct remove_work;
	struct completion remove_done;
	struct dentry *debugfs;
};

/* Guards refusing_chips and each chip's present. */
static DEFINE_MUTEX(refusing_lock);
static LIST_HEAD(refusing_chips);
static struct dentry *refusing_debugfs;
static atomic_t refusing_removed = ATOMIC_INIT(0);	/* a chip was removed */

/* A mask may be written through debugfs at any time. */
static int refusing_refuses(const u32 *mask, unsigned int offset)
{
	return READ_ONCE(*mask) & BIT(offset) ? -EIO : 0;
}

static int refusing_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	struct refusing_chip *rc = gpiochip_get_data(gc);

	return test_bit(offset, &rc->out) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int refusing_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	struct refusing_chip *rc = gpiochip_get_data(gc);
	int ret = refusing_refuses(&rc->refuse_input, offset);

	if (!ret)
		clear_bit(offset, &rc->out);
	return ret;
}

static int refusing_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct refusing_chip *rc = gpiochip_get_data(gc);
	int ret = refusing_refuses(&rc->refuse_output, offset);

	if (ret)
		return ret;
	assign_bit(offset, &rc->high, value);
	set_bit(offset, &rc->out);
	return 0;
}

static int refusing_get(struct gpio_chip *gc, unsigned int offset)
{
	struct refusing_chip *rc = gpiochip_get_data(gc);

	return !test_bit(offset, &rc->out) || test_bit(offset, &rc->high);
}

/* The board's kernel, 6.12.114 on, takes a setter's error through set_rv. */
static int refusing_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct refusing_chip *rc = gpiochip_get_data(gc);
	int ret = refusing_refuses(&rc->refuse_value, offset);

	if (!ret)
		assign_bit(offset, &rc->high, value);
	return ret;
}

static void refusing_remove_other(struct work_struct *work)
{
	struct refusing_chip *rc = container_of(work, struct refusing_chip, remove_work);
	struct refusing_chip *other;

	mutex_lock(&refusing_lock);
	list_for_each_entry(other, &refusing_chips, node) {
		if (dev_fwnode(other->dev) == rc->removes && other->present) {
			gpiochip_remove(&other->gc);
			other->present = false;
			dev_info(rc->dev, "removed the chip of %s\n", dev_name(other->dev));
		}
	}
	mutex_unlock(&refusing_lock);
	complete(&rc->remove_done);
}

/*
 * gpiolib holds this chip's own protection over the call, and the removal
 * waits for every holder of the other chip's, so the removal runs in a work
 * of its own, waited for here.
 */
static void refusing_maybe_remove(struct refusing_chip *rc, unsigned int offset)
{
	if (!rc->removes || !(BIT(offset) & rc->removes_on) ||
	    atomic_xchg(&refusing_removed, 1))
		return;
	reinit_completion(&rc->remove_done);
	schedule_work(&rc->remove_work);
	wait_for_completion(&rc->remove_done);
}

static int refusing_set_config(struct gpio_chip *gc, unsigned int offset,
			       unsigned long config)
{
	struct refusing_chip *rc = gpiochip_get_data(gc);

	switch (pinconf_to_config_param(config)) {
	case PIN_CONFIG_BIAS_DISABLE:
	case PIN_CONFIG_BIAS_PULL_UP:
	case PIN_CONFIG_BIAS_PULL_DOWN:
		return refusing_refuses(&rc->refuse_bias, offset);
	case PIN_CONFIG_PERSIST_STATE:
		refusing_maybe_remove(rc, offset);
		return -ENOTSUPP;
	default:
		/* Open drain and open source are left to gpiolib to emulate. */
		return -ENOTSUPP;
	}
}

static int refusing_add_chip(struct refusing_chip *rc, u32 lines)
{
	struct gpio_chip *gc = &rc->gc;

	gc->label = dev_name(rc->dev);
	gc->parent = rc->dev;
	gc->owner = THIS_MODULE;
	gc->base = -1;
	gc->ngpio = (u16)lines;
	gc->can_sleep = true;
	gc->get_direction = refusing_get_direction;
	gc->direction_input = refusing_direction_input;
	gc->direction_output = refusing_direction_output;
	gc->get = refusing_get;
	gc->set_rv = refusing_set;
	gc->set_config = refusing_set_config;
	return gpiochip_add_data(gc, rc);
}

static void refusing_read_mask(struct refusing_chip *rc, const char *name, u32 *mask)
{
	device_property_read_u32(rc->dev, name, mask);
	debugfs_create_x32(name, 0600, rc->debugfs, mask);
}

static int refusing_probe(struct platform_device *pdev)
{
	struct fwnode_reference_args args;
	struct refusing_chip *rc;
	u32 lines = 8;
	int ret;

	rc = devm_kzalloc(&pdev->dev, sizeof(*rc), GFP_KERNEL);
	if (!rc)
		return -ENOMEM;
	rc->dev = &pdev->dev;
	INIT_WORK(&rc->remove_work, refusing_remove_other);
	init_completion(&rc->remove_done);
	device_property_read_u32(rc->dev, "ngpios", &lines);
	if (!lines || lines > BITS_PER_LONG)
		return dev_err_probe(rc->dev, -EINVAL, "%u lines, not 1 to %u\n", lines,
				     BITS_PER_LONG);
	if (!fwnode_property_get_reference_args(dev_fwnode(rc->dev), "removes", NULL, 0, 0,
						&args)) {
		rc->removes = args.fwnode;
		device_property_read_u32(rc->dev, "removes-on", &rc->removes_on);
	}
	rc->debugfs = debugfs_create_dir(dev_name(rc->dev), refusing_debugfs);
	refusing_read_mask(rc, "refuse-input", &rc->refuse_input);
	refusing_read_mask(rc, "refuse-output", &rc->refuse_output);
	refusing_read_mask(rc, "refuse-bias", &rc->refuse_bias);
	refusing_read_mask(rc, "refuse-value", &rc->refuse_value);
	mutex_lock(&refusing_lock);
	ret = refusing_add_chip(rc, lines);
	if (!ret) {
		rc->present = true;
		list_add(&rc->node, &refusing_chips);
	}
	mutex_unlock(&refusing_lock);
	if (ret) {
		debugfs_remove_recursive(rc->debugfs);
		fwnode_handle_put(rc->removes);
		return ret;
	}
	platform_set_drvdata(pdev, rc);
	return 0;
}

static void refusing_teardown(struct refusing_chip *rc)
{
	cancel_work_sync(&rc->remove_work);
	mutex_lock(&refusing_lock);
	if (rc->present)
		gpiochip_remove(&rc->gc);
	list_del(&rc->node);
	mutex_unlock(&refusing_lock);
	debugfs_remove_recursive(rc->debugfs);
	fwnode_handle_put(rc->removes);
}

/* The board's kernel's remove callback returns nothing. */
static void refusing_remove(struct platform_device *pdev)
{
	refusing_teardown(platform_get_drvdata(pdev));
}

static const struct of_device_id refusing_of_match[] = {
	{ .compatible = "zidiz-test,refusing-chip" },
	{ }
};
MODULE_DEVICE_TABLE(of, refusing_of_match);

static struct platform_driver refusing_driver = {
	.probe = refusing_probe,
	.remove = refusing_remove,
	.driver = {
		.name = "refusing-chip",
		.of_match_table = refusing_of_match,
	},
};

static int __init refusing_init(void)
{
	int ret;

	refusing_debugfs = debugfs_create_dir("refusing-chip", NULL);
	ret = platform_driver_register(&refusing_driver);
	if (ret)
		debugfs_remove_recursive(refusing_debugfs);
	return ret;
}
module_init(refusing_init);

static void __exit refusing_exit(void)
{
	platform_driver_unregister(&refusing_driver);
	debugfs_remove_recursive(refusing_debugfs);
}
module_exit(refusing_exit);

MODULE_DESCRIPTION("A GPIO chip that refuses on demand, for the emulated board's checks");
MODULE_LICENSE("GPL");
