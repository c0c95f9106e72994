/*
 * zidiz-sim BOARD [--state FILE] [--log FILE] -- COMMAND [ARG]...
 *
 * Runs COMMAND with the simulated pin driver preloaded into every process it
 * starts, so that each zidiz among them is served "/dev/zidiz0" from BOARD.
 * Levels are kept for the run in a file of its own, or in FILE with --state;
 * --log appends one line per device call to FILE. The exit status is
 * COMMAND's.
 *
 * A zidiz the simulator can't be preloaded into (a static or setuid binary,
 * another architecture) must not reach a real device: the run gets a mount
 * namespace of its own (inside a user namespace when it is not root) and a
 * /dev of its own there, the real one's entries but /dev/zidiz0, which is a
 * read-only empty file for the whole run, so such a zidiz fails to open it
 * whatever happens to the real node meanwhile. Where that can't be done (no
 * namespace, or mounts denied in it), the run is refused when the node
 * exists, and runs as is otherwise.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_state.h"

#define LIB_NAME "libzidiz_sim.so"
/* Where the library is installed, from the directory of zidiz-sim. */
#ifndef ZIDIZ_SIM_LIB_FROM_BIN
#define ZIDIZ_SIM_LIB_FROM_BIN "../lib/zidiz-sim"
#endif
#define STATUS_USAGE 2
#define STATUS_REFUSED 97

static const char usage_text[] =
    "usage: zidiz-sim BOARD [--state FILE] [--log FILE] -- COMMAND [ARG]...\n";

/* Where the run keeps its files (the board's image, its own state file, the
 * library when its own path can't be preloaded): a directory in the run's
 * own /dev, which ends with the run however zidiz-sim ends; or, where the
 * run gets no /dev of its own, run_dir in $TMPDIR, removed as zidiz-sim
 * exits. */
#define FILES_IN_DEV "/dev/.zidiz-sim"
static char run_dir[256];
static char files_dir[256];

static void remove_run_dir(void)
{
    if (!run_dir[0])
        return;
    DIR *dir = opendir(run_dir);
    const struct dirent *e;
    while (dir && (e = readdir(dir))) {
        char path[sizeof run_dir + 300];
        snprintf(path, sizeof path, "%s/%s", run_dir, e->d_name);
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            unlink(path);
    }
    if (dir)
        closedir(dir);
    rmdir(run_dir);
    run_dir[0] = '\0';
}

/* The files that the run made before COMMAND starts (a state file or a log
 * that wasn't there), each with its identity, so that a refused run leaves
 * none behind. Once COMMAND starts, they are COMMAND's. */
static struct made {
    char path[PATH_MAX];
    dev_t dev;
    ino_t ino;
} made[2];
static int nmade;

/* Notes path as made by the run, unless it existed before (existed). */
static void note_made(const char *path, int existed)
{
    struct made *m = &made[nmade];
    struct stat st;
    if (existed || nmade == (int)(sizeof made / sizeof made[0]) || !realpath(path, m->path) ||
        stat(m->path, &st) != 0)
        return;
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    ++nmade;
}

/* Removes each file the run made, where it is still the one made and still
 * empty: one that another process has filled meanwhile is that process's. */
static void remove_made(void)
{
    for (int i = 0; i < nmade; ++i) {
        struct stat st;
        if (lstat(made[i].path, &st) == 0 && st.st_dev == made[i].dev && st.st_ino == made[i].ino &&
            st.st_size == 0)
            unlink(made[i].path);
    }
    nmade = 0;
}

static void die(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3), noreturn));
static void die(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("zidiz-sim: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    remove_run_dir();
    remove_made();
    exit(status);
}

/* Tells whether path exists, a dangling link being a name yet to be made. */
static int exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 || errno != ENOENT;
}

static void usage_error(const char *what)
{
    fprintf(stderr, "zidiz-sim: %s\n%s", what, usage_text);
    exit(STATUS_USAGE);
}

/* The loader splits LD_PRELOAD at white space and colons, and reads '$'
 * as the start of one of its own names ($ORIGIN, $LIB, $PLATFORM). */
static int preloadable(const char *path) { return path[strcspn(path, " \t\n:$")] == '\0'; }

/* Writes path into out, made absolute against the working directory, since
 * COMMAND may change directory before it reads the file. */
