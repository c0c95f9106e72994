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
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define DEV_NAME "zidiz0"
#define DEV_PATH "/dev/" DEV_NAME
#define LIB_NAME "libzidiz_sim.so"
/* Where the library is installed, from the directory of zidiz-sim. */
#ifndef ZIDIZ_SIM_LIB_FROM_BIN
#define ZIDIZ_SIM_LIB_FROM_BIN "../lib/zidiz-sim"
#endif
#define STATUS_USAGE 2
#define STATUS_REFUSED 97

static const char usage_text[] =
    "usage: zidiz-sim BOARD [--state FILE] [--log FILE] -- COMMAND [ARG]...\n";

/* The run's own directory: its state file, the covering file, and the
 * library when its own path can't be preloaded. Empty until made. */
static char run_dir[256];
static const char *const run_files[] = {"state", "cover", LIB_NAME, "dev"};

static void remove_run_dir(void)
{
    if (!run_dir[0])
        return;
    char path[sizeof run_dir + 32];
    for (size_t i = 0; i < sizeof run_files / sizeof run_files[0]; ++i) {
        snprintf(path, sizeof path, "%s/%s", run_dir, run_files[i]);
        if (unlink(path) != 0 && errno == EISDIR)
            rmdir(path);
    }
    rmdir(run_dir);
    run_dir[0] = '\0';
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
    exit(status);
}

static void usage_error(const char *what)
{
    fprintf(stderr, "zidiz-sim: %s\n%s", what, usage_text);
    exit(STATUS_USAGE);
}

/* The loader splits LD_PRELOAD at white space and colons, and reads '$'
 * as the start of one of its own names ($ORIGIN, $LIB, $PLATFORM). */
static int preloadable(const char *path) { return path[strcspn(path, " \t\n:$")] == '\0'; }

/* path made absolute against the working directory, in out. */
static void absolute(const char *path, char *out, size_t size)
{
    char cwd[PATH_MAX];
    int n;
    if (path[0] == '/')
        n = snprintf(out, size, "%s", path);
    else if (getcwd(cwd, sizeof cwd))
        n = snprintf(out, size, "%s/%s", cwd, path);
    else
        die(STATUS_REFUSED, "cannot resolve '%s': %s", path, strerror(errno));
    if (n < 0 || (size_t)n >= size)
        die(STATUS_REFUSED, "path too long: '%s'", path);
}

/* The library beside the installed zidiz-sim, or in its build tree. */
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

/* Copies the library into the run's directory, whose path the loader can't split. */
static void copy_library(const char *from, char *out, size_t size)
{
    snprintf(out, size, "%s/%s", run_dir, LIB_NAME);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int to = open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0500);
    char buf[65536];
    ssize_t got = 0;
    while (in >= 0 && to >= 0 && (got = read(in, buf, sizeof buf)) > 0)
        if (write(to, buf, (size_t)got) != got)
            got = -1;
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
}

/* Loads the simulator once with the run's board and state file, in a child:
 * the simulator reads both as it loads, and stops with its own one-line
 * message and status 97 when either can't be used. */
static void check_simulator(const char *lib, const char *board, const char *state)
{
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0)
        die(STATUS_REFUSED, "fork: %s", strerror(errno));
    if (pid == 0) {
        setenv("ZIDIZ_SIM_BOARD", board, 1);
        setenv("ZIDIZ_SIM_STATE", state, 1);
        unsetenv("ZIDIZ_SIM_LOG");
        if (!dlopen(lib, RTLD_NOW | RTLD_LOCAL)) {
            fprintf(stderr, "zidiz-sim: cannot load the simulator: %s\n", dlerror());
            _exit(STATUS_REFUSED);
        }
        _exit(0);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            die(STATUS_REFUSED, "waitpid: %s", strerror(errno));
    if (!WIFEXITED(status))
        die(STATUS_REFUSED, "the simulator crashed loading the board: signal %d", WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) {
        /* The simulator has said why, in one line. */
        remove_run_dir();
        exit(WEXITSTATUS(status));
    }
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

/* A mount namespace of the run's own, entered as root or as the caller
 * mapped to itself in a new user namespace. */
static int enter_namespace(void)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0 && unshare(CLONE_NEWNS) == 0)
        return 0;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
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

