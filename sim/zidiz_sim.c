/*
 * A simulated pin driver. Preloaded (LD_PRELOAD) into the unmodified zidiz
 * binary, it serves "/dev/zidiz0" from a board description and records every
 * call that reaches the device. Every other path and descriptor is passed
 * through to the C library.
 *
 *   ZIDIZ_SIM_BOARD  board description (below); unset: the device is absent
 *   ZIDIZ_SIM_LOG    file that receives one line per device call (optional)
 *   ZIDIZ_SIM_STATE  file that keeps pin levels across runs (optional; locked,
 *                    so concurrent runs lose no level)
 *
 * Board description, one directive per line, '#' starts a comment line:
 *   pin IDX DIR LEVEL [LABEL]  one map record, in map order: IDX 0..65535,
 *                              DIR and LEVEL 0..255. LABEL is the rest of the
 *                              line, \xHH escapes allowed; its first 16 bytes
 *                              are kept, a 16-byte label has no NUL.
 *   count N                    count the driver reports, 0..2147483647
 *                              (default: the pins); positions past the pins
 *                              are zero records
 *   fail CALL ERRNO            CALL (open|count|map|read|write) returns -1
 *                              with ERRNO, a name such as EIO or 1..4095
 *   return CALL VALUE [ERRNO]  CALL (count|map|read|write) does its work but
 *                              returns VALUE, any int (for count, negative
 *                              only), with ERRNO if given
 *   map_fill none              the map request leaves the array untouched
 *   read_bytes N               the value read fills at most N bytes
 *   read_order reverse         the value read lists the records backwards
 *   read_level POS LEVEL       the value read reports LEVEL for position POS
 * Anything else stops the run: "zidiz_sim: board rejected: ...", status 97.
 *
 * Log lines: "open 0x802", "ioctl 0x6701", "ioctl 0x80046702", "read 32",
 * "write 4 {5,1}", "close" (the device's last descriptor). Lines starting
 * with '!' are findings against the tool: "!raw write N" for N bytes that
 * reached the device without passing through write() here (the C library's
 * own writes, such as stdio's), "!device on fd N" for the device opened on a
 * standard descriptor.
 *
 * The device is a memfd, so the tool holds a real descriptor: anything that
 * writes to it behind the simulator's back lands there and is found at the
 * last close or at exit. dup, dup2, dup3 and F_DUPFD copies are followed.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define DEV_PATH "/dev/zidiz0"
#define REQ_PIN_COUNT 0x6701UL
#define REQ_IO_MAP 0x80046702UL
#define REJECTED_STATUS 97

struct sim_pin_cfg {
    uint16_t idx;
    uint8_t dir;
    uint8_t level;
    char lbl[16];
};
struct sim_pin_state {
    uint16_t idx;
    uint16_t level;
};
_Static_assert(sizeof(struct sim_pin_cfg) == 20, "map record");
_Static_assert(sizeof(struct sim_pin_state) == 4, "value record");

enum { CALL_OPEN, CALL_COUNT, CALL_MAP, CALL_READ, CALL_WRITE, CALL_N };
static const char *const call_names[CALL_N] = {"open", "count", "map", "read", "write"};

/* What a call returns instead of its own result. */
struct outcome {
    int set;
    long value;
    int err; /* 0: errno left as it is */
};

static struct {
    int present;
    struct sim_pin_cfg *pins; /* npins records */
    long npins;
    long count;
    struct outcome result[CALL_N];
    int map_fill_none;
    long read_bytes; /* -1: no limit */
    int read_reverse;
    struct {
        long pos;
        uint16_t level;
    } read_levels[64];
    int nread_levels;
} board;

/* The descriptors that refer to the device: the open's and its copies. */
static int dev_fds[16];
static int ndev_fds;