static void absolute(const char *path, char *out, size_t size)
{
    char cwd[PATH_MAX], shown[PATH_MAX * 4];
    int n;
    /* Escaped, as every path it shows, so that the terminal can't act on it. */
    sim_escape(shown, sizeof shown, path, strlen(path));
    if (path[0] == '/')
        n = snprintf(out, size, "%s", path);
    else if (getcwd(cwd, sizeof cwd))
        n = snprintf(out, size, "%s/%s", cwd, path);
    else
        die(STATUS_REFUSED, "cannot resolve '%s': %s", shown, strerror(errno));
    if (n < 0 || (size_t)n >= size)
        die(STATUS_REFUSED, "path too long: '%s'", shown);
}

/* Finds the simulator library beside the installed zidiz-sim, or beside it
 * in the build tree, and writes the library's real path into out. */
static void find_library(char *out, size_t size)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0)
        die(STATUS_REFUSED, "cannot find itself: /proc/self/exe: %s", strerror(errno));
    exe[n] = '\0';
    *strrchr(exe, '/') = '\0';
    const char *const dirs[] = {ZIDIZ_SIM_LIB_FROM_BIN, "."};
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        char path[PATH_MAX];
        int len = snprintf(path, sizeof path, "%s/%s/%s", exe, dirs[i], LIB_NAME);
        if (len > 0 && (size_t)len < sizeof path && access(path, R_OK) == 0 && realpath(path, out) && strlen(out) < size)
            return;
    }
    die(STATUS_REFUSED, "the simulator %s is not installed beside %s", LIB_NAME, exe);
}

/* Copies the library into the run's files directory. The copy is preloaded
 * where the library's own path holds a character at which the loader would
 * split it; the directory's path holds none. */
static void copy_library(const char *from, char *out, size_t size)
{
    snprintf(out, size, "%s/%s", files_dir, LIB_NAME);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int to = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0500);
    char buf[65536];
    ssize_t got = 0;
    /* A failed write (a full disk, the file size limit) fails the copy: a
     * truncated library would be mapped, and crash COMMAND. */
    while (in >= 0 && to >= 0 && (got = read(in, buf, sizeof buf)) > 0)
        if (sim_write_all(to, buf, (size_t)got) != 0) {
            got = -1;
            break;
        }
    int failed = in < 0 || to < 0 || got < 0;
    int err = errno;
    if (in >= 0)
        close(in);
    if (to >= 0 && close(to) != 0)
        failed = 1;
    if (failed)
        die(STATUS_REFUSED, "cannot copy the simulator to %s: %s", out, strerror(err));
}

static void make_run_dir(void)
{
    const char *tmp = getenv("TMPDIR");
    if (!tmp || tmp[0] != '/' || !preloadable(tmp) || strlen(tmp) > 200 || access(tmp, W_OK) != 0)
        tmp = "/tmp";
    snprintf(run_dir, sizeof run_dir, "%s/zidiz-sim.XXXXXX", tmp);
    if (!mkdtemp(run_dir)) {
        int err = errno;
        run_dir[0] = '\0';
        die(STATUS_REFUSED, "cannot make a directory in %s: %s", tmp, strerror(err));
    }
    snprintf(files_dir, sizeof files_dir, "%s", run_dir);
}

/* Writes the board's image, which every process of the run reads in place
 * of the description. */
static void write_image(const struct zidiz_board *b, uint64_t hash, const char *board, char *out,
                        size_t size)
{
    snprintf(out, size, "%s/board.image", files_dir);
    int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    int failed = fd < 0 || sim_image_write(fd, b, hash, board) != 0;
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && !failed) {
        failed = 1;
        err = errno;
    }
    if (failed)
        die(STATUS_REFUSED, "cannot write the board's image %s: %s", out, strerror(err));
}

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    int err = errno;
    close(fd);
    errno = err;
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Set when COMMAND starts as the first process of a PID namespace of the
 * run's own, whose processes all end when it does. */
static int own_pids;

/* Enters a mount namespace of the run's own: directly as root, or otherwise
 * inside a new user namespace in which the caller is mapped to itself. It also
 * asks for a PID namespace for COMMAND, where one can be had, so that every
 * process of the run ends with it. */
static int enter_namespace(void)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        own_pids = unshare(CLONE_NEWNS | CLONE_NEWPID) == 0;
        if (own_pids || unshare(CLONE_NEWNS) == 0)
            return 0;
    }
    own_pids = unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) == 0;
    if (!own_pids && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return -1;
    char map[64];
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
    if (write_file("/proc/self/uid_map", map) != 0)
        return -1;
    if (write_file("/proc/self/setgroups", "deny\n") != 0 && errno != ENOENT)
        return -1;
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
    return write_file("/proc/self/gid_map", map);
}

/* Returns the mount flags that a bind mount of path must keep from its file
 * system, because a user namespace may not drop them. */
