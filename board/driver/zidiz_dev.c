// SPDX-License-Identifier: GPL-2.0
/*
 * zidiz pin driver for the emulated board.
 *
 * Serves /dev/zidiz0 (a misc device) with the pin count request, the pin map
 * request, the value read and the value write. The pins are not real: they
 * come from a board description written to debugfs, which can also make the
 * device misbehave on purpose, and every call that reaches the device is
 * recorded in a call log:
 *
 *   /sys/kernel/debug/zidiz/board  write a board description to load it
 *   /sys/kernel/debug/zidiz/log    read the call log; any write clears it
 *
 * A description is checked line by line as it arrives; a bad line fails the
 * write (EINVAL), and a directive that only a user-space stand-in can carry
 * out fails it with EOPNOTSUPP. It takes effect when the file is closed; a
 * rejected one leaves a board without pins.
 * Pin levels set through the device stay until the next board is loaded.
 */
#include <linux/debugfs.h>
#include <linux/errno.h>
#include <linux/fdtable.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "board_format.h"

#define ZIDIZ_REQ_PIN_COUNT 0x6701U
#define ZIDIZ_REQ_IO_MAP 0x80046702U

#define ZIDIZ_MAX_LOG (8U << 20)
#define ZIDIZ_LOG_RECORDS 16
#define ZIDIZ_CHUNK 4096

static_assert(sizeof(struct zidiz_pin_cfg) == 20);

struct zidiz_pin_state {
	u16 idx;
	u16 level;
} __packed;

static_assert(sizeof(struct zidiz_pin_state) == 4);

/* One mutex covers the live board, the call log and every device call. */
static DEFINE_MUTEX(zidiz_lock);
static struct zidiz_board zidiz_live = { .count = 0, .read_bytes = -1 };

static char *zidiz_log;
static size_t zidiz_log_len;
static size_t zidiz_log_cap;
static bool zidiz_log_full;

static struct dentry *zidiz_dir;

/* What this open file has been found on: bit N for descriptor N of 0-2. */
struct zidiz_open {
	unsigned int std_fds_reported;
};

static void zidiz_board_free(struct zidiz_board *b)
{
	kvfree(b->pins);
	memset(b, 0, sizeof(*b));
}

static void zidiz_log_append(const char *text, size_t len)
{
	static const char full[] = "!log full\n";

	if (zidiz_log_full)
		return;
	if (zidiz_log_len + len + sizeof(full) > ZIDIZ_MAX_LOG) {
		zidiz_log_full = true;
		text = full;
		len = sizeof(full) - 1;
	}
	if (zidiz_log_len + len > zidiz_log_cap) {
		size_t cap = max_t(size_t, zidiz_log_cap * 2, 4096);
		char *grown;

		while (cap < zidiz_log_len + len)
			cap *= 2;
		grown = kvmalloc(cap, GFP_KERNEL);
		if (!grown) {
			zidiz_log_full = true;
			return;
		}
		if (zidiz_log_len)
			memcpy(grown, zidiz_log, zidiz_log_len);
		kvfree(zidiz_log);
		zidiz_log = grown;
		zidiz_log_cap = cap;
	}
	memcpy(zidiz_log + zidiz_log_len, text, len);
	zidiz_log_len += len;
}

static __printf(1, 2) void zidiz_log_line(const char *fmt, ...)
{
	char line[ZIDIZ_LOG_RECORDS * 16 + 64];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vscnprintf(line, sizeof(line) - 1, fmt, ap);
	va_end(ap);
	line[n++] = '\n';
	zidiz_log_append(line, (size_t)n);
}

static void zidiz_log_clear(void)
{
	kvfree(zidiz_log);
	zidiz_log = NULL;
	zidiz_log_len = 0;
	zidiz_log_cap = 0;
	zidiz_log_full = false;
}

/* ---- the device ---- */

/*
 * The device on standard input, output or error of the calling process, opened
 * there or copied there, is the tool's mistake; each is reported once.
 */
