// SPDX-License-Identifier: GPL-2.0
/*
 * A module that compiles cleanly but calls a function no kernel exports:
 * only modpost, linking it against the kernel's symbols, can refuse it.
 */
#include <linux/module.h>

int probe_no_kernel_has_this(void);

static int __init probe_init(void)
{
	return probe_no_kernel_has_this();
}
module_init(probe_init);

MODULE_DESCRIPTION("A build that modpost must refuse");
MODULE_LICENSE("GPL");
