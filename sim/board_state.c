/*
 * A run's board and its levels; see board_state.h. Built into zidiz-sim and
 * into the preloaded simulator, where its calls of open, close and fcntl pass
 * through the simulator's own to the C library's.
 */
#define _GNU_SOURCE
#include "board_state.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* A message quotes at most this much of a description's line: a reader looks
 * no further for the fault. */
#define SHOWN_BYTES 80

/* Returns the length of the UTF-8 sequence at s (n bytes left) that a
 * terminal shows as one character. It returns 0 for a byte that begins no
 * such sequence, for the C1 controls (U+0080..U+009F), which terminals act
 * on rather than show, and for U+FEFF, the byte-order mark, which shows as
 * nothing. */
static size_t utf8_char(const unsigned char *s, size_t n)
{
    size_t len = s[0] >= 0xf0 && s[0] <= 0xf4 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 && s[0] < 0xe0 ? 2 : 0;
    if (len == 0 || len > n)
        return 0;
    for (size_t i = 1; i < len; ++i)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    unsigned long c = s[0] & (0x7f >> len);
    for (size_t i = 1; i < len; ++i)
        c = c << 6 | (s[i] & 0x3f);
    static const unsigned long least[] = {0, 0, 0xa0, 0x800, 0x10000};
    if (c < least[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || c == 0xfeff)
        return 0;
    return len;
}

void sim_escape(char *out, size_t size, const char *in, size_t len)
{
    const unsigned char *s = (const unsigned char *)in;
    size_t o = 0;
    for (size_t i = 0; i < len && o + 1 < size;) {
        size_t n = s[i] >= 0x80 ? utf8_char(s + i, len - i) : s[i] >= 0x20 && s[i] != 0x7f;
        if (n == 0) {
            if (o + 5 > size)
                break;
            snprintf(out + o, 5, "\\x%02x", s[i]);
            o += 4;
            ++i;
        } else {
            if (o + n + 1 > size)
                break;
            memcpy(out + o, s + i, n);
            o += n;
            i += n;
        }
    }
    out[o] = '\0';
}

static int fail(char *err, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int fail(char *err, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, size, fmt, ap);
    va_end(ap);
    return -1;
}

/* ---- the description ---- */

/* Reads one line of at most max bytes and its line feed into buf, which has
 * room for max + 2, without allocating: a line without end is no reason to
 * run out of memory. Gives the bytes read (max + 1 without a line feed when
 * the line is longer; the rest is left unread), 0 at the end, -1 on an
 * error. */
static long read_line(FILE *f, char *buf, size_t max)
{
    size_t n = 0;
    int c = 0;
    while (n <= max && c != '\n' && (c = getc_unlocked(f)) != EOF)
        buf[n++] = (char)c;
    buf[n] = '\0';
    return ferror(f) ? -1 : (long)n;
}

static int grow_pins(struct zidiz_board *b, uint32_t cap)
{
    struct tvk_io_pin_cfg *grown = realloc(b->pins, (size_t)cap * sizeof *grown);
    if (!grown)
        return -1;
    b->pins = grown;
    b->pins_cap = cap;
    return 0;
}

static void hash_bytes(uint64_t *hash, const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        *hash = (*hash ^ (unsigned char)p[i]) * 1099511628211ULL;
}

static int board_fail(char *err, size_t size, const char *path, unsigned line, const char *why,
                      const char *text)
{
    char shown_path[PATH_MAX], shown[SHOWN_BYTES * 4 + 1];
    size_t len = strlen(text);
    sim_escape(shown_path, sizeof shown_path, path, strlen(path));
    sim_escape(shown, sizeof shown, text, len < SHOWN_BYTES ? len : SHOWN_BYTES);
    /* A fault of the whole file, such as one that can't be read, has no line to name. */
    if (line == 0)
        return fail(err, size, "board rejected: %s: %s: %s", shown_path, why, shown);
    return fail(err, size, "board rejected: %s:%u: %s: %s%s", shown_path, line, why, shown,
                len > SHOWN_BYTES ? "..." : "");
}

int sim_board_read(const char *path, struct zidiz_board *b, uint64_t *hash, char *err, size_t size)
{
    /* O_NONBLOCK keeps a FIFO from holding up the run. A directory or a
     * socket is refused, since neither can hold a description. */
    memset(b, 0, sizeof *b);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) &&
        !S_ISBLK(st.st_mode)) {
        close(fd);
        if (S_ISDIR(st.st_mode))
            return board_fail(err, size, path, 0, "cannot read the description", strerror(EISDIR));
        return board_fail(err, size, path, 0, "cannot read the description", "not a regular file");
    }
    FILE *f = fd >= 0 ? fdopen(fd, "r") : NULL;
    if (!f) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        return board_fail(err, size, path, 0, "cannot read the description", strerror(e));
    }
    struct zidiz_format format;
    zidiz_format_start(&format, b, grow_pins);
    *hash = 14695981039346656037ULL;
    static char line[ZIDIZ_FORMAT_MAX_LINE + 2];
    long got;
    int failed = 0;
    errno = 0;
    while (!failed && (got = read_line(f, line, ZIDIZ_FORMAT_MAX_LINE)) > 0) {
        size_t len = (size_t)got;
        hash_bytes(hash, line, len);
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        /* A line that only the simulator can carry out is accepted here:
         * carrying out what no kernel driver can is what it is for. */
        enum zidiz_verdict verdict = zidiz_format_line(&format, line, len);
        if (verdict != ZIDIZ_LINE_OK && verdict != ZIDIZ_LINE_SIMULATOR_ONLY)
            failed = board_fail(err, size, path, format.lineno, format.why, line);
    }
    /* A read error is reported, not taken for the end of the description. */
    if (!failed && got < 0)
        failed = board_fail(err, size, path, 0, "cannot read the description",
                            strerror(errno ? errno : EIO));
    fclose(f);
    if (failed) {
        free(b->pins);
        b->pins = NULL;
        b->npins = 0;
        return -1;
    }
    return 0;
}