static void zidiz_check_std_fds(struct file *file)
{
	struct zidiz_open *o = file->private_data;
	unsigned int fd;
	bool found[3];

	rcu_read_lock();
	for (fd = 0; fd <= 2; fd++)
		found[fd] = files_lookup_fd_rcu(current->files, fd) == file;
	rcu_read_unlock();
	for (fd = 0; fd <= 2; fd++) {
		if (found[fd] && !(o->std_fds_reported & (1U << fd))) {
			o->std_fds_reported |= 1U << fd;
			zidiz_log_line("!device on fd %u", fd);
		}
	}
}

static s64 zidiz_count(const struct zidiz_board *b)
{
	return b->count >= 0 ? b->count : b->npins;
}

/* How the board says CALL ends, as the call's result: false when it does not say. */
static bool zidiz_outcome(const struct zidiz_board *b, enum zidiz_call call, long *ret)
{
	const struct zidiz_outcome *o = &b->result[call];

	if (!o->set)
		return false;
	/* A board the driver took fails a call only with -1 and an errno. */
	*ret = o->value < 0 ? -o->err : o->value;
	return true;
}

static int zidiz_open(struct inode *inode, struct file *file)
{
	/* The C library adds O_LARGEFILE; the log shows the flags as the tool gave them. */
	const unsigned int shown = O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | __O_SYNC |
				   FASYNC | O_DIRECT | O_DIRECTORY | O_NOFOLLOW | O_NOATIME |
				   O_PATH;
	struct zidiz_open *o;
	long failed;
	int ret = 0;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_log_line("open 0x%x", file->f_flags & shown);
	if (zidiz_outcome(&zidiz_live, CALL_OPEN, &failed)) {
		ret = (int)failed;
	} else {
		o = kzalloc(sizeof(*o), GFP_KERNEL);
		if (!o)
			ret = -ENOMEM;
		else
			file->private_data = o;
	}
	mutex_unlock(&zidiz_lock);
	if (ret)
		return ret;
	return nonseekable_open(inode, file);
}

static int zidiz_release(struct inode *inode, struct file *file)
{
	mutex_lock(&zidiz_lock);
	zidiz_log_line("close");
	mutex_unlock(&zidiz_lock);
	kfree(file->private_data);
	return 0;
}

static long zidiz_map(const struct zidiz_board *b, void __user *out)
{
	s64 count = zidiz_count(b);
	u32 shown = (u32)min_t(s64, count, b->npins);
	s64 rest = count - shown;

	if (shown && copy_to_user(out, b->pins, (size_t)shown * sizeof(*b->pins)))
		return -EFAULT;
	out = (char __user *)out + (size_t)shown * sizeof(*b->pins);
	/* Positions past the pins are zero records; the count may be far beyond any array. */
	while (rest > 0) {
		size_t n = (size_t)min_t(s64, rest, ZIDIZ_CHUNK);

		if (clear_user(out, n * sizeof(struct zidiz_pin_cfg)))
			return -EFAULT;
		out = (char __user *)out + n * sizeof(struct zidiz_pin_cfg);
		rest -= (s64)n;
		cond_resched();
	}
	return 0;
}

static long zidiz_ioctl(struct file *file, unsigned int req, unsigned long arg)
{
	const struct zidiz_board *b = &zidiz_live;
	long ret, err;
	bool set;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_check_std_fds(file);
	zidiz_log_line("ioctl 0x%x", req);
	switch (req) {
	case ZIDIZ_REQ_PIN_COUNT:
		if (!zidiz_outcome(b, CALL_COUNT, &ret))
			ret = (long)zidiz_count(b);
		break;
	case ZIDIZ_REQ_IO_MAP:
		/* A failed request fills nothing; a value returned comes after the work. */
		set = zidiz_outcome(b, CALL_MAP, &ret);
		if (set && ret < 0)
			break;
		err = b->map_fill_none ? 0 : zidiz_map(b, (void __user *)arg);
		if (err || !set)
			ret = err;
		break;
	default:
		ret = -ENOTTY;
		break;
	}
	mutex_unlock(&zidiz_lock);
	return ret;
}

