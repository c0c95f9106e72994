// SPDX-License-Identifier: GPL-2.0
/*
 * The emulated board's test driver for zidiz.
 *
 * It serves /dev/zidiz0 (a misc device) with the pin count request, the pin
 * map request, the value read and the value write. The pins are not real:
 * they come from a board description written to debugfs, which can also make
 * the device misbehave on purpose, and every call that reaches the device is
 * recorded in a call log:
 *
 *   /sys/kernel/debug/zidiz/board  write a board description to load it
 *   /sys/kernel/debug/zidiz/log    read the call log; any write clears it
 *
 * A description is checked line by line as it arrives. A bad line fails the
 * write with EINVAL, and a directive that only the preloaded simulator can
 * carry out in user space fails it with EOPNOTSUPP. The description takes
 * effect when its file is closed, and a rejected one leaves a board without
 * pins. Pin levels set through the device stay until the next board is
 * loaded. What each call answers is decided by simulated-device/, which the
 * preloaded simulator builds too, so that a table case means the same on
 * both.
 *
 * No call holds the driver's lock while it touches user memory or for more
 * than one bounded step. A caller stalled on its own buffer, or one moving
 * gigabytes, then never holds up another, and every long call can be killed.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/debugfs.h>
#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/lockdep.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "board_description.h"
#include "device_calls.h"
#include "zidiz.h"

#define ZIDIZ_MAX_LOG (8U << 20)
#define ZIDIZ_CHUNK 4096
/* Marks an entry of set_levels that a write has set; the low byte is the level. */
#define ZIDIZ_LEVEL_WRITTEN 0x100U

/*
 * A board as the driver holds it, shared by reference: the live one, and
 * whatever a long read, map or write started on. Only set_levels changes
 * once it is live, so a call that started on a board can go on without the
 * lock.
 */
struct zidiz_loaded {
	struct kref ref;
	struct zidiz_board b;
	struct zidiz_device dev;
	/*
	 * By pin index: 0 while the pins keep the board's levels, or
	 * ZIDIZ_LEVEL_WRITTEN with the level a write last gave them.
	 */
	u16 *set_levels;
};

/* The mutex covers the live board pointer and the call log. */
static DEFINE_MUTEX(zidiz_lock);
static struct zidiz_loaded *zidiz_live;

static char *zidiz_log;
static size_t zidiz_log_len;
static size_t zidiz_log_cap;
/*
 * Once the log is full, nothing more is logged and it ends with the marker,
 * so a reader knows that calls are missing.
 */
static bool zidiz_log_full;
static const char zidiz_full_marker[] = "!log full\n";

static struct dentry *zidiz_dir;

struct zidiz_open {
	/* Bit N is set once this file has been reported on descriptor N (0-2). */
	unsigned int std_fds_reported;
	/*
	 * The pin count last returned on this file, or -1 before any. The
	 * caller sized its map buffer from it, so a map fills no more records.
	 */
	s64 count_returned;
};

/* Empties the board: it has no pins, and no directive holds. */
static void zidiz_board_clear(struct zidiz_loaded *lb)
{
	struct zidiz_format f;

	kvfree(lb->b.pins);
	lb->b.pins = NULL;
	lb->b.pins_cap = 0;
	zidiz_format_start(&f, &lb->b, NULL);
}

/*
 * A pin's level is the one last written to its index, or else the board's.
 * A write may change it while a read goes on, without the lock.
 */
static u8 zidiz_pin_level(const struct zidiz_device *dev, u32 pos)
{
	const struct zidiz_loaded *lb = container_of(dev, struct zidiz_loaded, dev);
	unsigned int written = READ_ONCE(lb->set_levels[lb->b.pins[pos].idx]);

	return written ? (u8)written : lb->b.pins[pos].level;
}

static struct zidiz_loaded *zidiz_board_new(void)
{
	struct zidiz_loaded *lb = kzalloc(sizeof(*lb), GFP_KERNEL);

	if (!lb)
		return NULL;
	lb->set_levels = kvcalloc(ZIDIZ_PIN_INDEX_MAX + 1, sizeof(*lb->set_levels), GFP_KERNEL);
	if (!lb->set_levels) {
		kfree(lb);
		return NULL;
	}
	kref_init(&lb->ref);
	lb->dev.board = &lb->b;
	lb->dev.pin_level = zidiz_pin_level;
	zidiz_board_clear(lb);
	return lb;
}