#define DECLARE_REAL(ret, name, ...)                                 \
    static ret (*real_##name)(__VA_ARGS__);                          \
    static void load_##name(void)                                    \
    {                                                                \
        if (!real_##name)                                            \
            *(void **)&real_##name = dlsym(RTLD_NEXT, #name);        \
    }
#define REAL(name) (load_##name(), real_##name)

DECLARE_REAL(int, open, const char *, int, ...)
DECLARE_REAL(int, open64, const char *, int, ...)
DECLARE_REAL(int, openat, int, const char *, int, ...)
DECLARE_REAL(int, openat64, int, const char *, int, ...)
DECLARE_REAL(int, __open_2, const char *, int)
DECLARE_REAL(int, __open64_2, const char *, int)
DECLARE_REAL(int, __openat_2, int, const char *, int)
DECLARE_REAL(int, __openat64_2, int, const char *, int)
DECLARE_REAL(ssize_t, read, int, void *, size_t)
DECLARE_REAL(ssize_t, __read_chk, int, void *, size_t, size_t)
DECLARE_REAL(ssize_t, write, int, const void *, size_t)
DECLARE_REAL(int, close, int)
DECLARE_REAL(int, ioctl, int, unsigned long, ...)
DECLARE_REAL(int, dup, int)
DECLARE_REAL(int, dup2, int, int)
DECLARE_REAL(int, dup3, int, int, int)
DECLARE_REAL(int, fcntl, int, int, ...)
DECLARE_REAL(int, fcntl64, int, int, ...)

static void log_call(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_call(const char *fmt, ...)
{
    const char *path = getenv("ZIDIZ_SIM_LOG");
    if (!path)
        return;
    int saved = errno;
    FILE *f = fopen(path, "a");
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f, fmt, ap);
        va_end(ap);
        fputc('\n', f);
        fclose(f);
    }
    errno = saved;
}

/* ---- the board description ---- */

static const char *board_path;
static int board_line;
static const char *board_text;

static void reject(const char *why)
{
    fprintf(stderr, "zidiz_sim: board rejected: %s:%d: %s: %s\n", board_path, board_line, why,
            board_text);
    exit(REJECTED_STATUS);
}

/* Reads one decimal number in lo..hi at *s, which must be followed by a space
 * or the end of the line; advances *s past it. */
static long number(const char **s, long lo, long hi, const char *what)
{
    char *end;
    /* Digits with an optional minus, as the kernel driver reads them: no
     * plus sign, no leading white space. */
    if (!((**s >= '0' && **s <= '9') || (**s == '-' && (*s)[1] >= '0' && (*s)[1] <= '9')))
        reject(what);
    errno = 0;
    long v = strtol(*s, &end, 10);
    if (end == *s || (*end != ' ' && *end != '\0') || errno == ERANGE || v < lo || v > hi)
        reject(what);
    *s = *end == ' ' ? end + 1 : end;
    return v;
}

static int errno_value(const char *s)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {{"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},
                 {"EIO", EIO},       {"ENXIO", ENXIO},   {"EBADF", EBADF},
                 {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES},
                 {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV},
                 {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC},
                 {"EPIPE", EPIPE},   {"ETIMEDOUT", ETIMEDOUT}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(s, names[i].name) == 0)
            return names[i].value;
    return (int)number(&s, 1, 4095, "unknown errno");
}

/* Reads a word of the line into out (at most size - 1 bytes). */
static const char *word(const char *s, char *out, size_t size)
{
    size_t n = strcspn(s, " ");
    if (n == 0 || n >= size)
        reject("missing or overlong word");
    memcpy(out, s, n);
    out[n] = '\0';
    return s[n] == ' ' ? s + n + 1 : s + n;
}

/* Reads the one word a directive takes, such as "none" or "reverse". */
static const char *keyword(const char *s, const char *want)
{
    char w[16];
    s = word(s, w, sizeof w);
    if (strcmp(w, want) != 0)
        reject("unknown directive");
    return s;
}

static int call_named(const char *name, int first)
{
    for (int c = first; c < CALL_N; ++c)
        if (strcmp(name, call_names[c]) == 0)
            return c;
    reject("unknown call");
    return -1;
}

static void parse_label(const char *s, char out[16])
{
    size_t n = 0;
    memset(out, 0, 16);
    while (*s && n < 16) {
        unsigned v = 0;
        if (s[0] == '\\' && s[1] == 'x') {
            /* Exactly two hex digits: sscanf alone would take a sign, white
             * space or one digit, and the skip would run past the line. */
            if (!isxdigit((unsigned char)s[2]) || !isxdigit((unsigned char)s[3]) ||
                sscanf(s + 2, "%2x", &v) != 1)
                reject("\\x needs two hex digits");
            out[n++] = (char)v;
            s += 4;
        } else {
            out[n++] = *s++;
        }
    }
}

static void add_pin(const char *s)
{
    static long room;
    if (board.npins == room) {
        room = room ? 2 * room : 64;
        struct sim_pin_cfg *grown = realloc(board.pins, (size_t)room * sizeof *grown);
        if (!grown)
            reject("out of memory");
        board.pins = grown;
    }
    struct sim_pin_cfg *p = &board.pins[board.npins++];
    p->idx = (uint16_t)number(&s, 0, 65535, "idx not in 0..65535");
    p->dir = (uint8_t)number(&s, 0, 255, "direction not in 0..255");
    p->level = (uint8_t)number(&s, 0, 255, "level not in 0..255");
    parse_label(s, p->lbl);
}

static void directive(const char *line)
{
    char name[16], arg[16];
    const char *s = word(line, name, sizeof name);
    if (strcmp(name, "pin") == 0) {
        add_pin(s);
    } else if (strcmp(name, "count") == 0) {
        board.count = number(&s, 0, INT_MAX, "count not in 0..2147483647");
    } else if (strcmp(name, "fail") == 0) {
        s = word(s, arg, sizeof arg);
        int c = call_named(arg, CALL_OPEN);
        s = word(s, arg, sizeof arg);
        board.result[c] = (struct outcome){1, -1, errno_value(arg)};
    } else if (strcmp(name, "return") == 0) {
        s = word(s, arg, sizeof arg);
        int c = call_named(arg, CALL_COUNT);
        long v = number(&s, INT_MIN, INT_MAX, "value not an int");
        /* A count result is the map's size: one that disagrees with the
         * records the map request fills is a board no tool could survive. */
        if (c == CALL_COUNT && v >= 0)
            reject("a count of 0 or more is set with count N");
        int err = 0;
        if (*s) {
            s = word(s, arg, sizeof arg);
            err = errno_value(arg);
        }
        board.result[c] = (struct outcome){1, v, err};
    } else if (strcmp(name, "map_fill") == 0) {
        s = keyword(s, "none");
        board.map_fill_none = 1;
    } else if (strcmp(name, "read_bytes") == 0) {
        board.read_bytes = number(&s, 0, INT_MAX, "byte count not in 0..2147483647");
    } else if (strcmp(name, "read_order") == 0) {
        s = keyword(s, "reverse");
        board.read_reverse = 1;
    } else if (strcmp(name, "read_level") == 0) {
        if (board.nread_levels == 64)
            reject("more than 64 read_level lines");
        board.read_levels[board.nread_levels].pos = number(&s, 0, INT_MAX, "position not a number");
        board.read_levels[board.nread_levels].level =
            (uint16_t)number(&s, 0, 65535, "level not in 0..65535");
        ++board.nread_levels;
    } else {
        reject("unknown directive");
    }
    if (*s && strcmp(name, "pin") != 0)
        reject("trailing text");
}

/* Loaded as the process starts, so that a bad description is refused even by
 * a run that never opens the device. */
__attribute__((constructor)) static void load_board(void)
{
    board_path = getenv("ZIDIZ_SIM_BOARD");
    if (!board_path)
        return;
    FILE *f = fopen(board_path, "r");
    if (!f) {
        board_text = strerror(errno);
        reject("cannot read the description");
    }
    board.count = -1;
    board.read_bytes = -1;
    char *line = NULL;
    size_t room = 0;
    ssize_t got;
    while ((got = getline(&line, &room, f)) > 0) {
        ++board_line;
        board_text = line;
        size_t len = (size_t)got;
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        /* As long a line as the kernel driver takes. */
        if (len > 4096)
            reject("line too long");
        if (strlen(line) != len)
            reject("NUL byte in the line");
        if (strchr(line, '\r'))
            reject("carriage return (write \\x0d in a label)");
        if (line[0] != '#' && line[0] != '\0')
            directive(line);
    }
    free(line);
    fclose(f);
    if (board.count < 0)
        board.count = board.npins;
    board.present = 1;
}

/* The tool's own leak checks run at exit; the board must not count there. */
static void check_raw_writes(int fd);
__attribute__((destructor)) static void unload_board(void)
{
    if (ndev_fds > 0)
        check_raw_writes(dev_fds[0]);
    free(board.pins);
    board.pins = NULL;
    board.npins = 0;
}

/* ---- levels kept across runs ---- */

/* Applies the state file's levels to the board; with records, first applies
 * those and writes the result back, all under one lock. */
static void sync_state(const struct sim_pin_state *recs, size_t nrecs)
{
    const char *path = getenv("ZIDIZ_SIM_STATE");
    if (!path)
        return;
    int fd = REAL(open)(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        if (fd >= 0)
            REAL(close)(fd);
        return;
    }
    FILE *f = fdopen(fd, "r+");
    if (!f) {
        REAL(close)(fd);
        return;
    }
    unsigned idx, level;
    while (fscanf(f, "%u %u", &idx, &level) == 2)
        for (long i = 0; i < board.npins; ++i)
            if (board.pins[i].idx == idx)
                board.pins[i].level = (uint8_t)level;
    if (nrecs > 0) {
        for (size_t r = 0; r < nrecs; ++r)
            for (long i = 0; i < board.npins; ++i)
                if (board.pins[i].idx == recs[r].idx)
                    board.pins[i].level = (uint8_t)recs[r].level;
        rewind(f);
        if (ftruncate(fd, 0) == 0)
            for (long i = 0; i < board.npins; ++i)
                fprintf(f, "%u %u\n", board.pins[i].idx, board.pins[i].level);
    }
    fclose(f); /* releases the lock */
}

/* ---- the device's descriptors ---- */

static int is_dev(int fd)
{
    for (int i = 0; i < ndev_fds; ++i)
        if (dev_fds[i] == fd)
            return 1;
    return 0;
}

static void add_dev(int fd)
{
    if (fd >= 0 && !is_dev(fd) && ndev_fds < (int)(sizeof dev_fds / sizeof dev_fds[0]))
        dev_fds[ndev_fds++] = fd;
}

static void check_raw_writes(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        log_call("!raw write %lld", (long long)st.st_size);
        if (ftruncate(fd, 0) != 0)
            log_call("!cannot truncate the device file");
    }
}

