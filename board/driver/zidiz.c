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

#define ZIDIZ_REQ_PIN_COUNT 0x6701U
#define ZIDIZ_REQ_IO_MAP 0x80046702U

#define ZIDIZ_MAX_PINS (1U << 20)
#define ZIDIZ_MAX_LINE 4096
#define ZIDIZ_MAX_LOG (8U << 20)
#define ZIDIZ_LOG_RECORDS 16
#define ZIDIZ_CHUNK 4096
#define ZIDIZ_MAX_READ_LEVELS 64

struct zidiz_pin_cfg {
	u16 idx;
	u8 dir;
	u8 level;
	char lbl[16];
} __packed;

struct zidiz_pin_state {
	u16 idx;
	u16 level;
} __packed;

enum zidiz_call { CALL_OPEN, CALL_COUNT, CALL_MAP, CALL_READ, CALL_WRITE, CALL_N };

static const char *const zidiz_call_names[CALL_N] = {
	"open", "count", "map", "read", "write"
};

struct zidiz_read_level {
	u32 pos;
	u16 level;
};

struct zidiz_board {
	struct zidiz_pin_cfg *pins;
	u32 npins;
	u32 pins_cap;
	s64 count;		/* -1 until a count directive: the pins */
	int fail[CALL_N];	/* errno to fail with, 0: none */
	bool has_ret[CALL_N];
	long ret[CALL_N];	/* a return value: >= 0, or -errno */
	bool map_fill_none;
	s64 read_bytes;		/* -1: no limit */
	bool read_reverse;
	struct zidiz_read_level *read_levels;
	u32 nread_levels;
	u32 read_levels_cap;
};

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
	kvfree(b->read_levels);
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

