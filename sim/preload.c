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
 *   ZIDIZ_SIM_IMAGE  zidiz-sim's image of ZIDIZ_SIM_BOARD, read once before
 *                    the run started: used instead of the text while
 *                    ZIDIZ_SIM_BOARD names the description it was made from
 *   ZIDIZ_SIM_LOST   a file made when the log loses a call ("log" is added
 *                    to it) or the state file is rejected ("state"), so that
 *                    the run fails however COMMAND takes the process's end
 *
 * Nothing is read until a process opens the device: a process that never
 * does costs no more than the loading of this library.
 *
 * The board description is read by simulated-device/board_description.c,
 * and what each call answers and logs is decided by
 * simulated-device/device_calls.c: the emulated board's test driver builds
 * the same two files, so a board means the same on both. What only a
 * simulator in user space can do (a result below -1, -1 without errno, the
 * kernel's own errnos) is carried out here. A line it refuses stops the run:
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
#include <limits.h>
#include <signal.h>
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

#include "board_description.h"
#include "board_state.h"
#include "device_calls.h"
#include "zidiz.h"

#define REJECTED_STATUS 97

static struct zidiz_board board;
/* Writes put the levels in the board's own pin records. */
static const struct zidiz_device device = {&board, NULL};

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

/* Marks the run failed, whatever COMMAND makes of this process's end, by
 * what failed it: "log" or "state". */
static void mark_lost(const char *what)
{
    const char *lost = getenv("ZIDIZ_SIM_LOST");
    int fd = lost ? REAL(open)(lost, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (fd < 0)
        return;
    /* Where the word can't be written, the mark's presence still fails the
     * run. */
    if (REAL(write)(fd, what, strlen(what)) < 0)
        errno = 0;
    REAL(close)(fd);
}

/* A call the log can't take stops the run: a test reading the log would
 * pass on the lines it lost. */
static void log_call(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_call(const char *fmt, ...)
{
    const char *path = getenv("ZIDIZ_SIM_LOG");
    if (!path || log_failed)
        return;
    int saved = errno;
    /* Past a file size limit the line is refused, as on a full disk,
     * rather than ending the process with no word of the line lost. */
    struct sigaction ignore = {.sa_handler = SIG_IGN}, old;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &old);
    errno = 0;
    FILE *f = fopen64(path, "ae");
    int failed = !f;
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        failed = vfprintf(f, fmt, ap) < 0 || fputc('\n', f) == EOF;
        va_end(ap);
        failed |= fclose(f) != 0;
    }
    int err = errno ? errno : EIO;
    sigaction(SIGXFSZ, &old, NULL);
    if (failed) {
        log_failed = 1;
        mark_lost("log\n");
        char shown[PATH_MAX];
        sim_escape(shown, sizeof shown, path, strlen(path));
        fprintf(stderr, "zidiz_sim: call log rejected: %s: %s\n", shown, strerror(err));
        if (unloading)
            _exit(REJECTED_STATUS);
        exit(REJECTED_STATUS);
    }
    errno = saved;
}

/* ---- the board and its levels ---- */

/* Set once the board is read: at the process's first open of the device, so
 * that a process that never opens it reads nothing. */
static int board_loaded;
static uint64_t board_hash;

static void rejected(const char *err) __attribute__((noreturn));
static void rejected(const char *err)
{
    fprintf(stderr, "zidiz_sim: %s\n", err);
    exit(REJECTED_STATUS);
}

/* Under zidiz-sim, the run's image of the board (read once, before COMMAND
 * started); otherwise, or for another board named meanwhile, its text. */
static void load_board(void)
{
    if (board_loaded)
        return;
    const char *path = getenv("ZIDIZ_SIM_BOARD");
    const char *image = getenv("ZIDIZ_SIM_IMAGE");
    char err[SIM_ERR_SIZE];
    int got = image ? sim_image_read(image, path, &board, &board_hash, err, sizeof err) : 0;
    if (got < 0 || (got == 0 && sim_board_read(path, &board, &board_hash, err, sizeof err) != 0))
        rejected(err);
    board_loaded = 1;
}

/* Applies the state file's levels to the board; with records, first applies
 * those and puts the result in the file, all under one lock. Any failure
 * stops the run: a level lost silently would pass a test that should fail. */
static void sync_state(const struct pin_state *recs, size_t nrecs)
{
    const char *path = getenv("ZIDIZ_SIM_STATE");
    char err[SIM_ERR_SIZE];
    if (path && sim_state_sync(path, &board, board_hash, recs, nrecs, err, sizeof err) != 0) {
        mark_lost("state\n");
        rejected(err);
    }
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
            log_call(ZIDIZ_LOG_CLOSE);
        }
        dev_fds[i] = dev_fds[--ndev_fds];
        return;
    }
}

