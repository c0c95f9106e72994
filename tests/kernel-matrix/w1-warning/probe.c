// SPDX-License-Identifier: GPL-2.0
/*
 * A module whose only fault is one only W=1 reports on every kernel: a
 * function with external linkage and no prototype before it.
 */
#include <linux/module.h>

int probe_unprototyped(int a)
{
	return a;
}

static int __init probe_init(void)
{
	return 0;
}
module_init(probe_init);

MODULE_DESCRIPTION("A build that W=1 must refuse");
MODULE_LICENSE("GPL");