static int zidiz_open(struct inode *inode, struct file *file)
{
	/* The C library adds O_LARGEFILE; the log shows the flags as the tool gave them. */
	const unsigned int shown = O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | __O_SYNC |
				   FASYNC | O_DIRECT | O_DIRECTORY | O_NOFOLLOW | O_NOATIME |
				   O_PATH;
	struct zidiz_open *o;
	int ret = 0;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_log_line("open 0x%x", file->f_flags & shown);
	if (zidiz_live.fail[CALL_OPEN]) {
		ret = -zidiz_live.fail[CALL_OPEN];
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
	long ret;

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_check_std_fds(file);
	zidiz_log_line("ioctl 0x%x", req);
	switch (req) {
	case ZIDIZ_REQ_PIN_COUNT:
		if (b->fail[CALL_COUNT])
			ret = -b->fail[CALL_COUNT];
		else if (b->has_ret[CALL_COUNT])
			ret = b->ret[CALL_COUNT];
		else
			ret = (long)zidiz_count(b);
		break;
	case ZIDIZ_REQ_IO_MAP:
		if (b->fail[CALL_MAP]) {
			ret = -b->fail[CALL_MAP];
			break;
		}
		ret = b->map_fill_none ? 0 : zidiz_map(b, (void __user *)arg);
		if (!ret && b->has_ret[CALL_MAP])
			ret = b->ret[CALL_MAP];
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

	if (mutex_lock_killable(&zidiz_lock))
		return -EINTR;
	zidiz_check_std_fds(file);
	zidiz_log_line("read %zu", len);
	if (b->fail[CALL_READ]) {
		ret = -b->fail[CALL_READ];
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
	ret = b->has_ret[CALL_READ] ? b->ret[CALL_READ] : (ssize_t)n;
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
	if (b->fail[CALL_WRITE] || (b->has_ret[CALL_WRITE] && b->ret[CALL_WRITE] < 0)) {
		ret = b->fail[CALL_WRITE] ? -b->fail[CALL_WRITE] : b->ret[CALL_WRITE];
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
	ret = b->has_ret[CALL_WRITE] ? b->ret[CALL_WRITE] : (ssize_t)len;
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
	char line[ZIDIZ_MAX_LINE + 1];
	size_t line_len;
	unsigned int lineno;
	int err;		/* the first rejection, sticky */
	bool pending;		/* text arrived since the last commit */
	bool committed;
};

static const struct {
	const char *name;
	int value;
} zidiz_errnos[] = {
	{ "EPERM", EPERM },	{ "ENOENT", ENOENT }, { "EINTR", EINTR },   { "EIO", EIO },
	{ "ENXIO", ENXIO },	{ "EBADF", EBADF },   { "EAGAIN", EAGAIN }, { "ENOMEM", ENOMEM },
	{ "EACCES", EACCES },	{ "EFAULT", EFAULT }, { "EBUSY", EBUSY },   { "ENODEV", ENODEV },
	{ "EINVAL", EINVAL },	{ "ENOTTY", ENOTTY }, { "ENOSPC", ENOSPC }, { "EPIPE", EPIPE },
	{ "ETIMEDOUT", ETIMEDOUT },
};

/*
 * One word: the text up to the next space, which is consumed. Words are
 * separated by exactly one space, as the simulator reads them; an empty word
 * (a double space, a tab or a line that starts with a blank) is no word.
 */
static char *zidiz_word(char **s)
{
	char *w = *s;

	while (**s && **s != ' ')
		++*s;
	if (**s)
		*(*s)++ = '\0';
	return *w ? w : NULL;
}

static bool zidiz_rest_blank(const char *s)
{
	return !*s;
}

/* Plain decimal: an optional '-' and digits, nothing else. */
static int zidiz_number(const char *w, s64 min, s64 max, s64 *out)
{
	long long v;

	if (!w || !*w || w[0] == '+' || kstrtoll(w, 10, &v) || v < min || v > max)
		return -EINVAL;
	*out = v;
	return 0;
}

static int zidiz_errno(const char *w, int *out)
{
	size_t i;
	s64 v;

	if (!w)
		return -EINVAL;
	for (i = 0; i < ARRAY_SIZE(zidiz_errnos); i++) {
		if (!strcmp(w, zidiz_errnos[i].name)) {
			*out = zidiz_errnos[i].value;
			return 0;
		}
	}
	if (zidiz_number(w, 1, 4095, &v))
		return -EINVAL;
	/* The kernel's own codes (restart requests and the like) never reach a program as they are. */
	if (v >= 512 && v <= 531)
		return -EOPNOTSUPP;
	*out = (int)v;
	return 0;
}

static int zidiz_call(const char *w, int first)
{
	int c;

	for (c = first; w && c < CALL_N; c++)
		if (!strcmp(w, zidiz_call_names[c]))
			return c;
	return -1;
}

static int zidiz_hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static int zidiz_add_pin(struct zidiz_board *b, char *s, const char **why)
{
	struct zidiz_pin_cfg *p;
	s64 idx, dir, level;
	char *w;
	size_t n = 0;

	/* Numbers are separated by single spaces here: the label starts after exactly one. */
	w = zidiz_word(&s);
	if (zidiz_number(w, 0, 65535, &idx)) {
		*why = "pin index must be 0..65535";
		return -EINVAL;
	}
	w = zidiz_word(&s);
	if (zidiz_number(w, 0, 255, &dir)) {
		*why = "pin direction must be 0..255";
		return -EINVAL;
	}
	/* The level ends at the first space; what follows it is the label as it stands. */
	w = s;
	while (*s && *s != ' ')
		++s;
	if (*s)
		*s++ = '\0';
	if (zidiz_number(w, 0, 255, &level)) {
		*why = "pin level must be 0..255";
		return -EINVAL;
	}
	if (b->npins == ZIDIZ_MAX_PINS) {
		*why = "too many pins";
		return -EINVAL;
	}
	if (b->npins == b->pins_cap) {
		u32 cap = b->pins_cap ? b->pins_cap * 2 : 64;
		struct zidiz_pin_cfg *grown = kvmalloc_array(cap, sizeof(*grown), GFP_KERNEL);

		if (!grown) {
			*why = "out of memory";
			return -ENOMEM;
		}
		if (b->npins)
			memcpy(grown, b->pins, b->npins * sizeof(*grown));
		kvfree(b->pins);
		b->pins = grown;
		b->pins_cap = cap;
	}
	p = &b->pins[b->npins];
	memset(p, 0, sizeof(*p));
	p->idx = (u16)idx;
	p->dir = (u8)dir;
	p->level = (u8)level;
	while (*s && n < sizeof(p->lbl)) {
		int hi, lo;

		if (s[0] == '\\' && s[1] == 'x') {
			hi = zidiz_hex(s[2]);
			lo = hi < 0 ? -1 : zidiz_hex(s[3]);
			if (lo < 0) {
				*why = "\\x needs two hex digits";
				return -EINVAL;
			}
			p->lbl[n++] = (char)(hi * 16 + lo);
			s += 4;
		} else {
			p->lbl[n++] = *s++;
		}
	}
	b->npins++;
	return 0;
}

static int zidiz_add_read_level(struct zidiz_board *b, s64 pos, s64 level, const char **why)
{
	if (b->nread_levels == b->read_levels_cap) {
		u32 cap = b->read_levels_cap ? b->read_levels_cap * 2 : 16;
		struct zidiz_read_level *grown;

		if (cap > ZIDIZ_MAX_READ_LEVELS) {
			*why = "more than 64 read_level lines";
			return -EINVAL;
		}
		grown = kvmalloc_array(cap, sizeof(*grown), GFP_KERNEL);
		if (!grown) {
			*why = "out of memory";
			return -ENOMEM;
		}
		if (b->nread_levels)
			memcpy(grown, b->read_levels, b->nread_levels * sizeof(*grown));
		kvfree(b->read_levels);
		b->read_levels = grown;
		b->read_levels_cap = cap;
	}
	b->read_levels[b->nread_levels].pos = (u32)pos;
	b->read_levels[b->nread_levels].level = (u16)level;
	b->nread_levels++;
	return 0;
}

/* The one word a directive takes, such as "none" or "reverse". */
static bool zidiz_keyword(char **s, const char *want)
{
	char *w = zidiz_word(s);

	return w && !strcmp(w, want);
}

static int zidiz_directive(struct zidiz_board *b, char *s, const char **why)
{
	char *w;
	s64 a, v;
	int c, e, ret;

	/* Only an empty line is blank, and a comment starts in the first column. */
	if (!*s || *s == '#')
		return 0;
	w = zidiz_word(&s);
	if (!w) {
		*why = "unknown directive";
		return -EINVAL;
	}
	if (!strcmp(w, "pin"))
		return zidiz_add_pin(b, s, why);

	if (!strcmp(w, "count")) {
		if (zidiz_number(zidiz_word(&s), 0, INT_MAX, &a)) {
			*why = "count must be 0..2147483647";
			return -EINVAL;
		}
		b->count = a;
	} else if (!strcmp(w, "fail")) {
		c = zidiz_call(zidiz_word(&s), CALL_OPEN);
		if (c < 0) {
			*why = "fail needs a call: open, count, map, read or write";
			return -EINVAL;
		}
		ret = zidiz_errno(zidiz_word(&s), &e);
		if (ret) {
			*why = ret == -EOPNOTSUPP ? "errno 512..531 is the kernel's own"
						  : "unknown errno";
			return ret;
		}
		b->fail[c] = e;
	} else if (!strcmp(w, "return")) {
		c = zidiz_call(zidiz_word(&s), CALL_COUNT);
		if (c < 0) {
			*why = "return needs a call: count, map, read or write";
			return -EINVAL;
		}
		if (zidiz_number(zidiz_word(&s), INT_MIN, INT_MAX, &v)) {
			*why = "return value must be an int";
			return -EINVAL;
		}
		w = zidiz_word(&s);
		e = 0;
		if (w) {
			ret = zidiz_errno(w, &e);
			if (ret) {
				*why = ret == -EOPNOTSUPP ? "errno 512..531 is the kernel's own"
							  : "unknown errno";
				return ret;
			}
		}
		/*
		 * A system call's negative result reaches the program as -1 with
		 * errno set; other negative values, or -1 with errno left alone,
		 * only a user-space stand-in can return.
		 */
		/* A count result is the map's size: use count N for that. */
		if (c == CALL_COUNT && v >= 0) {
			*why = "a count of 0 or more is set with count N";
			return -EINVAL;
		}
		if (v < -1 || (v == -1 && !e)) {
			*why = "only -1 with an errno, or a value >= 0, can come from the kernel";
			return -EOPNOTSUPP;
		}
		b->has_ret[c] = true;
		b->ret[c] = v == -1 ? -e : (long)v;
	} else if (!strcmp(w, "map_fill")) {
		if (!zidiz_keyword(&s, "none")) {
			*why = "map_fill takes: none";
			return -EINVAL;
		}
		b->map_fill_none = true;
	} else if (!strcmp(w, "read_bytes")) {
		if (zidiz_number(zidiz_word(&s), 0, INT_MAX, &a)) {
			*why = "read_bytes must be 0..2147483647";
			return -EINVAL;
		}
		b->read_bytes = a;
	} else if (!strcmp(w, "read_order")) {
		if (!zidiz_keyword(&s, "reverse")) {
			*why = "read_order takes: reverse";
			return -EINVAL;
		}
		b->read_reverse = true;
	} else if (!strcmp(w, "read_level")) {
		if (zidiz_number(zidiz_word(&s), 0, INT_MAX, &a)) {
			*why = "read_level position must be 0..2147483647";
			return -EINVAL;
		}
		if (zidiz_number(zidiz_word(&s), 0, 65535, &v)) {
			*why = "read_level level must be 0..65535";
			return -EINVAL;
		}
		ret = zidiz_add_read_level(b, a, v, why);
		if (ret)
			return ret;
	} else {
		*why = "unknown directive";
		return -EINVAL;
	}
	if (!zidiz_rest_blank(s)) {
		*why = "unexpected text at the end";
		return -EINVAL;
	}
	return 0;
}

static void zidiz_parse_line(struct zidiz_parse *p)
{
	const char *why = "bad line";
	char shown[81];
	int ret;

	p->line[p->line_len] = '\0';
	p->lineno++;
	strscpy(shown, p->line, sizeof(shown));
	if (strlen(p->line) != p->line_len) {
		why = "NUL byte in the line";
		ret = -EINVAL;
	} else if (strchr(p->line, '\r')) {
		why = "carriage return (write \\x0d in a label)";
		ret = -EINVAL;
	} else {
		ret = zidiz_directive(&p->board, p->line, &why);
	}
	if (ret) {
		pr_err("zidiz: board rejected, line %u: %s: %s\n", p->lineno, why, shown);
		p->err = ret;
	}
	p->line_len = 0;
}

static int zidiz_board_open(struct inode *inode, struct file *file)
{
	struct zidiz_parse *p = kvzalloc(sizeof(*p), GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	p->board.count = -1;
	p->board.read_bytes = -1;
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
			} else if (p->line_len == ZIDIZ_MAX_LINE) {
				pr_err("zidiz: board rejected, line %u: longer than %d bytes\n",
				       p->lineno + 1, ZIDIZ_MAX_LINE);
				p->err = -EINVAL;
			} else {
				p->line[p->line_len++] = chunk[i];
			}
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

	/* A copy of the descriptor closing (a shell's >&3, a child's exit) is no end of the description. */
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
