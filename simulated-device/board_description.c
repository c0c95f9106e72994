// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * The board description format. One directive per line, words separated by
 * exactly one space; an empty line is blank and '#' in the first column
 * starts a comment:
 *
 *   pin IDX DIR LEVEL [LABEL]   a map record; LABEL is the rest of the line
 *   count N                     the pin count the driver reports
 *   fail CALL ERRNO             CALL fails with ERRNO
 *   return CALL VALUE [ERRNO]   CALL does its work but returns VALUE
 *   map_fill none               the map request leaves the array untouched
 *   read_bytes N                the value read fills at most N bytes
 *   read_order reverse          the value read lists the records backwards
 *   read_level POS LEVEL        the value read reports LEVEL for position POS
 *
 * Lines are read as they come; the first one that is no line of the format
 * is the reader's verdict on the whole description.
 */
#include "board_description.h"

#ifdef __KERNEL__
#include <linux/errno.h>
#else
#include <errno.h>
#endif

#define INT_MAX_VALUE 2147483647
#define INT_MIN_VALUE (-INT_MAX_VALUE - 1)
/* No directive, call or errno name is longer, so a longer word is refused at once. */
#define WORD_MAX 15

static const char *const call_names[CALL_N] = {
	"open", "count", "map", "read", "write"
};

static const struct {
	const char *name;
	int value;
} errno_names[] = {
	{ "EPERM", EPERM },	{ "ENOENT", ENOENT }, { "EINTR", EINTR },   { "EIO", EIO },
	{ "ENXIO", ENXIO },	{ "EBADF", EBADF },   { "EAGAIN", EAGAIN }, { "ENOMEM", ENOMEM },
	{ "EACCES", EACCES },	{ "EFAULT", EFAULT }, { "EBUSY", EBUSY },   { "ENODEV", ENODEV },
	{ "EINVAL", EINVAL },	{ "ENOTTY", ENOTTY }, { "ENOSPC", ENOSPC }, { "EPIPE", EPIPE },
	{ "ETIMEDOUT", ETIMEDOUT }, { NULL, 0 },
};

/*
 * A word of a line is the len bytes at s. It is never empty and never longer
 * than WORD_MAX, and it is not NUL-terminated: it points into the line.
 */