static u16 zidiz_level_read_at(const struct zidiz_board *b, s64 pos)
{
	u16 level = pos < b->npins ? b->pins[pos].level : 0;
	u32 i;

	for (i = 0; i < b->nread_levels; i++)
		if (b->read_levels[i].pos == pos)
			level = b->read_levels[i].level;
	return level;
}

static ssize_t zidiz_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	const struct zidiz_board *b = &zidiz_live;
	u8 *chunk = NULL;
	s64 count, n;
	ssize_t ret;
	size_t off;
	long value;
	bool set;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_check_std_fds(file);
	zidiz_log_line("read %zu", len);
	set = zidiz_outcome(b, CALL_READ, &value);
	if (set && value < 0) {
		ret = value;
		goto out;
	}
	count = zidiz_count(b);
	n = min_t(s64, (s64)len, count * (s64)sizeof(struct zidiz_pin_state));
	if (b->read_bytes >= 0)
		n = min_t(s64, n, b->read_bytes);
	chunk = kmalloc(ZIDIZ_CHUNK, GFP_KERNEL);
	if (!chunk) {
		ret = -ENOMEM;
		goto out;
	}
	/* Record k describes map position k, or count-1-k read backwards. */
	for (off = 0; off < (size_t)n;) {
		size_t fill = min_t(size_t, (size_t)n - off, ZIDIZ_CHUNK);
		size_t i;

		for (i = 0; i < fill; i += sizeof(struct zidiz_pin_state)) {
			s64 rec = (s64)((off + i) / sizeof(struct zidiz_pin_state));
			s64 pos = b->read_reverse ? count - 1 - rec : rec;
			struct zidiz_pin_state st = {
				.idx = pos < b->npins ? b->pins[pos].idx : 0,
				.level = zidiz_level_read_at(b, pos),
			};

			memcpy(chunk + i, &st, min_t(size_t, fill - i, sizeof(st)));
		}
		if (copy_to_user(buf + off, chunk, fill)) {
			ret = -EFAULT;
			goto out;
		}
		off += fill;
		cond_resched();
	}
	ret = set ? value : (ssize_t)n;
out:
	mutex_unlock(&zidiz_lock);
	kfree(chunk);
	return ret;
}

static void zidiz_set_level(struct zidiz_board *b, const struct zidiz_pin_state *st)
{
	u32 i;

	for (i = 0; i < b->npins; i++)
		if (b->pins[i].idx == st->idx)
			b->pins[i].level = (u8)st->level;
}

static ssize_t zidiz_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct zidiz_board *b = &zidiz_live;
	char recs[ZIDIZ_LOG_RECORDS * 16] = "";
	struct zidiz_pin_state *chunk = NULL;
	size_t used = 0, off;
	ssize_t ret;
	long value;
	bool set;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_check_std_fds(file);
	chunk = kmalloc(ZIDIZ_CHUNK, GFP_KERNEL);
	if (!chunk) {
		zidiz_log_line("write %zu", len);
		ret = -ENOMEM;
		goto out;
	}
	/* The log shows the first records as they arrived, before anything can fail. */
	{
		size_t shown = min_t(size_t, len / sizeof(*chunk), ZIDIZ_LOG_RECORDS);
		size_t i;

		if (copy_from_user(chunk, buf, shown * sizeof(*chunk))) {
			zidiz_log_line("write %zu !unreadable buffer", len);
			ret = -EFAULT;
			goto out;
		}
		for (i = 0; i < shown; i++)
			used += scnprintf(recs + used, sizeof(recs) - used, " {%u,%u}",
					  chunk[i].idx, chunk[i].level);
	}
	zidiz_log_line("write %zu%s", len, recs);
	/* A write that fails changes no level. */
	set = zidiz_outcome(b, CALL_WRITE, &value);
	if (set && value < 0) {
		ret = value;
		goto out;
	}
	for (off = 0; off + sizeof(*chunk) <= len;) {
		size_t n = min_t(size_t, (len - off) / sizeof(*chunk),
				 ZIDIZ_CHUNK / sizeof(*chunk));
		size_t i;

		if (copy_from_user(chunk, buf + off, n * sizeof(*chunk))) {
			ret = -EFAULT;
			goto out;
		}
		for (i = 0; i < n; i++)
			zidiz_set_level(b, &chunk[i]);
		off += n * sizeof(*chunk);
		/* Records times pins can take hours under the lock: a killed writer stops. */
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			goto out;
		}
		cond_resched();
	}
	ret = set ? value : (ssize_t)len;