static unsigned long locked_flags(const char *path)
{
    struct statvfs vfs;
    unsigned long flags = 0;
    if (statvfs(path, &vfs) != 0)
        return 0;
    static const struct {
        unsigned long st, ms;
    } map[] = {{ST_NOSUID, MS_NOSUID},       {ST_NODEV, MS_NODEV},
               {ST_NOEXEC, MS_NOEXEC},       {ST_NOATIME, MS_NOATIME},
               {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i)
        if (vfs.f_flag & map[i].st)
            flags |= map[i].ms;
    return flags;
}

/* Gives the entry name of the real /dev (open as real) a place in the run's
 * /dev. A symbolic link is copied; anything else is bind-mounted over an
 * empty file or directory of its kind. A directory's submounts come along,
 * since a user namespace may not split them off. */
static int stage_entry(int real, const char *name, const char **step)
{
    static char shown[PATH_MAX]; /* step points here after a failure */
    char from[PATH_MAX], to[PATH_MAX];
    struct stat st;
    snprintf(shown, sizeof shown, "/dev/%s", name);
    snprintf(from, sizeof from, "/proc/self/fd/%d/%s", real, name);
    snprintf(to, sizeof to, "/dev/%s", name);
    *step = shown;
    if (fstatat(real, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1; /* gone meanwhile */
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlinkat(real, name, target, sizeof target - 1);
        if (n < 0)
            return -1;
        target[n] = '\0';
        return symlink(target, to);
    }
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(to, 0755) != 0)
            return -1;
    } else {
        int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || close(fd) != 0)
            return -1;
    }
    return mount(from, to, NULL, MS_BIND | MS_REC, NULL);
}

/* Opens /dev/zidiz0 past any simulator preloaded into zidiz-sim itself, by
 * a run around this one, which would serve its own device. */
static int open_past_simulator(const char *path, int flags, mode_t mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

/* Gives the run's /dev a read-only empty file at zidiz0, and a directory for
 * the run's files. */
static int cover_node(const char **step)
{
    *step = "cover";
    /* Writable by all, on a read-only mount: any zidiz that reaches it,
     * root or not, is told "Read-only file system", never "Permission
     * denied" as by a real device it may not use. */
    int fd = open_past_simulator(ZIDIZ_DEV_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0 || close(fd) != 0 ||
        mount(ZIDIZ_DEV_PATH, ZIDIZ_DEV_PATH, NULL, MS_BIND, NULL) != 0 ||
        mount(NULL, ZIDIZ_DEV_PATH, NULL, MS_BIND | MS_REMOUNT | MS_RDONLY | locked_flags(ZIDIZ_DEV_PATH), NULL) != 0)
        return -1;
    *step = FILES_IN_DEV;
    return mkdir(FILES_IN_DEV, 0755);
}

/* Puts the run's own /dev over the real one: a tmpfs with the real one's
 * entries but zidiz0, the run's files in a directory of their own, and at
 * zidiz0 a read-only empty file, a mount point no one in the run can unlink
 * or replace. Nothing of it is outside the namespace, so nothing of it
 * outlives the run. */
static int stage_dev(const char **step)
{
    *step = "/dev";
    int real = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (real < 0)
        return -1;
    int list = dup(real);
    DIR *dir = list >= 0 ? fdopendir(list) : NULL;
    if (!dir) {
        int err = errno;
        if (list >= 0)
            close(list);
        close(real);
        errno = err;
        return -1;
    }
    *step = "mount tmpfs";
    int mounted = mount("zidiz-sim", "/dev", "tmpfs", MS_NOSUID, "mode=755") == 0;
    int failed = !mounted;
    const struct dirent *e;
    errno = 0;
    while (!failed && (e = readdir(dir))) {
        /* The files directory of a run around this one belongs to that run
         * and is left out of this one's /dev. */
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, ZIDIZ_DEV_NAME) &&
            strcmp(e->d_name, &FILES_IN_DEV[sizeof "/dev/" - 1]))
            failed = stage_entry(real, e->d_name, step) != 0;
        errno = failed ? errno : 0;
    }
    int err = errno;
    closedir(dir);
    close(real);
    failed = failed || err;
    if (!failed && cover_node(step) != 0) {
        failed = 1;
        err = errno;
    }
    /* What the run mounted is undone, and only that: before the tmpfs, /dev
     * is the caller's. */
    if (failed && mounted)
        umount2("/dev", MNT_DETACH);
    errno = err;
    if (failed)
        return -1;
    snprintf(files_dir, sizeof files_dir, "%s", FILES_IN_DEV);
    return 0;
}