static void zidiz_board_free(struct kref *ref)
{
	struct zidiz_loaded *lb = container_of(ref, struct zidiz_loaded, ref);

	kvfree(lb->b.pins);
	kvfree(lb->set_levels);
	kfree(lb);
}

static void zidiz_board_put(struct zidiz_loaded *lb)
{
	if (lb)
		kref_put(&lb->ref, zidiz_board_free);
}

/* The live board, with a reference for a call to go on with outside the lock. */
static struct zidiz_loaded *zidiz_live_get(void)
{
	lockdep_assert_held(&zidiz_lock);
	kref_get(&zidiz_live->ref);
	return zidiz_live;
}

/* Makes lb the live board; the caller's reference to it passes to the driver. */
static void zidiz_install(struct zidiz_loaded *lb)
{
	struct zidiz_loaded *old;

	/*
	 * This runs on close too, which cannot fail, so it waits for the lock
	 * without a kill: no call holds the lock for long.
	 */
	mutex_lock(&zidiz_lock);
	old = zidiz_live;
	zidiz_live = lb;
	mutex_unlock(&zidiz_lock);
	zidiz_board_put(old);
}

/*
 * Every pin with the record's index takes its level. The level is kept by
 * index, so a record costs one step however many pins share the index.
 */
static void zidiz_set_level(struct zidiz_loaded *lb, const struct pin_state *st)
{
	WRITE_ONCE(lb->set_levels[st->idx], (u16)(ZIDIZ_LEVEL_WRITTEN | (u8)st->level));
}

