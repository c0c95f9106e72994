/*
 * A simulated pin driver. Preloaded (LD_PRELOAD) into the unmodified zidiz
 * binary, it serves "/dev/zidiz0" from a board description and records every
 * call that reaches the device. Every other path and descriptor is passed
 * through to the C library.
 *
 *   ZIDIZ_SIM_BOARD  board description (see below); unset: the device is absent
 *   ZIDIZ_SIM_LOG    file that receives one line per device call (optional;
 *                    a line it can't take stops the run:
 *                    "zidiz_sim: call log rejected: ...", status 97)
 *   ZIDIZ_SIM_STATE  file that keeps pin levels across runs (optional; locked,
 *                    so concurrent runs lose no level; levels of another
 *                    board are not taken); any fault in it stops the run:
 *                    "zidiz_sim: state file rejected: ...", status 97
 *
 * The board description is read by format/board_format.c, the same code as
 * the emulated board's kernel driver reads it with; what only a stand-in like
 * this one can do (a result below -1, -1 without errno, the kernel's own
 * errnos) is carried out here. A line it refuses stops the run:
 * "zidiz_sim: board rejected: FILE:LINE: WHY: LINE", status 97, the line
 * cut after 80 bytes.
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
/* It defines open and open64 both, so it can't be built with 64-bit file
 * offsets; its own calls name the 64-bit functions instead. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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

#include "board_format.h"

#define DEV_PATH "/dev/zidiz0"
#define REQ_PIN_COUNT 0x6701UL
#define REQ_IO_MAP 0x80046702UL
#define REJECTED_STATUS 97

struct sim_pin_state {
    uint16_t idx;
    uint16_t level;
};
_Static_assert(sizeof(struct zidiz_pin_cfg) == 20, "map record");
_Static_assert(sizeof(struct sim_pin_state) == 4, "value record");

static struct zidiz_board board;
static int board_present;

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

/* Set once the process is exiting: exit can't be called again then. */
static int unloading;
static int log_failed;

/* A call the log can't take stops the run: a test reading the log would
 * pass on the lines it lost. */
static void log_call(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_call(const char *fmt, ...)
{
    const char *path = getenv("ZIDIZ_SIM_LOG");
    if (!path || log_failed)
        return;
    int saved = errno;
    FILE *f = fopen64(path, "ae");
    int failed = !f;
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        failed = vfprintf(f, fmt, ap) < 0 || fputc('\n', f) == EOF;
        va_end(ap);
        failed |= fclose(f) != 0;
    }
    if (failed) {
        log_failed = 1;
        fprintf(stderr, "zidiz_sim: call log rejected: %s: %s\n", path, strerror(errno ? errno : EIO));
        if (unloading)
            _exit(REJECTED_STATUS);
        exit(REJECTED_STATUS);
    }
    errno = saved;
}

/* Reads one line of at most max bytes and its line feed into buf, which has
 * room for max + 2, without allocating: a line without end is no reason to
 * run out of memory. Gives the bytes read (max + 1 without a line feed when
 * the line is longer; the rest is left unread), 0 at the end, -1 on an
 * error. */
static long read_line(FILE *f, char *buf, size_t max)
{
    size_t n = 0;
    int c = 0;
    while (n <= max && c != '\n' && (c = getc(f)) != EOF)
        buf[n++] = (char)c;
    buf[n] = '\0';
    return ferror(f) ? -1 : (long)n;
}

/* ---- the board description ---- */

static const char *board_path;
static int board_line;
static const char *board_text;

/* The line is shown as far as a reader would look for it. */
#define SHOWN_BYTES 80

static void reject(const char *why)
{
    int cut = strlen(board_text) > SHOWN_BYTES;
    fprintf(stderr, "zidiz_sim: board rejected: %s:%d: %s: %.*s%s\n", board_path, board_line, why,
            SHOWN_BYTES, board_text, cut ? "..." : "");
    exit(REJECTED_STATUS);
}

static int grow_pins(struct zidiz_board *b, uint32_t cap)
{
    struct zidiz_pin_cfg *grown = realloc(b->pins, (size_t)cap * sizeof *grown);
    if (!grown)
        return -1;
    b->pins = grown;
    b->pins_cap = cap;
    return 0;
}