/* Gives the run a /dev of its own, in a mount namespace of its own, where
 * /dev/zidiz0 is a read-only empty file for the whole run: a node made,
 * removed or made again in the real /dev meanwhile is never seen there.
 * Where that can't be done (no namespace, or one where mounts are denied),
 * a run is refused only when a node is there to reach. */
static void cover_device(void)
{
    /* Nothing there (or a dangling link), or a directory: no zidiz can
     * open it read-write. */
    struct stat st;
    int found = stat(ZIDIZ_DEV_PATH, &st) == 0;
    int present = found ? !S_ISDIR(st.st_mode) : errno != ENOENT;
    const char *step = "unshare";
    char cwd[PATH_MAX];
    if (enter_namespace() != 0)
        goto failed;
    /* Until the namespace's mounts are private, a mount or an unmount in it
     * reaches the caller's too, through shared propagation: so nothing is
     * mounted where they can't be made so (a root that is no mount point of
     * its own, as in a chroot). */
    step = "mount";
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 || stage_dev(&step) != 0)
        goto failed;
    /* A working directory under /dev is looked up again in the run's. */
    if (getcwd(cwd, sizeof cwd) && chdir(cwd) != 0) {
        int err = errno;
        umount2("/dev", MNT_DETACH);
        errno = err;
        goto failed;
    }
    /* What a zidiz that no simulator reaches would open. */
    int fd = open_past_simulator(ZIDIZ_DEV_PATH, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
        close(fd);
        die(STATUS_REFUSED, "refusing to run: %s can't be hidden from COMMAND (cover: %s)",
            ZIDIZ_DEV_PATH, strerror(EEXIST));
    }
    return;
failed:;
    int err = errno;
    files_dir[0] = '\0';
    if (!present)
        return;
    die(STATUS_REFUSED, "refusing to run: %s exists and can't be hidden from COMMAND (%s: %s)",
        ZIDIZ_DEV_PATH, step, strerror(err));
}

/* Tells whether path, absolute, names the device: as it is spelled, through
 * links and dot-dots, also where nothing is there yet (a name that opening
 * for writing would create), or as a character device with the numbers of
 * the real node (dev, when there is one), wherever it lies. */
static int is_the_device(const char *path, const struct stat *dev)
{
    struct stat st;
    if (dev && stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev->st_rdev)
        return 1;
    char name[PATH_MAX], real[PATH_MAX];
    snprintf(name, sizeof name, "%s", path);
    for (int links = 0; links < 40; ++links) {
        if (realpath(name, real))
            return strcmp(real, ZIDIZ_DEV_PATH) == 0;
        char target[PATH_MAX];
        ssize_t n = readlink(name, target, sizeof target - 1);
        char *slash = strrchr(name, '/');
        if (!slash)
            return 0;
        *slash = '\0';
        if (n < 0) {
            /* Nothing there: the name in its directory, as it would be made. */
            char dir[PATH_MAX];
            if (!realpath(name[0] ? name : "/", dir))
                return 0;
            return strcmp(dir, "/dev") == 0 && strcmp(slash + 1, ZIDIZ_DEV_NAME) == 0;
        }
        target[n] = '\0';
        char next[PATH_MAX];
        int len = target[0] == '/' ? snprintf(next, sizeof next, "%s", target)
                                   : snprintf(next, sizeof next, "%s/%s", name, target);
        if (len < 0 || (size_t)len >= sizeof next)
            return 0;
        memcpy(name, next, (size_t)len + 1);
    }
    return 0;
}

/* Refuses a file argument that is the device, before it is opened: the run
 * stands in for the device, and must neither read it, write it, nor make a
 * file in its place that a later run would take for it. */
static void refuse_device(const char *what, const char *path, const struct stat *dev)
{
    if (!is_the_device(path, dev))
        return;
    char shown[PATH_MAX * 4];
    sim_escape(shown, sizeof shown, path, strlen(path));
    die(STATUS_REFUSED, "refusing the %s %s: it is the device %s", what, shown, ZIDIZ_DEV_PATH);
}

/* Refuses, before COMMAND starts, a log that can't take a line, wherever that
 * can be told without writing one: a write of nothing fails on a device or a
 * kernel file that takes no writes (/dev/full, /proc/version), and a file
 * system with no free block or a file already at the file size limit can't
 * take a line either. */