static void zidiz_log_append(const char *text, size_t len)
{
	lockdep_assert_held(&zidiz_lock);
	if (zidiz_log_full)
		return;
	if (zidiz_log_len + len + sizeof(zidiz_full_marker) > ZIDIZ_MAX_LOG) {
		zidiz_log_full = true;
		return;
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
	char line[ZIDIZ_LOG_RECORDS_SIZE + 64];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vscnprintf(line, sizeof(line) - 1, fmt, ap);
	va_end(ap);
	line[n++] = '\n';
	zidiz_log_append(line, (size_t)n);
}

/*
 * Empties the log. It returns the old text for the caller to free once it
 * has let go of the lock.
 */
static char *zidiz_log_clear(void)
{
	char *old = zidiz_log;

	lockdep_assert_held(&zidiz_lock);
	zidiz_log = NULL;
	zidiz_log_len = 0;
	zidiz_log_cap = 0;
	zidiz_log_full = false;
	return old;
}

static size_t zidiz_log_size(void)
{
	return zidiz_log_len + (zidiz_log_full ? sizeof(zidiz_full_marker) - 1 : 0);
}

/* Copies up to len bytes of the log from pos into buf, and gives their number. */
static size_t zidiz_log_copy(char *buf, size_t len, loff_t pos)
{
	size_t size = zidiz_log_size(), n, done = 0;

	lockdep_assert_held(&zidiz_lock);
	if (pos < 0 || (u64)pos >= size)
		return 0;
	len = min_t(size_t, len, size - (size_t)pos);
	if ((size_t)pos < zidiz_log_len) {
		n = min(len, zidiz_log_len - (size_t)pos);
		memcpy(buf, zidiz_log + pos, n);
		done = n;
	}
	if (done < len)
		memcpy(buf + done, zidiz_full_marker + ((size_t)pos + done - zidiz_log_len),
		       len - done);
	return len;
}

/* ---- the device ---- */

/*
 * The device on standard input, output or error of the calling process, opened
 * there or copied there, is the tool's mistake; each is reported once.
 */
static void zidiz_check_std_fds(struct file *file)
{
	struct zidiz_open *o = file->private_data;
	struct file *there;
	unsigned int fd;
	bool found;

	/*
	 * fget is the one way to look at a descriptor that every kernel this
	 * builds on shares; the reference it takes is only held for the look.
	 */
	for (fd = 0; fd <= 2; fd++) {
		there = fget(fd);
		found = there == file;
		if (there)
			fput(there);
		if (found && !(o->std_fds_reported & (1U << fd))) {
			o->std_fds_reported |= 1U << fd;
			zidiz_log_line(ZIDIZ_LOG_STD_FD, fd);
		}
	}
}

/*
 * Gives the result the board sets for the call, as the call returns it, and
 * false when the board sets none. A board the driver took fails a call only
 * with -1 and an errno, which the kernel returns as the negative errno.
 */
static bool zidiz_outcome(const struct zidiz_board *b, enum zidiz_call call, long *ret)
{
	long value;
	int err;

	if (!zidiz_device_outcome(b, call, &value, &err))
		return false;
	*ret = value < 0 ? -err : value;
	return true;
}

/*
 * A long call asks this between its steps. It tells the call to stop when
 * the caller is being killed; otherwise it lets others run on the board's
 * CPU before the next step.
 */
static bool zidiz_killed_or_yield(void)
{
	if (fatal_signal_pending(current))
		return true;
	cond_resched();
	return false;
}

static int zidiz_open(struct inode *inode, struct file *file)
{
	/*
	 * The C library adds O_LARGEFILE to every open, so the log shows only
	 * the flags the tool itself gave.
	 */
	const unsigned int shown = O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | __O_SYNC |
				   FASYNC | O_DIRECT | O_DIRECTORY | O_NOFOLLOW | O_NOATIME |
				   O_PATH;
	struct zidiz_open *o;
	long failed;
	int ret = 0;

	o = kzalloc(sizeof(*o), GFP_KERNEL);
	if (mutex_lock_killable(&zidiz_lock)) {
		kfree(o);
		return -EINTR;
	}
	zidiz_log_line(ZIDIZ_LOG_OPEN, file->f_flags & shown);
	if (zidiz_outcome(&zidiz_live->b, CALL_OPEN, &failed))
		ret = (int)failed;
	else if (!o)
		ret = -ENOMEM;
	mutex_unlock(&zidiz_lock);
	if (ret) {
		kfree(o);
		return ret;
	}
	o->count_returned = -1;
	file->private_data = o;
	return nonseekable_open(inode, file);
}

static int zidiz_release(struct inode *inode, struct file *file)
{
	/* A close cannot fail, so it waits for the lock, which no call holds for long. */
	mutex_lock(&zidiz_lock);
	zidiz_log_line(ZIDIZ_LOG_CLOSE);
	mutex_unlock(&zidiz_lock);
	kfree(file->private_data);
	return 0;
}

/* Copies the first n records of the map to the caller: the pins, then zero records. */
static long zidiz_map(const struct zidiz_loaded *lb, void __user *out, s64 n)
{
	const size_t per = ZIDIZ_CHUNK / sizeof(struct tvk_io_pin_cfg);
	const struct zidiz_board *b = &lb->b;
	struct tvk_io_pin_cfg *chunk;
	s64 pos = 0;
	long ret = 0;

	if (!n)
		return 0;
	chunk = kmalloc_array(per, sizeof(*chunk), GFP_KERNEL);
	if (!chunk)
		return -ENOMEM;
	while (pos < n) {
		size_t k, i, bytes;
		unsigned long left;

		if (pos < b->npins) {
			k = (size_t)min_t(s64, min_t(s64, n, b->npins) - pos, per);
			for (i = 0; i < k; i++)
				zidiz_device_map_record(&lb->dev, pos + (s64)i, &chunk[i]);
			bytes = k * sizeof(*chunk);
			left = copy_to_user(out, chunk, bytes);
		} else {
			/*
			 * The zero records past the pins are cleared in place,
			 * since the count may be far larger than any array.
			 */
			k = (size_t)min_t(s64, n - pos, ZIDIZ_CHUNK);
			bytes = k * sizeof(*chunk);
			left = clear_user(out, bytes);
		}
		if (left) {
			ret = -EFAULT;
			break;
		}
		out = (char __user *)out + bytes;
		pos += (s64)k;
		if (zidiz_killed_or_yield()) {
			ret = -EINTR;
			break;
		}
	}
	kfree(chunk);
	return ret;
}

static long zidiz_ioctl(struct file *file, unsigned int req, unsigned long arg)
{
	struct zidiz_open *o = file->private_data;
	struct zidiz_loaded *lb = NULL;
	const struct zidiz_board *b;
	s64 records = 0;
	long ret = 0, err;
	bool set = false;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	b = &zidiz_live->b;
	zidiz_check_std_fds(file);
	zidiz_log_line(ZIDIZ_LOG_IOCTL, (unsigned long)req);
	switch (req) {
	case IOC_GET_PIN_COUNT:
		if (!zidiz_outcome(b, CALL_COUNT, &ret))
			ret = (long)zidiz_device_count(b);
		if (ret >= 0)
			o->count_returned = ret;
		break;
	case IOC_GET_IO_MAP:
		/*
		 * A request the board fails fills nothing; a value the board sets
		 * is returned once the map is filled.
		 */
		set = zidiz_outcome(b, CALL_MAP, &ret);
		if (set && ret < 0)
			break;
		lb = zidiz_live_get();
		/* The caller sized its buffer from the count it was given, not today's. */
		if (!b->map_fill_none && o->count_returned > 0)
			records = min_t(s64, o->count_returned, zidiz_device_count(b));
		break;
	default:
		ret = -ENOTTY;
		break;
	}
	mutex_unlock(&zidiz_lock);
	if (lb) {
		err = zidiz_map(lb, (void __user *)arg, records);
		if (err || !set)
			ret = err;
		zidiz_board_put(lb);
	}
	return ret;
}

static ssize_t zidiz_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct zidiz_loaded *lb = NULL;
	ssize_t ret = 0;
	bool set = false;
	long value = 0;
	s64 n;
	size_t off;
	u8 *chunk;

	chunk = kmalloc(ZIDIZ_CHUNK, GFP_KERNEL);
	if (mutex_lock_killable(&zidiz_lock)) {
		kfree(chunk);
		return -EINTR;
	}
	zidiz_check_std_fds(file);
	zidiz_log_line(ZIDIZ_LOG_READ, len);
	set = zidiz_outcome(&zidiz_live->b, CALL_READ, &value);
	if (set && value < 0)
		ret = value;
	else if (!chunk)
		ret = -ENOMEM;
	else
		lb = zidiz_live_get();
	mutex_unlock(&zidiz_lock);
	if (!lb)
		goto out;
	n = zidiz_device_read_size(&lb->b, len);
	/* A record cut short by the read's size is copied as far as it goes. */
	for (off = 0; off < (size_t)n;) {
		size_t fill = min_t(size_t, (size_t)n - off, ZIDIZ_CHUNK);
		size_t i;

		for (i = 0; i < fill; i += sizeof(struct pin_state)) {
			s64 rec = (s64)((off + i) / sizeof(struct pin_state));
			struct pin_state st;

			zidiz_device_read_record(&lb->dev, rec, &st.idx, &st.level);
			memcpy(chunk + i, &st, min_t(size_t, fill - i, sizeof(st)));
		}
		if (copy_to_user(buf + off, chunk, fill)) {
			ret = -EFAULT;
			goto out;
		}
		off += fill;
		if (zidiz_killed_or_yield()) {
			ret = -EINTR;
			goto out;
		}
	}
	ret = set ? value : (ssize_t)n;
out:
	zidiz_board_put(lb);
	kfree(chunk);
	return ret;
}