out:
	mutex_unlock(&zidiz_lock);
	kfree(chunk);
	return ret;
}

static const struct file_operations zidiz_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_open,
	.release = zidiz_release,
	.unlocked_ioctl = zidiz_ioctl,
	.read = zidiz_read,
	.write = zidiz_write,
	.llseek = no_llseek,
};

static struct miscdevice zidiz_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "zidiz0",
	.fops = &zidiz_fops,
};

/* ---- the board description ---- */

struct zidiz_parse {
	struct zidiz_board board;
	struct zidiz_format format;
	/* One byte past the longest line: a line too long is handed over as such. */
	char line[ZIDIZ_FORMAT_MAX_LINE + 2];
	size_t line_len;
	int err;		/* the first rejection, sticky */
	bool pending;		/* text arrived since the last commit */
	bool committed;
};

static int zidiz_grow_pins(struct zidiz_board *b, u32 cap)
{
	struct zidiz_pin_cfg *grown = kvmalloc_array(cap, sizeof(*grown), GFP_KERNEL);

	if (!grown)
		return -ENOMEM;
	if (b->npins)
		memcpy(grown, b->pins, b->npins * sizeof(*grown));
	kvfree(b->pins);
	b->pins = grown;
	b->pins_cap = cap;
	return 0;
}

static void zidiz_parse_line(struct zidiz_parse *p)
{
	enum zidiz_verdict verdict;
	char shown[81];

	p->line[p->line_len] = '\0';
	strscpy(shown, p->line, sizeof(shown));
	verdict = zidiz_format_line(&p->format, p->line, p->line_len);
	if (verdict != ZIDIZ_LINE_OK) {
		pr_err("zidiz: board rejected, line %u: %s: %s\n", p->format.lineno,
		       p->format.why, shown);
		if (verdict == ZIDIZ_LINE_STAND_IN)
			p->err = -EOPNOTSUPP;
		else if (verdict == ZIDIZ_LINE_NO_MEMORY)
			p->err = -ENOMEM;
		else
			p->err = -EINVAL;
	}
	p->line_len = 0;
}