/* Forgets fd; when it was the device's last descriptor, that is its close. */
static void drop_dev(int fd)
{
    for (int i = 0; i < ndev_fds; ++i) {
        if (dev_fds[i] != fd)
            continue;
        if (ndev_fds == 1) {
            check_raw_writes(fd);
            log_call("close");
        }
        dev_fds[i] = dev_fds[--ndev_fds];
        return;
    }
}

/* Sets errno and gives the value when the board says how CALL ends. */
static int outcome_of(int call, long *value)
{
    const struct outcome *o = &board.result[call];
    if (!o->set)
        return 0;
    if (o->err)
        errno = o->err;
    *value = o->value;
    return 1;
}

static int sim_open(int flags)
{
    log_call("open 0x%x", (unsigned)flags);
    long value;
    if (outcome_of(CALL_OPEN, &value))
        return -1;
    int fd = memfd_create("zidiz0", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fd <= 2)
        log_call("!device on fd %d", fd);
    add_dev(fd);
    sync_state(NULL, 0);
    return fd;
}

static int is_device(const char *path) { return board.present && path && strcmp(path, DEV_PATH) == 0; }

/* The open family: every entry point the C library offers for a plain open. */
#define OPEN_MODE(flags, mode)                      \
    mode_t mode = 0;                                \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {        \
        va_list ap;                                 \
        va_start(ap, flags);                        \
        mode = (mode_t)va_arg(ap, int);             \
        va_end(ap);                                 \
    }