/* The board's identity in the state file: FNV-1a over its bytes. */
static uint64_t board_hash = 14695981039346656037ULL;

static void hash_bytes(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        board_hash = (board_hash ^ (unsigned char)p[i]) * 1099511628211ULL;
}

/* Opens the description without waiting on a FIFO; a directory or a
 * socket is no description. */
static FILE *open_board(void)
{
    int fd = REAL(open)(board_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat64 st;
    if (fd >= 0 && fstat64(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) ||
                                            S_ISSOCK(st.st_mode))) {
        REAL(close)(fd);
        fd = -1;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (!S_ISDIR(st.st_mode)) {
            board_text = "not a regular file";
            reject("cannot read the description");
        }
    }
    FILE *f = fd >= 0 ? fdopen(fd, "r") : NULL;
    if (!f) {
        board_text = strerror(errno);
        reject("cannot read the description");
    }
    return f;
}

static void sync_state(const struct sim_pin_state *recs, size_t nrecs);

/* Loaded as the process starts, so that a bad description (or state file)
 * is refused even by a run that never opens the device. */
__attribute__((constructor)) static void load_board(void)
{
    board_path = getenv("ZIDIZ_SIM_BOARD");
    if (!board_path)
        return;
    FILE *f = open_board();
    struct zidiz_format format;
    zidiz_format_start(&format, &board, grow_pins);
    static char line[ZIDIZ_FORMAT_MAX_LINE + 2];
    long got;
    errno = 0;
    while ((got = read_line(f, line, ZIDIZ_FORMAT_MAX_LINE)) > 0) {
        board_text = line;
        size_t len = (size_t)got;
        hash_bytes(line, len);
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        /* What only a stand-in can do is what the simulator is for. */
        enum zidiz_verdict verdict = zidiz_format_line(&format, line, len);
        board_line = (int)format.lineno;
        if (verdict != ZIDIZ_LINE_OK && verdict != ZIDIZ_LINE_STAND_IN)
            reject(format.why);
    }
    /* A read error is no end of the description. */
    if (got < 0) {
        board_text = strerror(errno ? errno : EIO);
        reject("cannot read the description");
    }
    fclose(f);
    if (board.count < 0)
        board.count = board.npins;
    board_present = 1;
    sync_state(NULL, 0);
}

/* The tool's own leak checks run at exit; the board must not count there. */
static void check_raw_writes(int fd);
__attribute__((destructor)) static void unload_board(void)
{
    unloading = 1;
    if (ndev_fds > 0)
        check_raw_writes(dev_fds[0]);
    free(board.pins);
    board.pins = NULL;
    board.npins = 0;
}

/* ---- levels kept across runs ---- */

/* The state file: a first line "board HASH" naming the board the levels
 * belong to, then one "IDX LEVEL" line per pin, in the board's order.
 * Levels kept for another board are not this board's: the file starts
 * over. */
static const char *state_path;

static void reject_state(const char *why)
{
    fprintf(stderr, "zidiz_sim: state file rejected: %s: %s\n", state_path, why);
    exit(REJECTED_STATUS);
}

/* Reads decimal digits at *s, at most max; -1 when there are none or too many. */
static long state_number(const char **s, long max)
{
    long v = 0;
    const char *p = *s;
    while (*p >= '0' && *p <= '9' && v <= max)
        v = v * 10 + (*p++ - '0');
    if (p == *s || v > max)
        return -1;
    *s = p;
    return v;
}

static void reject_state_line(long n, const char *why)
{
    char text[64];
    snprintf(text, sizeof text, "line %ld %s", n, why);
    reject_state(text);
}

/* Reads "IDX LEVEL" for the pin at pos, into it when apply is set and the
 * idx is that pin's: pins may share an idx, so a level is a position's.
 * Anything else is refused, whichever board the file belongs to. */