/*
 * Each record is read from the caller once, outside the lock: the log shows
 * the records that are applied. A fault part way applies what came before it
 * and returns its size; a write that fails on purpose changes no level.
 */
static ssize_t zidiz_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	const size_t rec = sizeof(struct pin_state);
	const size_t whole = len / rec * rec;
	char recs[ZIDIZ_LOG_RECORDS_SIZE] = "";
	struct pin_state *chunk;
	struct zidiz_loaded *lb = NULL;
	size_t used = 0, off = 0, got = 0, shown, i;
	ssize_t ret = 0;
	bool set = false;
	long value = 0;

	chunk = kmalloc(ZIDIZ_CHUNK, GFP_KERNEL);
	shown = min_t(size_t, whole / rec, ZIDIZ_LOG_RECORDS);
	if (chunk) {
		size_t n = min_t(size_t, whole, ZIDIZ_CHUNK);

		got = (n - copy_from_user(chunk, buf, n)) / rec * rec;
		for (i = 0; i < shown && i < got / rec; i++)
			used += scnprintf(recs + used, sizeof(recs) - used, ZIDIZ_LOG_RECORD,
					  chunk[i].idx, chunk[i].level);
	}
	if (mutex_lock_killable(&zidiz_lock)) {
		kfree(chunk);
		return -EINTR;
	}
	zidiz_check_std_fds(file);
	if (!chunk) {
		zidiz_log_line(ZIDIZ_LOG_WRITE, len, "");
		ret = -ENOMEM;
	} else if (got < shown * rec) {
		zidiz_log_line(ZIDIZ_LOG_WRITE, len, " !unreadable buffer");
		ret = -EFAULT;
	} else {
		zidiz_log_line(ZIDIZ_LOG_WRITE, len, recs);
		set = zidiz_outcome(&zidiz_live->b, CALL_WRITE, &value);
		if (set && value < 0)
			ret = value;
		else
			lb = zidiz_live_get();
	}
	mutex_unlock(&zidiz_lock);
	if (!lb)
		goto out;
	while (got) {
		for (i = 0; i < got / rec; i++)
			zidiz_set_level(lb, &chunk[i]);
		off += got;
		got = 0;
		if (off == whole)
			break;
		if (zidiz_killed_or_yield()) {
			ret = -EINTR;
			goto out;
		}
		got = min_t(size_t, whole - off, ZIDIZ_CHUNK);
		got = (got - copy_from_user(chunk, buf + off, got)) / rec * rec;
	}
	if (off < whole)
		ret = off ? (ssize_t)off : -EFAULT;
	else
		ret = set ? value : (ssize_t)len;