/* ---- the run's image of it ---- */

#define IMAGE_MAGIC "zidizsim-image-1"

struct image_head {
    char magic[16];
    uint64_t hash;
    uint64_t path_len;
    struct zidiz_board board; /* its pins pointer is not kept */
};

int sim_write_all(int fd, const void *p, size_t n)
{
    const char *s = p;
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        s += w;
        n -= (size_t)w;
    }
    return 0;
}

static int read_all(int fd, void *p, size_t n)
{
    char *s = p;
    while (n > 0) {
        ssize_t r = read(fd, s, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            errno = r == 0 ? EIO : errno;
            return -1;
        }
        s += r;
        n -= (size_t)r;
    }
    return 0;
}

int sim_image_write(int fd, const struct zidiz_board *b, uint64_t hash, const char *board_path)
{
    struct image_head head;
    memset(&head, 0, sizeof head);
    memcpy(head.magic, IMAGE_MAGIC, sizeof head.magic);
    head.hash = hash;
    head.path_len = strlen(board_path);
    head.board = *b;
    head.board.pins = NULL;
    head.board.pins_cap = b->npins;
    if (sim_write_all(fd, &head, sizeof head) != 0 || sim_write_all(fd, board_path, strlen(board_path)) != 0)
        return -1;
    return b->npins ? sim_write_all(fd, b->pins, (size_t)b->npins * sizeof *b->pins) : 0;
}

int sim_image_read(const char *path, const char *board_path, struct zidiz_board *b, uint64_t *hash,
                   char *err, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(err, size, "the run's board %s: %s", path, strerror(errno));
    struct image_head head;
    char made_from[PATH_MAX];
    int r = read_all(fd, &head, sizeof head);
    /* The image lies in the run's own /dev, which COMMAND can write: it is
     * checked like any other input before a count in it is used. */
    if (r == 0 && (memcmp(head.magic, IMAGE_MAGIC, sizeof head.magic) != 0 || head.path_len >= sizeof made_from ||
                   head.board.nread_levels > ZIDIZ_FORMAT_MAX_READ_LEVELS)) {
        errno = EINVAL;
        r = -1;
    }
    if (r == 0)
        r = read_all(fd, made_from, (size_t)head.path_len);
    if (r == 0) {
        made_from[(size_t)head.path_len] = '\0';
        if (strcmp(made_from, board_path) != 0) {
            close(fd);
            return 0;
        }
        *b = head.board;
        b->pins = head.board.npins ? calloc((size_t)head.board.npins, sizeof *b->pins) : NULL;
        if (head.board.npins && !b->pins) {
            errno = ENOMEM;
            r = -1;
        } else if (head.board.npins) {
            r = read_all(fd, b->pins, (size_t)head.board.npins * sizeof *b->pins);
        }
    }
    int e = errno;
    close(fd);
    if (r != 0) {
        free(b->pins);
        b->pins = NULL;
        b->npins = 0;
        return fail(err, size, "the run's board %s: %s", path, strerror(e));
    }
    *hash = head.hash;
    return 1;
}

