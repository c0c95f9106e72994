/*
 * A simulated pin driver. Preloaded (LD_PRELOAD) into the unmodified zidiz
 * binary, it serves "/dev/zidiz0" from a board description and records every
 * call that reaches the device. Every other path and descriptor is passed
 * through to the C library.
 *
 *   ZIDIZ_SIM_BOARD  board description (below); unset: the device is absent
 *   ZIDIZ_SIM_LOG    file that receives one line per device call (optional)
 *   ZIDIZ_SIM_STATE  file that keeps pin levels across runs (optional)
 *
 * Board description, one directive per line, '#' starts a comment line:
 *   pin IDX DIR LEVEL [LABEL]  one map record, in map order. LABEL is the rest
 *                              of the line, \xHH escapes allowed; its first 16
 *                              bytes are kept, a 16-byte label has no NUL.
 *   count N                    count the driver reports (default: the pins);
 *                              positions past the pins are zero records
 *   fail CALL ERRNO            CALL (open|count|map|read|write) fails with
 *                              ERRNO, a name such as EIO or a number
 *   read_bytes N               the value read returns at most N bytes
 *   read_order reverse         the value read lists the records backwards
 *   read_level POS LEVEL       the value read reports LEVEL for position POS
 *   write_result N             the value write returns N
 *
 * Log lines: "open 0x802", "ioctl 0x6701", "ioctl 0x80046702", "read 32",
 * "write 4 {5,1}", "close".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define DEV_PATH "/dev/zidiz0"
#define REQ_PIN_COUNT 0x6701UL
#define REQ_IO_MAP 0x80046702UL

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

static struct {
    int loaded;
    struct sim_pin_cfg *pins; /* npins records */
    long npins;
    long count;
    int fail[CALL_N]; /* errno to fail with, 0 for none */
    long read_bytes;  /* -1: no limit */
    int read_reverse;
    long write_result; /* -1: the size written */
    struct {
        long pos;
        int level;
    } read_levels[64];
    int nread_levels;
} board;

static int sim_fd = -1;