/* The flags a bind mount of path keeps from its file system: a user
 * namespace may not drop them. */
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

/* Gives name in the real /dev a place in the run's /dev, staged at dev:
 * a link is copied, anything else is bind-mounted over an empty file or
 * directory of its kind. Submounts come along (a user namespace may not
 * split them off). */
static int stage_entry(const char *dev, const char *name, const char **step)
{
    static char from[PATH_MAX]; /* named by step after a failure */
    char to[PATH_MAX];
    struct stat st;
    snprintf(from, sizeof from, "/dev/%s", name);
    if (snprintf(to, sizeof to, "%s/%s", dev, name) >= (int)sizeof to) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *step = from;
    if (lstat(from, &st) != 0)
        return errno == ENOENT ? 0 : -1; /* gone meanwhile */
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(from, target, sizeof target - 1);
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

/* Stages the run's /dev at dev: the real /dev's entries but zidiz0, and at
 * zidiz0 the read-only empty file cover, a mount point no one in the run can
 * unlink or replace. */
static int stage_dev(const char *dev, const char *cover, const char **step)
{
    *step = "mkdir";
    if (mkdir(dev, 0755) != 0)
        return -1;
    *step = "mount tmpfs";
    if (mount("zidiz-sim", dev, "tmpfs", MS_NOSUID, "mode=755") != 0)
        return -1;
    *step = "/dev";
    DIR *dir = opendir("/dev");
    if (!dir)
        return -1;
    const struct dirent *e;
    int failed = 0;
    errno = 0;
    while (!failed && (e = readdir(dir))) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, DEV_NAME))
            failed = stage_entry(dev, e->d_name, step) != 0;
        errno = failed ? errno : 0;
    }
    int err = errno;
    closedir(dir);
    errno = err;
    if (failed || err)
        return -1;
    char at[PATH_MAX];
    snprintf(at, sizeof at, "%s/%s", dev, DEV_NAME);
    *step = "cover";
    int fd = open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0 || close(fd) != 0 || mount(cover, at, NULL, MS_BIND, NULL) != 0 ||
        mount(NULL, at, NULL, MS_BIND | MS_REMOUNT | MS_RDONLY | locked_flags(cover), NULL) != 0)
        return -1;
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
    int found = stat(DEV_PATH, &st) == 0;
    int present = found ? !S_ISDIR(st.st_mode) : errno != ENOENT;
    char cover[sizeof run_dir + 8], dev[sizeof run_dir + 8];
    snprintf(cover, sizeof cover, "%s/cover", run_dir);
    snprintf(dev, sizeof dev, "%s/dev", run_dir);
    int fd = open(cover, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0 || close(fd) != 0)
        die(STATUS_REFUSED, "cannot make %s: %s", cover, strerror(errno));
    const char *step = "unshare";
    char cwd[PATH_MAX];
    if (enter_namespace() != 0)
        goto failed;
    step = "mount";
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 || stage_dev(dev, cover, &step) != 0)
        goto failed;
    step = "mount /dev";
    if (mount(dev, "/dev", NULL, MS_MOVE, NULL) != 0)
        goto failed;
    /* A working directory under /dev is looked up again in the run's. */
    if (getcwd(cwd, sizeof cwd) && chdir(cwd) != 0)
        goto failed;
    fd = open(DEV_PATH, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        die(STATUS_REFUSED, "refusing to run: %s can't be hidden from COMMAND (cover: %s)",
            DEV_PATH, strerror(EEXIST));
    }
    return;
failed:;
    int err = errno;
    umount2(dev, MNT_DETACH);
    if (!present)
        return;
    die(STATUS_REFUSED, "refusing to run: %s exists and can't be hidden from COMMAND (%s: %s)",
        DEV_PATH, step, strerror(err));
}