/* ---- levels kept across runs ---- */

/* The state file: a first line "board HASH" naming the board the levels
 * belong to, then one "IDX LEVEL" line per pin, in the board's order.
 * Levels kept for another board are not this board's: the file starts
 * over. It is never rewritten in place: the new levels go to a new file
 * beside it, which is renamed over it once it is on the disk, so a run
 * stopped at any point leaves either the old levels or the new. */

static int state_fail(char *err, size_t size, const char *path, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static int state_fail(char *err, size_t size, const char *path, const char *fmt, ...)
{
    char why[256], shown[PATH_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    sim_escape(shown, sizeof shown, path, strlen(path));
    return fail(err, size, "state file rejected: %s: %s", shown, why);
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

/* Opens the file at path and locks it. Another process may rename a new file
 * over path while this one waits for the lock; the new file is then the one
 * to read, so the open is tried again until the locked file is the one that
 * path names. */
static int open_locked(const char *path, char *err, size_t size)
{
    for (;;) {
        int fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0)
            return state_fail(err, size, path, "%s", strerror(errno));
        if (fd <= 2) {
            /* On a closed standard descriptor, a message meant for stderr
             * would land in the file. */
            int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            int e = errno;
            close(fd);
            if (high < 0)
                return state_fail(err, size, path, "%s", strerror(e));
            fd = high;
        }
        struct stat st, now;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return state_fail(err, size, path, "not a regular file");
        }
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int e = errno;
                close(fd);
                return state_fail(err, size, path, "%s", strerror(e));
            }
        }
        if (stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return fd;
        close(fd);
    }
}

/* Reads the file's lines into b when they are b's. */
static int read_state(FILE *f, const char *path, struct zidiz_board *b, uint64_t hash, char *err,
                      size_t size)
{
    char header[32];
    snprintf(header, sizeof header, "board %016llx", (unsigned long long)hash);
    char line[64];
    long got, n = 0;
    int ours = 1;
    errno = 0;
    while ((got = read_line(f, line, sizeof line - 2)) > 0) {
        ++n;
        if (line[got - 1] != '\n' && got > (long)sizeof line - 2)
            return state_fail(err, size, path, "line %ld is too long", n);
        if (line[got - 1] != '\n')
            return state_fail(err, size, path, "unterminated last line");
        line[got - 1] = '\0';
        if (strlen(line) != (size_t)got - 1)
            return state_fail(err, size, path, "line %ld holds a NUL byte", n);
        if (n == 1) {
            if (strncmp(line, "board ", 6) != 0)
                return state_fail(err, size, path, "no 'board' line first");
            ours = strcmp(line, header) == 0;
            continue;
        }
        const char *s = line;
        long idx = state_number(&s, 65535);
        long level = idx >= 0 && *s++ == ' ' ? state_number(&s, 255) : -1;
        if (level < 0 || *s != '\0')
            return state_fail(err, size, path, "line %ld is not 'IDX LEVEL'", n);
        if (!ours)
            continue;
        /* Pins may share an idx, so each level belongs to a position in the
         * board, not to an idx. */
        long pos = n - 2;
        if (pos >= (long)b->npins)
            return state_fail(err, size, path, "line %ld is past the board's %u pins", n, b->npins);
        if (b->pins[pos].idx != idx)
            return state_fail(err, size, path, "line %ld names idx %ld, the board's pin there is %u", n,
                              idx, b->pins[pos].idx);
        b->pins[pos].level = (uint8_t)level;
    }
    if (got < 0)
        return state_fail(err, size, path, "%s", strerror(errno ? errno : EIO));
    if (ours && n > 0 && n - 1 != (long)b->npins)
        return state_fail(err, size, path, "holds %ld of the board's %u pins (cut short?)", n - 1,
                          b->npins);
    return 0;
}

/* Opens a new file for the levels in path's directory. Where the file system
 * can make one, the file has no name until it is written whole, so that a
 * process killed meanwhile leaves nothing behind. tmp receives the name the
 * file will be given, or, where it can't be made without one, the name it
 * has; named says which. */
static int new_state_file(const char *path, const char *dir, char *tmp, size_t size, int *named)
{
    *named = 0;
    if (snprintf(tmp, size, "%s.XXXXXX", path) >= (int)size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    *named = 1;
    return mkostemp(tmp, O_CLOEXEC);
}

/* Links the file at fd, which has no name yet, to the name tmp, whose last
 * six characters are changed until the name is unique. */
static int name_state_file(int fd, char *tmp)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    size_t len = strlen(tmp);
    for (unsigned n = 0;; ++n) {
        snprintf(tmp + len - 6, 7, "%06u", ((unsigned)getpid() + n * 7919u) % 1000000u);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, tmp, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST || n == 100)
            return -1;
    }
}