#define REAL(name) real_##name
#define DECLARE_REAL(ret, name, ...)                                 \
    static ret (*real_##name)(__VA_ARGS__);                          \
    static void load_##name(void)                                    \
    {                                                                \
        if (!real_##name)                                            \
            *(void **)&real_##name = dlsym(RTLD_NEXT, #name);        \
    }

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

static void log_call(const char *fmt, ...)
{
    const char *path = getenv("ZIDIZ_SIM_LOG");
    if (!path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

static void die(const char *what, const char *line)
{
    fprintf(stderr, "zidiz_sim: %s: %s\n", what, line);
    exit(99);
}

static int parse_errno(const char *s)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {{"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EAGAIN", EAGAIN},
                 {"EIO", EIO},       {"ENOTTY", ENOTTY}, {"ENOMEM", ENOMEM}, {"EFAULT", EFAULT},
                 {"EINVAL", EINVAL}, {"EPERM", EPERM},   {"ENODEV", ENODEV}, {"EINTR", EINTR}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(s, names[i].name) == 0)
            return names[i].value;
    return atoi(s);
}

static void parse_label(const char *s, char out[16])
{
    size_t n = 0;
    memset(out, 0, 16);
    while (*s && n < 16) {
        unsigned v;
        if (s[0] == '\\' && s[1] == 'x' && sscanf(s + 2, "%2x", &v) == 1) {
            out[n++] = (char)v;
            s += 4;
        } else {
            out[n++] = *s++;
        }
    }
}

static void add_pin(const char *line)
{
    unsigned idx, dir, level;
    int used = 0;
    if (sscanf(line, "pin %u %u %u%n", &idx, &dir, &level, &used) != 3)
        die("bad pin line", line);
    struct sim_pin_cfg *grown = realloc(board.pins, (size_t)(board.npins + 1) * sizeof *grown);
    if (!grown)
        die("out of memory", line);
    board.pins = grown;
    struct sim_pin_cfg *p = &board.pins[board.npins++];
    p->idx = (uint16_t)idx;
    p->dir = (uint8_t)dir;
    p->level = (uint8_t)level;
    const char *lbl = line + used;
    if (*lbl == ' ')
        ++lbl;
    parse_label(lbl, p->lbl);
}

static void load_state(void)
{
    const char *path = getenv("ZIDIZ_SIM_STATE");
    FILE *f = path ? fopen(path, "r") : NULL;
    if (!f)
        return;
    unsigned idx, level;
    while (fscanf(f, "%u %u", &idx, &level) == 2)
        for (long i = 0; i < board.npins; ++i)
            if (board.pins[i].idx == idx)
                board.pins[i].level = (uint8_t)level;
    fclose(f);
}

static void save_state(void)
{
    const char *path = getenv("ZIDIZ_SIM_STATE");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (!f)
        return;
    for (long i = 0; i < board.npins; ++i)
        fprintf(f, "%u %u\n", board.pins[i].idx, board.pins[i].level);
    fclose(f);
}

/* Returns 0 when no board is configured: the device is then absent. */
static int load_board(void)
{
    if (board.loaded)
        return 1;
    const char *path = getenv("ZIDIZ_SIM_BOARD");
    if (!path)
        return 0;
    FILE *f = fopen(path, "r");
    if (!f)
        die("cannot read board", path);
    board.count = -1;
    board.read_bytes = -1;
    board.write_result = -1;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        char call[16], err[32];
        long a, b;
        if (line[0] == '#' || line[0] == '\0')
            continue;
        if (strncmp(line, "pin ", 4) == 0) {
            add_pin(line);
        } else if (sscanf(line, "count %ld", &a) == 1) {
            board.count = a;
        } else if (sscanf(line, "fail %15s %31s", call, err) == 2) {
            int c = 0;
            while (c < CALL_N && strcmp(call, call_names[c]) != 0)
                ++c;
            if (c == CALL_N)
                die("unknown call", line);
            board.fail[c] = parse_errno(err);
        } else if (sscanf(line, "read_bytes %ld", &a) == 1) {
            board.read_bytes = a;
        } else if (strcmp(line, "read_order reverse") == 0) {
            board.read_reverse = 1;
        } else if (sscanf(line, "read_level %ld %ld", &a, &b) == 2 && board.nread_levels < 64) {
            board.read_levels[board.nread_levels].pos = a;
            board.read_levels[board.nread_levels].level = (int)b;
            ++board.nread_levels;
        } else if (sscanf(line, "write_result %ld", &a) == 1) {
            board.write_result = a;
        } else {
            die("unknown directive", line);
        }
    }
    fclose(f);
    if (board.count < 0)
        board.count = board.npins;
    load_state();
    board.loaded = 1;
    return 1;
}

/* The tool's own leak checks run at exit; the board must not count there. */
__attribute__((destructor)) static void free_board(void)
{
    free(board.pins);
    board.pins = NULL;
    board.npins = 0;
}

static int fail_with(int call)
{
    if (!board.fail[call])
        return 0;
    errno = board.fail[call];
    return 1;
}

static int sim_open(int flags)
{
    log_call("open 0x%x", (unsigned)flags);
    if (fail_with(CALL_OPEN))
        return -1;
    load_open();
    /* A real descriptor, so the number is unique and close works as usual. */
    int fd = REAL(open)("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        sim_fd = fd;
    return fd;
}

static int is_device(const char *path) { return path && strcmp(path, DEV_PATH) == 0; }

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
    if (is_device(path) && load_board())
        return sim_open(flags);
    load_open();
    return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    if (is_device(path) && load_board())
        return sim_open(flags);
    load_open64();
    return REAL(open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    if (is_device(path) && load_board())
        return sim_open(flags);
    load_openat();
    return REAL(openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    if (is_device(path) && load_board())
        return sim_open(flags);
    load_openat64();
    return REAL(openat64)(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    if (is_device(path) && load_board())
        return sim_open(flags);
    load___open_2();
    return REAL(__open_2)(path, flags);
}

int __open64_2(const char *path, int flags)
{
    if (is_device(path) && load_board())
        return sim_open(flags);
    load___open64_2();
    return REAL(__open64_2)(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    if (is_device(path) && load_board())
        return sim_open(flags);
    load___openat_2();
    return REAL(__openat_2)(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    if (is_device(path) && load_board())
        return sim_open(flags);
    load___openat64_2();
    return REAL(__openat64_2)(dirfd, path, flags);
}

static int level_read_at(long pos)
{
    int level = pos < board.npins ? board.pins[pos].level : 0;
    for (int i = 0; i < board.nread_levels; ++i)
        if (board.read_levels[i].pos == pos)
            level = board.read_levels[i].level;
    return level;
}

static ssize_t sim_read(void *buf, size_t len)
{
    log_call("read %zu", len);
    if (fail_with(CALL_READ))
        return -1;
    size_t avail = (size_t)board.count * sizeof(struct sim_pin_state);
    size_t n = len < avail ? len : avail;
    if (board.read_bytes >= 0 && (size_t)board.read_bytes < n)
        n = (size_t)board.read_bytes;
    unsigned char *out = buf;
    for (size_t off = 0; off < n; off += sizeof(struct sim_pin_state)) {
        long rec = (long)(off / sizeof(struct sim_pin_state));
        long pos = board.read_reverse ? board.count - 1 - rec : rec;
        struct sim_pin_state st = {pos < board.npins ? board.pins[pos].idx : 0,
                                   (uint16_t)level_read_at(pos)};
        size_t chunk = n - off < sizeof st ? n - off : sizeof st;
        memcpy(out + off, &st, chunk);
    }
    return (ssize_t)n;
}

ssize_t read(int fd, void *buf, size_t len)
{
    if (fd >= 0 && fd == sim_fd)
        return sim_read(buf, len);
    load_read();
    return REAL(read)(fd, buf, len);
}

ssize_t __read_chk(int fd, void *buf, size_t len, size_t buflen)
{
    if (fd >= 0 && fd == sim_fd)
        return sim_read(buf, len);
    load___read_chk();
    return REAL(__read_chk)(fd, buf, len, buflen);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    if (fd < 0 || fd != sim_fd) {
        load_write();
        return REAL(write)(fd, buf, len);
    }
    char recs[256] = "";
    size_t used = 0;
    const unsigned char *in = buf;
    for (size_t off = 0; off + 4 <= len && used + 16 < sizeof recs; off += 4) {
        struct sim_pin_state st;
        memcpy(&st, in + off, sizeof st);
        used += (size_t)snprintf(recs + used, sizeof recs - used, " {%u,%u}", st.idx, st.level);
    }
    log_call("write %zu%s", len, recs);
    if (fail_with(CALL_WRITE))
        return -1;
    for (size_t off = 0; off + 4 <= len; off += 4) {
        struct sim_pin_state st;
        memcpy(&st, in + off, sizeof st);
        for (long i = 0; i < board.npins; ++i)
            if (board.pins[i].idx == st.idx)
                board.pins[i].level = (uint8_t)st.level;
    }
    save_state();
    return board.write_result >= 0 ? (ssize_t)board.write_result : (ssize_t)len;
}

int close(int fd)
{
    load_close();
    if (fd >= 0 && fd == sim_fd) {
        log_call("close");
        sim_fd = -1;
    }
    return REAL(close)(fd);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd < 0 || fd != sim_fd) {
        load_ioctl();
        return REAL(ioctl)(fd, req, arg);
    }
    log_call("ioctl 0x%lx", req);
    if (req == REQ_PIN_COUNT) {
        if (fail_with(CALL_COUNT))
            return -1;
        return (int)board.count;
    }
    if (req == REQ_IO_MAP) {
        if (fail_with(CALL_MAP))
            return -1;
        if (board.count > 0 && !arg) {
            errno = EFAULT;
            return -1;
        }
        struct sim_pin_cfg *out = arg;
        for (long i = 0; i < board.count; ++i) {
            if (i < board.npins)
                out[i] = board.pins[i];
            else
                memset(&out[i], 0, sizeof out[i]);
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}