out:
	zidiz_board_put(lb);
	kfree(chunk);
	return ret;
}

static const struct file_operations zidiz_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_open,
	.release = zidiz_release,
	.unlocked_ioctl = zidiz_ioctl,
	/* The requests and the records are the same for 32- and 64-bit callers. */
	.compat_ioctl = compat_ptr_ioctl,
	.read = zidiz_read,
	.write = zidiz_write,
	/*
	 * There is no llseek: after nonseekable_open, a seek, pread or pwrite
	 * fails with ESPIPE, as on a device with no positions.
	 */
};

static struct miscdevice zidiz_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = ZIDIZ_DEV_NAME,
	.fops = &zidiz_fops,
};

/* ---- the board description ---- */

/* A board description being written: one per open of the board file. */
struct zidiz_parse {
	/* The board being read; NULL once it is committed or rejected. */
	struct zidiz_loaded *lb;
	struct zidiz_format format;
	/*
	 * The line holds one byte past the longest line and its NUL, so that a
	 * line too long is handed to the reader, which refuses it as such.
	 */
	char line[ZIDIZ_FORMAT_MAX_LINE + 2];
	size_t line_len;
	/* The first rejection; every later write and close returns it too. */
	int err;
	/* Whether text arrived since the last commit. */
	bool pending;
	bool committed;
};

static int zidiz_grow_pins(struct zidiz_board *b, u32 cap)
{
	struct tvk_io_pin_cfg *grown = kvmalloc_array(cap, sizeof(*grown), GFP_KERNEL);

	if (!grown)
		return -ENOMEM;
	if (b->npins)
		memcpy(grown, b->pins, b->npins * sizeof(*grown));
	kvfree(b->pins);
	b->pins = grown;
	b->pins_cap = cap;
	return 0;
}

static int zidiz_verdict_errno(enum zidiz_verdict verdict)
{
	switch (verdict) {
	case ZIDIZ_LINE_OK:
		return 0;
	case ZIDIZ_LINE_SIMULATOR_ONLY:
		return -EOPNOTSUPP;
	case ZIDIZ_LINE_NO_MEMORY:
		return -ENOMEM;
	default:
		return -EINVAL;
	}
}

/*
 * Starts a new board to read the description into. The line numbers go on
 * from the text before, so the kernel log names a line as its writer counts.
 */
static int zidiz_parse_start(struct zidiz_parse *p)
{
	unsigned int lineno = p->format.lineno;

	p->lb = zidiz_board_new();
	if (!p->lb)
		return -ENOMEM;
	zidiz_format_start(&p->format, &p->lb->b, zidiz_grow_pins);
	p->format.lineno = lineno;
	return 0;
}

/*
 * A rejected description leaves a board without pins at once, so nothing
 * runs on the board before it, however its writer's descriptors close.
 */