/* When the board says how the call ends, gives its result and sets errno as
 * the C library would, even for a result no kernel could give. */
static int outcome_of(enum zidiz_call call, long *value)
{
    int err;
    if (!zidiz_device_outcome(&board, call, value, &err))
        return 0;
    if (err)
        errno = err;
    return 1;
}

static int sim_open(int flags)
{
    load_board();
    log_call(ZIDIZ_LOG_OPEN, (unsigned)flags);
    long value;
    if (outcome_of(CALL_OPEN, &value))
        return -1;
    int fd = memfd_create("zidiz0", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fd <= 2)
        log_call(ZIDIZ_LOG_STD_FD, (unsigned)fd);
    add_dev(fd);
    sync_state(NULL, 0);
    return fd;
}

static int is_device(const char *path)
{
    return path && strcmp(path, ZIDIZ_DEV_PATH) == 0 && getenv("ZIDIZ_SIM_BOARD");
}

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

static ssize_t sim_read(void *buf, size_t len)
{
    log_call(ZIDIZ_LOG_READ, len);
    size_t n = (size_t)zidiz_device_read_size(&board, len);
    unsigned char *out = buf;
    for (size_t off = 0; off < n; off += sizeof(struct pin_state)) {
        struct pin_state st;
        zidiz_device_read_record(&device, (int64_t)(off / sizeof st), &st.idx, &st.level);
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
    /* The log shows the first 16 records; every one is written. */
    size_t nrecs = len / sizeof(struct pin_state);
    struct pin_state *recs = malloc((nrecs ? nrecs : 1) * sizeof *recs);
    if (!recs) {
        errno = ENOMEM;
        return -1;
    }
    if (nrecs)
        memcpy(recs, buf, nrecs * sizeof *recs);
    char shown[ZIDIZ_LOG_RECORDS_SIZE] = "";
    size_t used = 0;
    for (size_t r = 0; r < nrecs && r < ZIDIZ_LOG_RECORDS; ++r)
        used += (size_t)snprintf(shown + used, sizeof shown - used, ZIDIZ_LOG_RECORD, recs[r].idx,
                                 recs[r].level);
    log_call(ZIDIZ_LOG_WRITE, len, shown);
    long value;
    int set = outcome_of(CALL_WRITE, &value);
    if (!(set && value < 0)) {
        sim_apply_levels(&board, recs, nrecs);
        sync_state(recs, nrecs);
    }
    free(recs);
    if (set && value < 0)
        return (ssize_t)value;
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
    log_call(ZIDIZ_LOG_IOCTL, req);
    long value;
    int64_t count = zidiz_device_count(&board);
    if (req == IOC_GET_PIN_COUNT) {
        if (outcome_of(CALL_COUNT, &value))
            return (int)value;
        return (int)count;
    }
    if (req == IOC_GET_IO_MAP) {
        if (count > 0 && !arg) {
            errno = EFAULT;
            return -1;
        }
        struct tvk_io_pin_cfg *out = arg;
        for (int64_t i = 0; i < count && !board.map_fill_none; ++i)
            zidiz_device_map_record(&device, i, &out[i]);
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