static void check_log(const char *path)
{
    /* The path is escaped so that the terminal shows it and can't act on it. */
    char shown[PATH_MAX * 4];
    sim_escape(shown, sizeof shown, path, strlen(path));
    int existed = exists(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        die(STATUS_REFUSED, "cannot write the log %s: %s", shown, strerror(errno));
    note_made(path, existed);
    struct stat st;
    struct statvfs vfs;
    struct rlimit limit;
    int err = 0;
    if (fstat(fd, &st) != 0 || write(fd, "", 0) != 0)
        err = errno;
    else if (S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
             limit.rlim_cur != RLIM_INFINITY && (rlim_t)st.st_size >= limit.rlim_cur)
        err = EFBIG;
    else if (S_ISREG(st.st_mode) && fstatvfs(fd, &vfs) == 0 && vfs.f_blocks > 0 &&
             (geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) == 0)
        err = ENOSPC;
    close(fd);
    if (err)
        die(STATUS_REFUSED, "cannot write the log %s: %s", shown, strerror(err));
}

/* Refuses a log that is the board or the state file, by any name: its lines
 * would be appended to the description or to the levels, and make them
 * unreadable to the next zidiz or run. Both are there by now. */
static void refuse_shared_log(const char *log, const char *board, const char *state)
{
    const char *const others[] = {board, state}, *const names[] = {"board", "state file"};
    struct stat st, other;
    if (stat(log, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i)
        if (others[i] && stat(others[i], &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino) {
            char shown[PATH_MAX * 4];
            sim_escape(shown, sizeof shown, log, strlen(log));
            die(STATUS_REFUSED, "refusing the log %s: it is the %s", shown, names[i]);
        }
}

/* Reads the run's mark of a failure at path: whether the log lost a call
 * (also a mark that holds no word, as one that couldn't be written), and
 * whether the state file stopped a zidiz. */
static void read_lost(const char *path, int *log_lost, int *state_lost)
{
    char text[64] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    *log_lost = *state_lost = 0;
    if (fd < 0)
        return;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    *state_lost = strstr(text, "state") != NULL;
    *log_lost = strstr(text, "log") != NULL || !*state_lost;
}

/* Sets LD_PRELOAD with lib first, and drops the simulator of any run around
 * this one, so that each run's processes answer to its own board, state and
 * log. */
static void preload(const char *lib)
{
    const char *old = getenv("LD_PRELOAD");
    size_t size = strlen(lib) + (old ? strlen(old) : 0) + 2;
    char *value = malloc(size);
    if (!value)
        die(STATUS_REFUSED, "out of memory");
    size_t used = (size_t)snprintf(value, size, "%s", lib);
    for (const char *p = old ? old : ""; *p;) {
        size_t n = strcspn(p, " \t\n:");
        const char *base = memrchr(p, '/', n);
        base = base ? base + 1 : p;
        size_t base_len = n - (size_t)(base - p);
        if (n > 0 && !(base_len == strlen(LIB_NAME) && memcmp(base, LIB_NAME, base_len) == 0))
            used += (size_t)snprintf(value + used, size - used, ":%.*s", (int)n, p);
        p += n;
        p += *p != '\0';
    }
    setenv("LD_PRELOAD", value, 1);
    free(value);
}

/* ---- COMMAND and the signals it is sent ---- */

/* The process that a signal is passed on to: COMMAND, or the first process
 * of COMMAND's PID namespace, which passes it on to COMMAND. */
static volatile pid_t target;

/* The signal mask zidiz-sim was started with. Signals are blocked from each
 * fork until target is set, so that none sent meanwhile is lost; COMMAND
 * starts with this mask. */
static sigset_t start_mask;

/* Tells whether sig is one that the kernel sends to report a fault of the
 * process itself. */
static int is_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS;
}

static int is_job_stop(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

/* Passes on to COMMAND every signal that another process sends zidiz-sim. A
 * signal from the terminal has reached COMMAND already, as COMMAND is in the
 * same process group, so it is not passed on again. A stop signal doesn't
 * stop zidiz-sim here: it stops once COMMAND has (stop_as_command), so that
 * a COMMAND that ignores it, or whose stop the kernel discards, runs on in a
 * job that runs on. A signal of zidiz-sim's own making (a fault, a limit)
 * does what it would have done without this handler. */
static void pass_on(int sig, siginfo_t *info, void *context)
{
    (void)context;
    int saved = errno;
    int sent = info->si_code <= 0 && info->si_pid != getpid();
    if (sent && target > 0)
        kill(target, sig);
    if (!sent && !is_job_stop(sig) && sig != SIGINT && sig != SIGQUIT && sig != SIGWINCH &&
        sig != SIGCONT && sig != SIGHUP && sig != SIGTERM && sig != SIGURG) {
        signal(sig, SIG_DFL);
        if (!is_fault(sig))
            raise(sig);
    }
    errno = saved;
}

/* The terminal among the standard descriptors, or -1. */
static int terminal(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (isatty(fd))
            return fd;
    return -1;
}

/* Tells whether the process group of COMMAND (pid) is one of its own that
 * holds the terminal, as an interactive shell's does. */
static int command_has_terminal(pid_t pid)
{
    int tty = terminal();
    pid_t group = getpgid(pid), front = tty >= 0 ? tcgetpgrp(tty) : -1;
    return group > 0 && group == front && group != getpgrp();
}

/* Stops zidiz-sim by the signal that stopped COMMAND, so that its shell sees
 * the job stop and takes the terminal back. Once continued (the continuation
 * reaches COMMAND through pass_on), it gives the terminal back to COMMAND's
 * own process group where that group had it, as a shell does for a job it
 * continues: the shell gives it to zidiz-sim's. */
static void stop_as_command(int sig, int had_terminal)
{
    int tty = terminal();
    pid_t front = had_terminal && tty >= 0 ? tcgetpgrp(tty) : -1;
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, sig);
    struct sigaction stop = {.sa_handler = SIG_DFL}, old;
    if (sig != SIGSTOP)
        sigaction(sig, &stop, &old);
    sigprocmask(SIG_UNBLOCK, &set, &old_mask);
    raise(sig);
    sigprocmask(SIG_SETMASK, &old_mask, NULL);
    if (sig != SIGSTOP)
        sigaction(sig, &old, NULL);
    if (front > 0 && tcgetpgrp(tty) == getpgrp())
        tcsetpgrp(tty, front);
}

/* Passes on every signal that can be caught but a child's end. One that
 * the caller ignores (nohup, a background job's interrupts) stays ignored,
 * by COMMAND too; the others are back to their defaults in COMMAND, as
 * exec leaves a caught signal. */
static void catch_signals(void)
{
    struct sigaction pass = {.sa_sigaction = pass_on, .sa_flags = SA_SIGINFO | SA_RESTART}, old;
    sigfillset(&pass.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD && sigaction(sig, NULL, &old) == 0 &&
            old.sa_handler != SIG_IGN)
            sigaction(sig, &pass, NULL);
}

static void exec_command(char **command)
{
    execvp(command[0], command);
    /* The status is exec's reason, not that of a message that couldn't be
     * written. */
    int err = errno;
    fprintf(stderr, "zidiz-sim: cannot run %s: %s\n", command[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126);
}

/* Waits for pid to end and returns its wait status; with stops, zidiz-sim
 * stops whenever pid does. */
static int wait_for(pid_t pid, int stops)
{
    int status;
    for (;;) {
        if (waitpid(pid, &status, stops ? WUNTRACED : 0) < 0) {
            if (errno != EINTR)
                die(STATUS_REFUSED, "waitpid: %s", strerror(errno));
        } else if (!WIFSTOPPED(status)) {
            return status;
        } else {
            stop_as_command(WSTOPSIG(status), command_has_terminal(pid));
        }
    }
}

/* What the first process of the run's PID namespace tells zidiz-sim of
 * COMMAND: each stop and continuation, then its end. */
struct report {
    int status;
    int had_terminal;
};
_Static_assert(sizeof(struct report) == 8, "a report is two ints");

/* The first process of the run's PID namespace: it starts COMMAND, reaps
 * what COMMAND leaves, and reports COMMAND's wait statuses to zidiz-sim,
 * which can't wait for COMMAND itself (its own end by a signal is ignored
 * in its namespace). Its end ends every process in the namespace. */
static void run_init(char **command, int report)
{
    /* A /proc of the namespace's own shows its processes. It is mounted
     * only where the run has a /dev of its own, since only then does the
     * mount stay out of the caller's namespace. */
    if (strcmp(files_dir, FILES_IN_DEV) == 0)
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL);
    pid_t me = getpid();
    pid_t pid = fork();
    if (pid < 0)
        _exit(STATUS_REFUSED);
    if (pid == 0) {
        close(report);
        /* COMMAND ends with the namespace's first process, however that
         * process ends. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != me)
            _exit(STATUS_REFUSED);
        sigprocmask(SIG_SETMASK, &start_mask, NULL);
        exec_command(command);
    }
    target = pid;
    sigprocmask(SIG_SETMASK, &start_mask, NULL);
    struct report r = {0, 0};
    for (;;) {
        pid_t done = waitpid(-1, &r.status, WUNTRACED | WCONTINUED);
        if (done < 0 && errno != EINTR)
            _exit(STATUS_REFUSED);
        if (done != pid)
            continue;
        r.had_terminal = WIFSTOPPED(r.status) && command_has_terminal(pid);
        if (write(report, &r, sizeof r) != (ssize_t)sizeof r)
            _exit(STATUS_REFUSED);
        if (!WIFSTOPPED(r.status) && !WIFCONTINUED(r.status))
            _exit(0);
    }
}

/* Reads the reports of the run's first process, stopping zidiz-sim as
 * COMMAND stops, and gives COMMAND's end: 1 and its wait status in status, or
 * 0 when the namespace was ended from outside before it could tell. A stop
 * followed by a report already there is past: COMMAND went on. */
static int read_reports(int fd, int *status)
{
    struct report r;
    for (;;) {
        ssize_t n;
        while ((n = read(fd, &r, sizeof r)) < 0 && errno == EINTR)
            ;
        if (n != (ssize_t)sizeof r)
            return 0;
        if (!WIFSTOPPED(r.status) && !WIFCONTINUED(r.status)) {
            *status = r.status;
            return 1;
        }
        struct pollfd more = {.fd = fd, .events = POLLIN};
        if (WIFSTOPPED(r.status) && poll(&more, 1, 0) == 0)
            stop_as_command(WSTOPSIG(r.status), r.had_terminal);
    }
}

/* Runs COMMAND, waits for it and returns its wait status. */
static int run(char **command)
{
    catch_signals();
    fflush(NULL);
    /* alive is never written: its end tells a child that zidiz-sim is
     * gone, where the child's parent may lie outside its PID namespace. */
    int report[2] = {-1, -1}, alive[2];
    if ((own_pids && pipe2(report, O_CLOEXEC) != 0) || pipe2(alive, O_CLOEXEC) != 0) {
        int err = errno;
        /* The report pipe is closed first: die lists the run's directory to
         * remove it, which takes a descriptor too, and a failed pipe2 may
         * have left none free. */
        if (report[0] >= 0) {
            close(report[0]);
            close(report[1]);
        }
        die(STATUS_REFUSED, "pipe: %s", strerror(err));
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &start_mask);
    pid_t child = fork();
    if (child < 0)
        die(STATUS_REFUSED, "fork: %s", strerror(errno));
    nmade = 0;
    if (child == 0) {
        close(alive[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct pollfd gone = {.fd = alive[0], .events = POLLIN};
        if (poll(&gone, 1, 0) != 0)
            _exit(STATUS_REFUSED);
        if (!own_pids) {
            sigprocmask(SIG_SETMASK, &start_mask, NULL);
            exec_command(command);
        }
        close(report[0]);
        run_init(command, report[1]);
    }
    close(alive[0]);
    target = child;
    sigprocmask(SIG_SETMASK, &start_mask, NULL);
    if (!own_pids)
        return wait_for(child, 1);
    close(report[1]);
    int command_status;
    int told = read_reports(report[0], &command_status);
    close(report[0]);
    int status = wait_for(child, 0);
    /* Without COMMAND's end, the first process's own status is all there
     * is. */
    return told ? command_status : status;
}

int main(int argc, char **argv)
{
    /* A zidiz-sim made setuid or setgid would run COMMAND with ids that are
     * not the caller's, so it refuses to run. */
    if (getuid() != geteuid() || getgid() != getegid())
        die(STATUS_REFUSED, "refusing to run setuid or setgid");
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage_text, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 2 || strcmp(argv[1], "--") == 0)
        usage_error("no BOARD given");
    /* A word with a dash before BOARD is an option out of its place; a
     * board file of such a name is given as ./-NAME. */
    if (argv[1][0] == '-' && argv[1][1] != '\0')
        usage_error("an option before BOARD");
    const char *board_arg = argv[1], *state_arg = NULL, *log_arg = NULL;
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
        /* A word that is no option is COMMAND given without its --. An
         * option is named before its FILE is looked for, so that an unknown
         * one is reported as such wherever it stands. */
        if (argv[i][0] != '-')
            usage_error("no -- before COMMAND");
        const char **arg = strcmp(argv[i], "--state") == 0 ? &state_arg
                           : strcmp(argv[i], "--log") == 0 ? &log_arg
                                                            : NULL;
        if (!arg)
            usage_error("unknown option before --");
        if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0)
            usage_error("an option without its FILE");
        if (*arg) {
            char what[64];
            snprintf(what, sizeof what, "%s given twice", argv[i]);
            usage_error(what);
        }
        *arg = argv[i + 1];
    }
    if (i >= argc)
        usage_error("no -- before COMMAND");
    if (i + 1 >= argc)
        usage_error("no COMMAND after --");

    char lib[PATH_MAX], board_path[PATH_MAX], state[PATH_MAX], log[PATH_MAX], image[PATH_MAX];
    char lost[PATH_MAX], err[SIM_ERR_SIZE];
    find_library(lib, sizeof lib);
    absolute(board_arg, board_path, sizeof board_path);
    if (state_arg)
        absolute(state_arg, state, sizeof state);
    if (log_arg)
        absolute(log_arg, log, sizeof log);
    struct stat dev;
    int have_dev = stat(ZIDIZ_DEV_PATH, &dev) == 0 && S_ISCHR(dev.st_mode);
    refuse_device("board", board_path, have_dev ? &dev : NULL);
    if (state_arg)
        refuse_device("state file", state, have_dev ? &dev : NULL);
    if (log_arg)
        refuse_device("log", log, have_dev ? &dev : NULL);

    /* The board and the levels are read here, once: what COMMAND does to
     * the files meanwhile is not the run's. A state file is also written
     * once, to a file that is thrown away, so that one that can't take the
     * levels stops the run here, not each zidiz in it. */
    struct zidiz_board board;
    uint64_t hash;
    if (sim_board_read(board_arg, &board, &hash, err, sizeof err) != 0) {
        fprintf(stderr, "zidiz_sim: %s\n", err);
        return STATUS_REFUSED;
    }
    if (state_arg) {
        int existed = exists(state);
        int refused = sim_state_check(state, &board, hash, err, sizeof err) != 0;
        note_made(state, existed);
        if (refused) {
            fprintf(stderr, "zidiz_sim: %s\n", err);
            free(board.pins);
            remove_made();
            return STATUS_REFUSED;
        }
    }
    if (log_arg) {
        check_log(log);
        refuse_shared_log(log, board_path, state_arg ? state : NULL);
    }
    cover_device();
    if (!files_dir[0])
        make_run_dir();
    /* Past a file size limit a write fails, and says so, rather than
     * ending zidiz-sim. */
    struct sigaction ignore = {.sa_handler = SIG_IGN}, old_xfsz;
    sigaction(SIGXFSZ, &ignore, &old_xfsz);
    write_image(&board, hash, board_path, image, sizeof image);
    free(board.pins);
    if (!state_arg)
        snprintf(state, sizeof state, "%s/state", files_dir);
    snprintf(lost, sizeof lost, "%s/lost", files_dir);
    if (!preloadable(lib)) {
        char copy[PATH_MAX];
        copy_library(lib, copy, sizeof copy);
        snprintf(lib, sizeof lib, "%s", copy);
    }
    sigaction(SIGXFSZ, &old_xfsz, NULL);

    preload(lib);
    setenv("ZIDIZ_SIM_BOARD", board_path, 1);
    setenv("ZIDIZ_SIM_IMAGE", image, 1);
    setenv("ZIDIZ_SIM_STATE", state, 1);
    setenv("ZIDIZ_SIM_LOST", lost, 1);
    if (log_arg)
        setenv("ZIDIZ_SIM_LOG", log, 1);
    else
        unsetenv("ZIDIZ_SIM_LOG");
    int status = run(argv + i + 1);
    int lost_log, lost_state;
    read_lost(lost, &lost_log, &lost_state);
    remove_run_dir();
    if (WIFSIGNALED(status)) {
        /* zidiz-sim ends by the signal that ended COMMAND, so that its caller
         * sees what COMMAND's caller would have seen; but it dumps no core
         * of its own, which would take the place of COMMAND's. */
        int sig = WTERMSIG(status);
        prctl(PR_SET_DUMPABLE, 0);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(sig);
        return 128 + sig;
    }
    /* A test that passed with calls missing from its log, or with a zidiz
     * that its state file stopped, has not passed, so the run fails. */
    if ((lost_log || lost_state) && WEXITSTATUS(status) == 0) {
        char shown[PATH_MAX * 4];
        if (lost_log) {
            sim_escape(shown, sizeof shown, log_arg ? log : "", log_arg ? strlen(log) : 0);
            fprintf(stderr, "zidiz-sim: the log %s lost calls: the run fails\n", shown);
        }
        if (lost_state) {
            sim_escape(shown, sizeof shown, state, strlen(state));
            fprintf(stderr, "zidiz-sim: the state file %s was rejected during the run: the run fails\n",
                    shown);
        }
        return STATUS_REFUSED;
    }
    return WEXITSTATUS(status);
}