struct word {
	const char *s;
	size_t len;
};

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static int hex_value(char c)
{
	if (is_digit(c))
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static bool word_is(const struct word *w, const char *want)
{
	size_t i;

	for (i = 0; i < w->len; i++)
		if (want[i] != w->s[i])
			return false;
	return want[w->len] == '\0';
}

static bool reject(struct zidiz_format *f, const char *why)
{
	f->why = why;
	return false;
}

/* Reads the word at *s and the one space after it, if any. */
static bool next_word(struct zidiz_format *f, const char **s, struct word *w)
{
	size_t n = 0;

	while ((*s)[n] && (*s)[n] != ' ')
		n++;
	if (n == 0 || n > WORD_MAX)
		return reject(f, "missing or overlong word");
	w->s = *s;
	w->len = n;
	*s += (*s)[n] == ' ' ? n + 1 : n;
	return true;
}

/*
 * Reads one decimal number in lo..hi at *s: digits with an optional minus, no
 * plus sign or white space, followed by one space or the end of the text,
 * either of which is consumed.
 */
static bool next_number(struct zidiz_format *f, const char **s, s64 lo, s64 hi,
			const char *why, s64 *out)
{
	const char *p = *s;
	bool minus = *p == '-';
	s64 v = 0;

	if (minus)
		p++;
	if (!is_digit(*p))
		return reject(f, why);
	/*
	 * Past the magnitude of INT_MIN the value only needs to stay out of
	 * range, for either sign: it stops growing there, and can't overflow.
	 */
	for (; is_digit(*p); p++)
		if (v <= INT_MAX_VALUE + 1LL)
			v = v * 10 + (*p - '0');
	if (*p != ' ' && *p != '\0')
		return reject(f, why);
	if (minus)
		v = -v;
	if (v < lo || v > hi)
		return reject(f, why);
	*s = *p == ' ' ? p + 1 : p;
	*out = v;
	return true;
}

static bool word_number(struct zidiz_format *f, const struct word *w, s64 lo, s64 hi,
			const char *why, s64 *out)
{
	char text[WORD_MAX + 1];
	const char *s = text;
	size_t i;

	for (i = 0; i < w->len; i++)
		text[i] = w->s[i];
	text[w->len] = '\0';
	return next_number(f, &s, lo, hi, why, out);
}

static bool next_errno(struct zidiz_format *f, const char **s, int *out, bool *simulator_only)
{
	struct word w;
	size_t i;
	s64 v;

	if (!next_word(f, s, &w))
		return false;
	for (i = 0; errno_names[i].name; i++) {
		if (word_is(&w, errno_names[i].name)) {
			*out = errno_names[i].value;
			return true;
		}
	}
	if (!word_number(f, &w, 1, 4095, "unknown errno", &v))
		return false;
	/* The kernel's own codes (restart requests and the like) never reach a program. */
	if (v >= 512 && v <= 531) {
		f->why = "errno 512..531 is the kernel's own";
		*simulator_only = true;
	}
	*out = (int)v;
	return true;
}

static bool next_call(struct zidiz_format *f, const char **s, int first, int *out)
{
	struct word w;
	int c;

	if (!next_word(f, s, &w))
		return false;
	for (c = first; c < CALL_N; c++) {
		if (word_is(&w, call_names[c])) {
			*out = c;
			return true;
		}
	}
	return reject(f, "unknown call");
}

/* Reads the one word that map_fill and read_order take ("none", "reverse"). */
static bool next_keyword(struct zidiz_format *f, const char **s, const char *want)
{
	struct word w;

	if (!next_word(f, s, &w))
		return false;
	return word_is(&w, want) || reject(f, "unknown directive");
}

/*
 * Reads a label. The map record keeps its first 16 bytes, a \xHH escape
 * counting as one, and the rest of the line is not read, so a bad escape
 * past those bytes is no fault.
 */
static bool read_label(struct zidiz_format *f, const char *s, char *lbl, size_t size)
{
	size_t n;

	for (n = 0; n < size; n++)
		lbl[n] = 0;
	for (n = 0; *s && n < size; n++) {
		if (s[0] == '\\' && s[1] == 'x') {
			int hi = hex_value(s[2]);
			int lo = hi < 0 ? -1 : hex_value(s[3]);

			if (lo < 0)
				return reject(f, "\\x needs two hex digits");
			lbl[n] = (char)(hi * 16 + lo);
			s += 4;
		} else {
			lbl[n] = *s++;
		}
	}
	return true;
}

static enum zidiz_verdict add_pin(struct zidiz_format *f, const char *s)
{
	struct zidiz_board *b = f->board;
	struct tvk_io_pin_cfg pin;
	s64 idx, dir, level;

	/* The label starts after exactly one space, so any more spaces are part of it. */
	if (!next_number(f, &s, 0, 65535, "idx not in 0..65535", &idx) ||
	    !next_number(f, &s, 0, 255, "direction not in 0..255", &dir) ||
	    !next_number(f, &s, 0, 255, "level not in 0..255", &level))
		return ZIDIZ_LINE_BAD;
	if (b->npins == ZIDIZ_FORMAT_MAX_PINS) {
		f->why = "too many pins";
		return ZIDIZ_LINE_BAD;
	}
	if (!read_label(f, s, pin.lbl, sizeof(pin.lbl)))
		return ZIDIZ_LINE_BAD;
	pin.idx = (u16)idx;
	pin.dir = (u8)dir;
	pin.level = (u8)level;
	if (b->npins == b->pins_cap &&
	    f->grow_pins(b, b->pins_cap ? 2 * b->pins_cap : 64) != 0) {
		f->why = "out of memory";
		return ZIDIZ_LINE_NO_MEMORY;
	}
	b->pins[b->npins++] = pin;
	return ZIDIZ_LINE_OK;
}

static bool fail_call(struct zidiz_format *f, const char **s, bool *simulator_only)
{
	int c, err;

	if (!next_call(f, s, CALL_OPEN, &c) || !next_errno(f, s, &err, simulator_only))
		return false;
	f->board->result[c] = (struct zidiz_outcome){ true, -1, err };
	return true;
}

static bool return_call(struct zidiz_format *f, const char **s, bool *simulator_only)
{
	int c, err = 0;
	s64 v;

	if (!next_call(f, s, CALL_COUNT, &c) ||
	    !next_number(f, s, INT_MIN_VALUE, INT_MAX_VALUE, "value not an int", &v))
		return false;
	/*
	 * The count request's result is the map's size, so a count of 0 or more
	 * is written as a count directive, which the map then follows.
	 */
	if (c == CALL_COUNT && v >= 0)
		return reject(f, "a count of 0 or more is set with count N");
	if (**s && !next_errno(f, s, &err, simulator_only))
		return false;
	/*
	 * A system call gives a program either -1 and an errno or a result of 0
	 * or more, so anything else is for the simulator alone.
	 */
	if (err ? v != -1 : v < 0) {
		f->why = "only -1 with an errno, or a value >= 0, can come from the kernel";
		*simulator_only = true;
	}
	f->board->result[c] = (struct zidiz_outcome){ true, (int)v, err };
	return true;
}

static bool add_read_level(struct zidiz_format *f, const char **s)
{
	struct zidiz_board *b = f->board;
	s64 pos, level;

	if (b->nread_levels == ZIDIZ_FORMAT_MAX_READ_LEVELS)
		return reject(f, "more than 64 read_level lines");
	if (!next_number(f, s, 0, INT_MAX_VALUE, "position not in 0..2147483647", &pos) ||
	    !next_number(f, s, 0, 65535, "level not in 0..65535", &level))
		return false;
	b->read_levels[b->nread_levels].pos = (u32)pos;
	b->read_levels[b->nread_levels].level = (u16)level;
	b->nread_levels++;
	return true;
}

/* Reads every directive but pin: its words, and nothing may follow them. */
static bool read_directive(struct zidiz_format *f, const struct word *name, const char *s,
			   bool *simulator_only)
{
	struct zidiz_board *b = f->board;
	bool ok;

	if (word_is(name, "count")) {
		ok = next_number(f, &s, 0, INT_MAX_VALUE, "count not in 0..2147483647", &b->count);
	} else if (word_is(name, "fail")) {
		ok = fail_call(f, &s, simulator_only);
	} else if (word_is(name, "return")) {
		ok = return_call(f, &s, simulator_only);
	} else if (word_is(name, "map_fill")) {
		ok = next_keyword(f, &s, "none");
		b->map_fill_none = b->map_fill_none || ok;
	} else if (word_is(name, "read_bytes")) {
		ok = next_number(f, &s, 0, INT_MAX_VALUE, "byte count not in 0..2147483647",
				 &b->read_bytes);
	} else if (word_is(name, "read_order")) {
		ok = next_keyword(f, &s, "reverse");
		b->read_reverse = b->read_reverse || ok;
	} else if (word_is(name, "read_level")) {
		ok = add_read_level(f, &s);
	} else {
		ok = reject(f, "unknown directive");
	}
	return ok && (!*s || reject(f, "trailing text"));
}

void zidiz_format_start(struct zidiz_format *f, struct zidiz_board *board,
			int (*grow_pins)(struct zidiz_board *board, u32 cap))
{
	int c;

	f->board = board;
	f->grow_pins = grow_pins;
	f->lineno = 0;
	f->why = "";
	board->npins = 0;
	board->count = -1;
	for (c = 0; c < CALL_N; c++)
		board->result[c] = (struct zidiz_outcome){ false, 0, 0 };
	board->map_fill_none = false;
	board->read_bytes = -1;
	board->read_reverse = false;
	board->nread_levels = 0;
}

enum zidiz_verdict zidiz_format_line(struct zidiz_format *f, const char *line, size_t len)
{
	bool simulator_only = false;
	struct word name;
	const char *s = line;
	size_t i;

	f->lineno++;
	f->why = "";
	if (len > ZIDIZ_FORMAT_MAX_LINE) {
		f->why = "line too long";
		return ZIDIZ_LINE_BAD;
	}
	for (i = 0; i < len; i++) {
		if (line[i] == '\0') {
			f->why = "NUL byte in the line";
			return ZIDIZ_LINE_BAD;
		}
	}
	for (i = 0; i < len; i++) {
		if (line[i] == '\r') {
			f->why = "carriage return (write \\x0d in a label)";
			return ZIDIZ_LINE_BAD;
		}
	}
	/* An editor's byte-order mark shows neither there nor in a message
	 * that quotes the line, so it is named.
	 */
	if (f->lineno == 1 && len >= 3 && (u8)line[0] == 0xef && (u8)line[1] == 0xbb &&
	    (u8)line[2] == 0xbf) {
		f->why = "UTF-8 byte-order mark (save the file without one)";
		return ZIDIZ_LINE_BAD;
	}
	if (len == 0 || line[0] == '#')
		return ZIDIZ_LINE_OK;
	if (!next_word(f, &s, &name))
		return ZIDIZ_LINE_BAD;
	if (word_is(&name, "pin"))
		return add_pin(f, s);
	if (!read_directive(f, &name, s, &simulator_only))
		return ZIDIZ_LINE_BAD;
	return simulator_only ? ZIDIZ_LINE_SIMULATOR_ONLY : ZIDIZ_LINE_OK;
}