int open(const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    return is_device(path) ? sim_open(flags) : REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    return is_device(path) ? sim_open(flags) : REAL(open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    return is_device(path) ? sim_open(flags) : REAL(openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    return is_device(path) ? sim_open(flags) : REAL(openat64)(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return is_device(path) ? sim_open(flags) : REAL(__open_2)(path, flags);
}

int __open64_2(const char *path, int flags)
{
    return is_device(path) ? sim_open(flags) : REAL(__open64_2)(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return is_device(path) ? sim_open(flags) : REAL(__openat_2)(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return is_device(path) ? sim_open(flags) : REAL(__openat64_2)(dirfd, path, flags);
}

/* ---- the device's calls ---- */

static uint16_t level_read_at(long pos)
{
    uint16_t level = pos < board.npins ? board.pins[pos].level : 0;
    for (int i = 0; i < board.nread_levels; ++i)
        if (board.read_levels[i].pos == pos)
            level = board.read_levels[i].level;
    return level;
}

static ssize_t sim_read(void *buf, size_t len)
{
    log_call("read %zu", len);
    size_t avail = (size_t)board.count * sizeof(struct sim_pin_state);
    size_t n = len < avail ? len : avail;
    if (board.read_bytes >= 0 && (size_t)board.read_bytes < n)
        n = (size_t)board.read_bytes;
    unsigned char *out = buf;
    for (size_t off = 0; off < n; off += sizeof(struct sim_pin_state)) {
        long rec = (long)(off / sizeof(struct sim_pin_state));
        long pos = board.read_reverse ? board.count - 1 - rec : rec;
        struct sim_pin_state st = {pos < board.npins ? board.pins[pos].idx : 0, level_read_at(pos)};
        size_t chunk = n - off < sizeof st ? n - off : sizeof st;
        memcpy(out + off, &st, chunk);
    }
    long value;
    return outcome_of(CALL_READ, &value) ? (ssize_t)value : (ssize_t)n;
}

ssize_t read(int fd, void *buf, size_t len)
{
    return is_dev(fd) ? sim_read(buf, len) : REAL(read)(fd, buf, len);
}

ssize_t __read_chk(int fd, void *buf, size_t len, size_t buflen)
{
    return is_dev(fd) ? sim_read(buf, len) : REAL(__read_chk)(fd, buf, len, buflen);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    if (!is_dev(fd))
        return REAL(write)(fd, buf, len);
    struct sim_pin_state recs[16];
    size_t nrecs = len / sizeof recs[0] < 16 ? len / sizeof recs[0] : 16;
    char shown[16 * 16] = "";
    size_t used = 0;
    for (size_t r = 0; r < nrecs; ++r) {
        memcpy(&recs[r], (const unsigned char *)buf + r * sizeof recs[0], sizeof recs[0]);
        used += (size_t)snprintf(shown + used, sizeof shown - used, " {%u,%u}", recs[r].idx,
                                 recs[r].level);
    }
    log_call("write %zu%s", len, shown);
    long value;
    int set = outcome_of(CALL_WRITE, &value);
    if (set && value < 0)
        return (ssize_t)value;
    for (size_t off = 0; off + 4 <= len; off += 4) {
        struct sim_pin_state st;
        memcpy(&st, (const unsigned char *)buf + off, sizeof st);
        for (long i = 0; i < board.npins; ++i)
            if (board.pins[i].idx == st.idx)
                board.pins[i].level = (uint8_t)st.level;
    }
    sync_state(recs, nrecs);
    return set ? (ssize_t)value : (ssize_t)len;
}

int close(int fd)
{
    drop_dev(fd);
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!is_dev(fd))
        return REAL(ioctl)(fd, req, arg);
    log_call("ioctl 0x%lx", req);
    long value;
    if (req == REQ_PIN_COUNT) {
        if (outcome_of(CALL_COUNT, &value))
            return (int)value;
        return (int)board.count;
    }
    if (req == REQ_IO_MAP) {
        if (board.count > 0 && !arg) {
            errno = EFAULT;
            return -1;
        }
        struct sim_pin_cfg *out = arg;
        for (long i = 0; i < board.count && !board.map_fill_none; ++i) {
            if (i < board.npins)
                out[i] = board.pins[i];
            else
                memset(&out[i], 0, sizeof out[i]);
        }
        return outcome_of(CALL_MAP, &value) ? (int)value : 0;
    }
    errno = ENOTTY;
    return -1;
}

/* ---- copies of the device's descriptor ---- */

int dup(int fd)
{
    int r = REAL(dup)(fd);
    if (r >= 0 && is_dev(fd))
        add_dev(r);
    return r;
}

/* newfd is closed by the copy: forget it first, as close would. */
static int copied_to(int oldfd, int newfd, int r)
{
    if (r >= 0 && oldfd != newfd) {
        if (is_dev(newfd) && !is_dev(oldfd))
            drop_dev(newfd);
        if (is_dev(oldfd))
            add_dev(newfd);
    }
    return r;
}

int dup2(int oldfd, int newfd) { return copied_to(oldfd, newfd, REAL(dup2)(oldfd, newfd)); }

int dup3(int oldfd, int newfd, int flags)
{
    return copied_to(oldfd, newfd, REAL(dup3)(oldfd, newfd, flags));
}

#define FCNTL(name)                                                  \
    int name(int fd, int cmd, ...)                                   \
    {                                                                \
        va_list ap;                                                  \
        va_start(ap, cmd);                                           \
        void *arg = va_arg(ap, void *);                              \
        va_end(ap);                                                  \
        int r = REAL(name)(fd, cmd, arg);                            \
        if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && is_dev(fd)) \
            add_dev(r);                                              \
        return r;                                                    \
    }
FCNTL(fcntl)
FCNTL(fcntl64)