/* Where a log can't be written, the run would lose it call by call. */
static void check_log(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        die(STATUS_REFUSED, "cannot write the log %s: %s", path, strerror(errno));
    close(fd);
}

static void preload(const char *lib)
{
    const char *old = getenv("LD_PRELOAD");
    size_t size = strlen(lib) + (old ? strlen(old) : 0) + 2;
    char *value = malloc(size);
    if (!value)
        die(STATUS_REFUSED, "out of memory");
    snprintf(value, size, "%s%s%s", lib, old && *old ? ":" : "", old && *old ? old : "");
    setenv("LD_PRELOAD", value, 1);
    free(value);
}

static pid_t child;

static void forward(int sig)
{
    if (child > 0)
        kill(child, sig);
}

/* Runs COMMAND and waits for it; interrupts from the terminal reach it
 * directly, termination requests are passed on. Gives its wait status. */
static int run(char **command)
{
    struct sigaction ignore = {.sa_handler = SIG_IGN}, pass = {.sa_handler = forward};
    struct sigaction old_int, old_quit;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigaction(SIGTERM, &pass, NULL);
    sigaction(SIGHUP, &pass, NULL);
    fflush(NULL);
    child = fork();
    if (child < 0)
        die(STATUS_REFUSED, "fork: %s", strerror(errno));
    if (child == 0) {
        struct sigaction dfl = {.sa_handler = SIG_DFL};
        sigaction(SIGINT, &old_int, NULL);
        sigaction(SIGQUIT, &old_quit, NULL);
        sigaction(SIGTERM, &dfl, NULL);
        sigaction(SIGHUP, &dfl, NULL);
        execvp(command[0], command);
        fprintf(stderr, "zidiz-sim: cannot run %s: %s\n", command[0], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }
    int status;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            die(STATUS_REFUSED, "waitpid: %s", strerror(errno));
    return status;
}

int main(int argc, char **argv)
{
    /* Made setuid or setgid, it would run COMMAND with ids not the
     * caller's. */
    if (getuid() != geteuid() || getgid() != getegid())
        die(STATUS_REFUSED, "refusing to run setuid or setgid");
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage_text, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 2 || strcmp(argv[1], "--") == 0)
        usage_error("no BOARD given");
    const char *board_arg = argv[1], *state_arg = NULL, *log_arg = NULL;
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0)
            usage_error("no -- before COMMAND");
        if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0)
            usage_error("an option without its FILE");
        if (strcmp(argv[i], "--state") == 0)
            state_arg = argv[i + 1];
        else if (strcmp(argv[i], "--log") == 0)
            log_arg = argv[i + 1];
        else
            usage_error("unknown option before --");
    }
    if (i >= argc)
        usage_error("no -- before COMMAND");
    if (i + 1 >= argc)
        usage_error("no COMMAND after --");

    char lib[PATH_MAX], board[PATH_MAX], state[PATH_MAX], log[PATH_MAX];
    find_library(lib, sizeof lib);
    absolute(board_arg, board, sizeof board);
    make_run_dir();
    if (state_arg)
        absolute(state_arg, state, sizeof state);
    else
        snprintf(state, sizeof state, "%s/state", run_dir);
    if (!preloadable(lib)) {
        char copy[PATH_MAX];
        copy_library(lib, copy, sizeof copy);
        snprintf(lib, sizeof lib, "%s", copy);
    }
    if (log_arg) {
        absolute(log_arg, log, sizeof log);
        check_log(log);
    }
    check_simulator(lib, board_arg, state);
    cover_device();

    preload(lib);
    setenv("ZIDIZ_SIM_BOARD", board, 1);
    setenv("ZIDIZ_SIM_STATE", state, 1);
    if (log_arg)
        setenv("ZIDIZ_SIM_LOG", log, 1);
    else
        unsetenv("ZIDIZ_SIM_LOG");
    int status = run(argv + i + 1);
    remove_run_dir();
    if (WIFSIGNALED(status)) {
        /* Ends the way COMMAND did. */
        int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(sig);
        return 128 + sig;
    }
    return WEXITSTATUS(status);
}