static void zidiz_reject(struct zidiz_parse *p, int err)
{
	p->err = err;
	p->pending = false;
	p->line_len = 0;
	zidiz_board_clear(p->lb);
	zidiz_install(p->lb);
	p->lb = NULL;
}

static int zidiz_parse_line(struct zidiz_parse *p)
{
	enum zidiz_verdict verdict;
	char shown[81];
	int ret;

	p->line[p->line_len] = '\0';
	strscpy(shown, p->line, sizeof(shown));
	verdict = zidiz_format_line(&p->format, p->line, p->line_len);
	p->line_len = 0;
	ret = zidiz_verdict_errno(verdict);
	if (ret) {
		/* The kernel log shows the line with its control bytes escaped. */
		pr_err("board rejected, line %u: %s: %*pE\n", p->format.lineno,
		       p->format.why, (int)strlen(shown), shown);
		zidiz_reject(p, ret);
	}
	return ret;
}

static int zidiz_board_open(struct inode *inode, struct file *file)
{
	struct zidiz_parse *p = kvzalloc(sizeof(*p), GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	if (zidiz_parse_start(p)) {
		kvfree(p);
		return -ENOMEM;
	}
	file->private_data = p;
	return nonseekable_open(inode, file);
}

static ssize_t zidiz_board_write(struct file *file, const char __user *buf, size_t len,
				 loff_t *ppos)
{
	struct zidiz_parse *p = file->private_data;
	char chunk[256];
	size_t off = 0;

	if (p->err)
		return p->err;
	/* Text written after a commit starts a new description. */
	if (!p->lb && zidiz_parse_start(p))
		return -ENOMEM;
	p->pending = true;
	while (off < len) {
		size_t n = min(len - off, sizeof(chunk));
		size_t i;

		/*
		 * A description that could not be read whole is rejected: what
		 * was read of it is not the board its writer meant.
		 */
		if (copy_from_user(chunk, buf + off, n)) {
			pr_err("board rejected, line %u: unreadable buffer\n",
			       p->format.lineno + 1);
			zidiz_reject(p, -EFAULT);
			return -EFAULT;
		}
		for (i = 0; i < n; i++) {
			if (chunk[i] == '\n') {
				if (zidiz_parse_line(p))
					return p->err;
				continue;
			}
			p->line[p->line_len++] = chunk[i];
			/*
			 * A line is refused as soon as it is too long, since its
			 * end may never come.
			 */
			if (p->line_len > ZIDIZ_FORMAT_MAX_LINE && zidiz_parse_line(p))
				return p->err;
		}
		off += n;
		if (zidiz_killed_or_yield()) {
			zidiz_reject(p, -EINTR);
			return -EINTR;
		}
	}
	return (ssize_t)len;
}

/* The description takes effect when its writer closes it; a rejected one never does. */
static int zidiz_board_commit(struct zidiz_parse *p)
{
	if (p->line_len && zidiz_parse_line(p))
		return p->err;
	zidiz_install(p->lb);
	p->lb = NULL;
	p->pending = false;
	p->committed = true;
	return 0;
}

/*
 * Gives the error the unterminated last line, as it stands, would be refused
 * with, or 0. It is read into a board of its own, which is thrown away.
 */
static int zidiz_last_line_error(struct zidiz_parse *p)
{
	struct zidiz_board *scratch;
	struct zidiz_format f;
	int ret;

	if (!p->line_len)
		return 0;
	scratch = kzalloc(sizeof(*scratch), GFP_KERNEL);
	if (!scratch)
		return 0;
	zidiz_format_start(&f, scratch, zidiz_grow_pins);
	p->line[p->line_len] = '\0';
	ret = zidiz_verdict_errno(zidiz_format_line(&f, p->line, p->line_len));
	kvfree(scratch->pins);
	kfree(scratch);
	return ret == -ENOMEM ? 0 : ret;
}

static int zidiz_board_flush(struct file *file, fl_owner_t id)
{
	struct zidiz_parse *p = file->private_data;

	if (p->err)
		return p->err;
	if (!p->pending)
		return 0;
	/*
	 * A copy of the descriptor closing (a shell's >&3, a child's exit) is no
	 * end of the description; nor is a close while someone else holds the
	 * file for a moment (a descriptor in flight on a socket, a reader of
	 * /proc/PID/fdinfo), so that close says what the last close would.
	 */
	if (file_count(file) > 1)
		return zidiz_last_line_error(p);
	return zidiz_board_commit(p);
}

static int zidiz_board_release(struct inode *inode, struct file *file)
{
	struct zidiz_parse *p = file->private_data;

	/* A board file opened for writing and closed without a word loads an empty board. */
	if (!p->err && (file->f_mode & FMODE_WRITE) && (!p->committed || p->pending))
		zidiz_board_commit(p);
	zidiz_board_put(p->lb);
	kvfree(p);
	return 0;
}

static const struct file_operations zidiz_board_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_board_open,
	.write = zidiz_board_write,
	.flush = zidiz_board_flush,
	.release = zidiz_board_release,
	/* There is no llseek: after nonseekable_open, a seek fails with ESPIPE. */
};