/* Writes b's levels to a new file beside path and, with replace, renames it
 * over path, with the file and then its directory on the disk first;
 * without, the file is thrown away once written. */
static int write_state(const char *path, int old_fd, const struct zidiz_board *b, uint64_t hash,
                       int replace, char *err, size_t size)
{
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash)
        *(slash == dir ? slash + 1 : slash) = '\0';
    else
        snprintf(dir, sizeof dir, ".");
    /* Past a file size limit, a write fails rather than ending the process
     * with the file half written. */
    struct sigaction ignore = {.sa_handler = SIG_IGN}, old;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &old);
    char tmp[PATH_MAX];
    int named;
    int fd = new_state_file(path, dir, tmp, sizeof tmp, &named);
    int e = fd < 0 ? errno : 0;
    FILE *f = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (fd >= 0 && !f) {
        e = errno;
        close(fd);
    }
    if (f) {
        /* The new file is the old one's owner's, as far as the caller may
         * make it so, with its mode. */
        struct stat st;
        if (fstat(old_fd, &st) == 0) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0)
                errno = 0;
            fchmod(fd, st.st_mode & 07777);
        }
        errno = 0;
        fprintf(f, "board %016llx\n", (unsigned long long)hash);
        for (uint32_t i = 0; i < b->npins; ++i)
            fprintf(f, "%u %u\n", b->pins[i].idx, b->pins[i].level);
        /* On trial, the writes the file system takes tell enough, without
         * waiting for the disk: what only a sync would find still fails the
         * run, at the zidiz that meets it. */
        if (fflush(f) != 0 || ferror(f) || (replace && fsync(fd) != 0))
            e = errno ? errno : EIO;
        if (!e && !named && replace) {
            if (name_state_file(fd, tmp) == 0)
                named = 1;
            else
                e = errno;
        }
        if (fclose(f) != 0 && !e)
            e = errno;
        if (!e && replace && rename(tmp, path) != 0)
            e = errno;
        if ((e || !replace) && named)
            unlink(tmp);
    }
    sigaction(SIGXFSZ, &old, NULL);
    if (e)
        return state_fail(err, size, path, "%s (its levels are as they were)", strerror(e));
    if (!replace)
        return 0;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        int synced = fsync(dfd) == 0 || errno == EINVAL;
        e = errno;
        close(dfd);
        if (!synced)
            return state_fail(err, size, path, "%s", strerror(e));
    }
    return 0;
}

void sim_apply_levels(struct zidiz_board *b, const struct pin_state *recs, size_t nrecs)
{
    for (size_t i = 0; i < nrecs; ++i)
        for (uint32_t p = 0; p < b->npins; ++p)
            if (b->pins[p].idx == recs[i].idx)
                b->pins[p].level = (uint8_t)recs[i].level;
}

/* With records, or with trial, writes the levels after reading them: in
 * place of the file, or, on trial, to a new file that is thrown away. */
static int sync_state(const char *path, struct zidiz_board *b, uint64_t hash,
                      const struct pin_state *recs, size_t nrecs, int trial, char *err, size_t size)
{
    /* A link is followed: the levels go where it points, and it stays. */
    char real[PATH_MAX];
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, real))
        path = real;
    int fd = open_locked(path, err, size);
    if (fd < 0)
        return -1;
    FILE *f = fdopen(fd, "r");
    if (!f) {
        int e = errno;
        close(fd);
        return state_fail(err, size, path, "%s", strerror(e));
    }
    int r = read_state(f, path, b, hash, err, size);
    if (r == 0 && (nrecs > 0 || trial)) {
        sim_apply_levels(b, recs, nrecs);
        r = write_state(path, fd, b, hash, !trial, err, size);
    }
    fclose(f); /* releases the lock */
    return r;
}

int sim_state_sync(const char *path, struct zidiz_board *b, uint64_t hash,
                   const struct pin_state *recs, size_t nrecs, char *err, size_t size)
{
    return sync_state(path, b, hash, recs, nrecs, 0, err, size);
}

int sim_state_check(const char *path, struct zidiz_board *b, uint64_t hash, char *err, size_t size)
{
    return sync_state(path, b, hash, NULL, 0, 1, err, size);
}