static void apply_state_line(const char *line, long n, uint32_t pos, int apply)
{
    const char *s = line;
    long idx = state_number(&s, 65535);
    long level = idx >= 0 && *s++ == ' ' ? state_number(&s, 255) : -1;
    if (level < 0 || *s != '\0')
        reject_state_line(n, "is not 'IDX LEVEL'");
    if (apply && pos < board.npins && board.pins[pos].idx == idx)
        board.pins[pos].level = (uint8_t)level;
}

/* Applies the state file's levels to the board; with records, first applies
 * those and writes the result back, all under one lock. Any failure stops
 * the run: a level lost silently would pass a test that should fail. */
static void sync_state(const struct sim_pin_state *recs, size_t nrecs)
{
    state_path = getenv("ZIDIZ_SIM_STATE");
    if (!state_path)
        return;
    int fd = REAL(open)(state_path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        reject_state(strerror(errno));
    if (fd <= 2) {
        /* On a closed standard descriptor, a message meant for stderr
         * would land in the file. */
        int high = REAL(fcntl)(fd, F_DUPFD_CLOEXEC, 3);
        REAL(close)(fd);
        fd = high;
        if (fd < 0)
            reject_state(strerror(errno));
    }
    struct stat64 st;
    if (fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode))
        reject_state("not a regular file");
    if (flock(fd, LOCK_EX) != 0)
        reject_state(strerror(errno));
    FILE *f = fdopen(fd, "r+");
    if (!f)
        reject_state(strerror(errno));
    char header[32];
    snprintf(header, sizeof header, "board %016llx", (unsigned long long)board_hash);
    char line[64];
    long got;
    long n = 0;
    int ours = 1;
    errno = 0;
    while ((got = read_line(f, line, sizeof line - 2)) > 0) {
        ++n;
        if (line[got - 1] != '\n' && got > (long)sizeof line - 2)
            reject_state_line(n, "is too long");
        if (line[got - 1] != '\n')
            reject_state("unterminated last line");
        line[got - 1] = '\0';
        if (strlen(line) != (size_t)got - 1)
            reject_state_line(n, "holds a NUL byte");
        if (n == 1) {
            if (strncmp(line, "board ", 6) != 0)
                reject_state("no 'board' line first");
            ours = strcmp(line, header) == 0;
        } else {
            apply_state_line(line, n, (uint32_t)(n - 2), ours);
        }
    }
    if (got < 0)
        reject_state(strerror(errno ? errno : EIO));
    if (nrecs > 0) {
        for (size_t r = 0; r < nrecs; ++r)
            for (uint32_t i = 0; i < board.npins; ++i)
                if (board.pins[i].idx == recs[r].idx)
                    board.pins[i].level = (uint8_t)recs[r].level;
        rewind(f);
        if (ftruncate64(fd, 0) != 0)
            reject_state(strerror(errno));
        fprintf(f, "%s\n", header);
        for (uint32_t i = 0; i < board.npins; ++i)
            fprintf(f, "%u %u\n", board.pins[i].idx, board.pins[i].level);
        if (fflush(f) != 0 || ferror(f))
            reject_state(strerror(errno));
    }
    if (fclose(f) != 0) /* releases the lock */
        reject_state(strerror(errno));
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
    struct stat64 st;
    if (fstat64(fd, &st) == 0 && st.st_size > 0) {
        log_call("!raw write %lld", (long long)st.st_size);
        if (ftruncate64(fd, 0) != 0)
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
    const struct zidiz_outcome *o = &board.result[call];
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

static int is_device(const char *path) { return board_present && path && strcmp(path, DEV_PATH) == 0; }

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

static uint16_t level_read_at(int64_t pos)
{
    uint16_t level = pos < board.npins ? board.pins[pos].level : 0;
    for (uint32_t i = 0; i < board.nread_levels; ++i)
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
        int64_t rec = (int64_t)(off / sizeof(struct sim_pin_state));
        int64_t pos = board.read_reverse ? board.count - 1 - rec : rec;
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
        for (uint32_t i = 0; i < board.npins; ++i)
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
        struct zidiz_pin_cfg *out = arg;
        for (int64_t i = 0; i < board.count && !board.map_fill_none; ++i) {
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