static int zidiz_log_open(struct inode *inode, struct file *file)
{
	char *old;

	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		if (mutex_lock_killable(&zidiz_lock))
			return -EINTR;
		old = zidiz_log_clear();
		mutex_unlock(&zidiz_lock);
		kvfree(old);
	}
	return 0;
}

/*
 * The log is copied out a chunk at a time, through a buffer of the driver's
 * own, so that the lock is never held while the caller's memory is touched.
 */
static ssize_t zidiz_log_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	ssize_t ret = 0;
	size_t done = 0, n;
	char *chunk;

	chunk = kmalloc(ZIDIZ_CHUNK, GFP_KERNEL);
	if (!chunk)
		return -ENOMEM;
	while (done < len) {
		if (mutex_lock_killable(&zidiz_lock)) {
			ret = -EINTR;
			break;
		}
		n = zidiz_log_copy(chunk, min_t(size_t, len - done, ZIDIZ_CHUNK), *ppos);
		mutex_unlock(&zidiz_lock);
		if (!n)
			break;
		if (copy_to_user(buf + done, chunk, n)) {
			ret = -EFAULT;
			break;
		}
		done += n;
		*ppos += (loff_t)n;
		if (zidiz_killed_or_yield()) {
			ret = -EINTR;
			break;
		}
	}
	kfree(chunk);
	return done ? (ssize_t)done : ret;
}

static ssize_t zidiz_log_write(struct file *file, const char __user *buf, size_t len,
			       loff_t *ppos)
{
	char *old;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	old = zidiz_log_clear();
	mutex_unlock(&zidiz_lock);
	kvfree(old);
	return (ssize_t)len;
}

static loff_t zidiz_log_llseek(struct file *file, loff_t off, int whence)
{
	loff_t size;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	size = (loff_t)zidiz_log_size();
	mutex_unlock(&zidiz_lock);
	return fixed_size_llseek(file, off, whence, size);
}

static const struct file_operations zidiz_log_fops = {
	.owner = THIS_MODULE,
	.open = zidiz_log_open,
	.read = zidiz_log_read,
	.write = zidiz_log_write,
	.llseek = zidiz_log_llseek,
};

static int __init zidiz_init(void)
{
	int ret;

	zidiz_live = zidiz_board_new();
	if (!zidiz_live)
		return -ENOMEM;
	ret = misc_register(&zidiz_misc);
	if (ret) {
		zidiz_board_put(zidiz_live);
		return ret;
	}
	zidiz_dir = debugfs_create_dir("zidiz", NULL);
	/* The files hold a module reference while open, so no removal proxy is needed. */
	debugfs_create_file_unsafe("board", 0200, zidiz_dir, NULL, &zidiz_board_fops);
	debugfs_create_file_unsafe("log", 0600, zidiz_dir, NULL, &zidiz_log_fops);
	return 0;
}

static void __exit zidiz_exit(void)
{
	char *old;

	debugfs_remove(zidiz_dir);
	misc_deregister(&zidiz_misc);
	zidiz_board_put(zidiz_live);
	mutex_lock(&zidiz_lock);
	old = zidiz_log_clear();
	mutex_unlock(&zidiz_lock);
	kvfree(old);
}

module_init(zidiz_init);
module_exit(zidiz_exit);

MODULE_DESCRIPTION("zidiz emulated board's test driver: a board description and a call log in debugfs");
MODULE_LICENSE("GPL");