static int zidiz_board_open(struct inode *inode, struct file *file)
{
	struct zidiz_parse *p = kvzalloc(sizeof(*p), GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	zidiz_format_start(&p->format, &p->board, zidiz_grow_pins);
	file->private_data = p;
	return nonseekable_open(inode, file);
}

static ssize_t zidiz_board_write(struct file *file, const char __user *buf, size_t len,
				 loff_t *ppos)
{
	struct zidiz_parse *p = file->private_data;
	char chunk[256];
	size_t off = 0;

	p->pending = true;
	while (!p->err && off < len) {
		size_t n = min(len - off, sizeof(chunk));
		size_t i;

		if (copy_from_user(chunk, buf + off, n))
			return -EFAULT;
		for (i = 0; i < n && !p->err; i++) {
			if (chunk[i] == '\n') {
				zidiz_parse_line(p);
				continue;
			}
			p->line[p->line_len++] = chunk[i];
			/* Refused as soon as it is too long: its end may never come. */
			if (p->line_len > ZIDIZ_FORMAT_MAX_LINE)
				zidiz_parse_line(p);
		}
		off += n;
	}
	return p->err ? p->err : (ssize_t)len;
}

/* The description takes effect when its writer closes it; a rejected one never does. */
static int zidiz_board_commit(struct zidiz_parse *p)
{
	struct zidiz_board old;

	if (!p->err && p->line_len)
		zidiz_parse_line(p);
	p->pending = false;
	if (p->err)
		return p->err;
	mutex_lock(&zidiz_lock);
	old = zidiz_live;
	zidiz_live = p->board;
	mutex_unlock(&zidiz_lock);
	zidiz_board_free(&old);
	memset(&p->board, 0, sizeof(p->board));
	p->board.count = -1;
	p->board.read_bytes = -1;
	p->committed = true;
	return 0;
}

static int zidiz_board_flush(struct file *file, fl_owner_t id)
{
	struct zidiz_parse *p = file->private_data;

	/* A copy of the descriptor closing (a shell's >&3, a child's exit) ends no description. */
	if (file_count(file) > 1)
		return 0;
	return p->pending ? zidiz_board_commit(p) : 0;
}

static int zidiz_board_release(struct inode *inode, struct file *file)
{
	struct zidiz_parse *p = file->private_data;

	/*
	 * Opened for writing and closed without a word: an empty board. A rejected
	 * description leaves no pins either, so nothing runs on the board before it.
	 */
	if (p->err) {
		zidiz_board_free(&p->board);
		p->board.read_bytes = -1;
		p->err = 0;
		p->line_len = 0;
		zidiz_board_commit(p);
	} else if ((file->f_mode & FMODE_WRITE) && (!p->committed || p->pending)) {
		zidiz_board_commit(p);
	}
	zidiz_board_free(&p->board);
	kvfree(p);
	return 0;
}

static const struct file_operations zidiz_board_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_board_open,
	.write = zidiz_board_write,
	.flush = zidiz_board_flush,
	.release = zidiz_board_release,
	.llseek = no_llseek,
};

static int zidiz_log_open(struct inode *inode, struct file *file)
{
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&zidiz_lock);
		zidiz_log_clear();
		mutex_unlock(&zidiz_lock);
	}
	return 0;
}

static ssize_t zidiz_log_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	ssize_t ret;

	mutex_lock(&zidiz_lock);
	ret = simple_read_from_buffer(buf, len, ppos, zidiz_log, zidiz_log_len);
	mutex_unlock(&zidiz_lock);
	return ret;
}

static ssize_t zidiz_log_write(struct file *file, const char __user *buf, size_t len,
			       loff_t *ppos)
{
	mutex_lock(&zidiz_lock);
	zidiz_log_clear();
	mutex_unlock(&zidiz_lock);
	return (ssize_t)len;
}

static const struct file_operations zidiz_log_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_log_open,
	.read = zidiz_log_read,
	.write = zidiz_log_write,
	.llseek = default_llseek,
};

static int __init zidiz_init(void)
{
	int ret = misc_register(&zidiz_misc);

	if (ret)
		return ret;
	zidiz_dir = debugfs_create_dir("zidiz", NULL);
	/* The files hold a module reference while open, so no removal proxy is needed. */
	debugfs_create_file_unsafe("board", 0200, zidiz_dir, NULL, &zidiz_board_fops);
	debugfs_create_file_unsafe("log", 0600, zidiz_dir, NULL, &zidiz_log_fops);
	return 0;
}

static void __exit zidiz_exit(void)
{
	debugfs_remove(zidiz_dir);
	misc_deregister(&zidiz_misc);
	zidiz_board_free(&zidiz_live);
	zidiz_log_clear();
}

module_init(zidiz_init);
module_exit(zidiz_exit);

MODULE_DESCRIPTION("zidiz pin driver with a board description and a call log in debugfs");
MODULE_LICENSE("GPL");
