/*
 * Hostile callers of the board's pin driver, for its checks: each runs one
 * attack and prints what the driver did, on one line.
 *   hostile stall               a device write from a page nobody brings in
 *                               (userfaultfd); blocks until killed
 *   hostile zeros LEN           one device write of LEN bytes of never-touched
 *                               memory; prints the result
 *   hostile read LEN            one device read of LEN bytes
 *   hostile map LEN             the count request, then a map into LEN bytes
 *   hostile feeds LEN           one board write of LEN bytes: a pin line, then
 *                               line feeds, every MiB
 *   hostile scm FILE            writes FILE as a board, sends the descriptor
 *                               over a socket, closes it, and asks the count
 *                               while the descriptor is in flight
 *   hostile torn-write          a device write of 3 pages, the third unmapped:
 *                               the records {0,1} ... {2047,1}
 *   hostile torn-board          a board write of 3 pages, the third unmapped
 *   hostile recount             the count (a board of 1 pin), a board of 4000
 *                               pins loaded, then the map into 1 record
 *   hostile flip                a device write whose first record, {0,0},
 *                               becomes {0,1} while the write is reading
 *                               the records
 *   hostile log-end             lseek to the end of the call log, and its size
 *   hostile seek                lseek and pread on the device, lseek on the
 *                               board file (which then loads an empty board)
 * The large buffers are one 1 MiB file mapped again and again, so they cost
 * next to no memory. A failed call prints -1 and its errno. The long calls
 * print "started" on a line of its own just before the call.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define DEV "/dev/zidiz0"
#define BOARD "/sys/kernel/debug/zidiz/board"
#define LOG "/sys/kernel/debug/zidiz/log"
/* Written out here, not taken from uapi/zidiz.h: an independent reading of the interface. */
#define REQ_PIN_COUNT 0x6701UL
#define REQ_IO_MAP 0x80046702UL
#define SPREAD (1UL << 20)

struct pin_cfg {
    uint16_t idx;
    uint8_t dir;
    uint8_t level;
    char lbl[16];
};
_Static_assert(sizeof(struct pin_cfg) == 20, "the driver's map record");

struct pin_state {
    uint16_t idx;
    uint16_t level;
};
_Static_assert(sizeof(struct pin_state) == 4, "the driver's read and write record");

static long page;

static void started(void)
{
    printf("started\n");
    fflush(stdout);
}

static void result(const char *what, long r)
{
    if (r < 0)
        printf("%s-1 %d", what, errno);
    else
        printf("%s%ld", what, r);
}

static int open_or_die(const char *path, int flags)
{
    int fd = open(path, flags);
    if (fd < 0) {
        printf("open %s: -1 %d\n", path, errno);
        exit(1);
    }
    return fd;
}

static void *map_or_die(size_t len, int prot)
{
    void *p = mmap(NULL, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        printf("mmap %zu: -1 %d\n", len, errno);
        exit(1);
    }
    return p;
}

/*
 * len bytes (rounded up to 1 MiB) that all show one 1 MiB file: head, then
 * the byte fill.
 */
static char *spread(size_t len, const char *head, char fill)
{
    char path[] = "/tmp/hostile.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || unlink(path) != 0) {
        printf("mkstemp: -1 %d\n", errno);
        exit(1);
    }
    char *block = malloc(SPREAD);
    if (!block)
        exit(1);
    memset(block, fill, SPREAD);
    memcpy(block, head, strlen(head));
    if (write(fd, block, SPREAD) != (ssize_t)SPREAD) {
        printf("write %s: -1 %d\n", path, errno);
        exit(1);
    }
    free(block);
    size_t n = (len + SPREAD - 1) / SPREAD;
    char *base = map_or_die(n * SPREAD, PROT_NONE);
    for (size_t i = 0; i < n; i++) {
        if (mmap(base + i * SPREAD, SPREAD, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
            MAP_FAILED) {
            printf("mmap spread: -1 %d\n", errno);
            exit(1);
        }
    }
    close(fd);
    return base;
}

/* One write of text to the board description file. */
static void load_board(const char *text)
{
    int fd = open_or_die(BOARD, O_WRONLY);
    size_t len = strlen(text);
    if (write(fd, text, len) != (ssize_t)len || close(fd) != 0) {
        printf("loading a board: -1 %d\n", errno);
        exit(1);
    }
}

/* len bytes whose last `missing` pages are registered with userfaultfd. */
struct uffd_area {
    char *base;
    char *missing;
    int uffd;
};

static struct uffd_area uffd_area(size_t present_pages, size_t missing_pages)
{
    struct uffd_area a;
    a.base = map_or_die((present_pages + missing_pages) * (size_t)page, PROT_READ | PROT_WRITE);
    memset(a.base, 0, present_pages * (size_t)page);
    a.missing = a.base + present_pages * (size_t)page;
    a.uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
    struct uffdio_api api = { .api = UFFD_API };
    struct uffdio_register reg = {
        .range = { .start = (uintptr_t)a.missing, .len = missing_pages * (size_t)page },
        .mode = UFFDIO_REGISTER_MODE_MISSING,
    };
    if (a.uffd < 0 || ioctl(a.uffd, UFFDIO_API, &api) != 0 || ioctl(a.uffd, UFFDIO_REGISTER, &reg) != 0) {
        printf("userfaultfd: -1 %d\n", errno);
        exit(1);
    }
    return a;
}

static int stall(void)
{
    struct uffd_area a = uffd_area(0, 1);
    int fd = open_or_die(DEV, O_RDWR);
    started();
    result("write ", write(fd, a.missing, 4));
    printf("\n");
    return 0;
}

static int zeros(size_t len)
{
    char *p = map_or_die(len, PROT_READ);
    int fd = open_or_die(DEV, O_RDWR);
    started();
    result("", write(fd, p, len));
    printf("\n");
    return 0;
}

static int big_read(size_t len)
{
    char *p = spread(len, "", 0);
    int fd = open_or_die(DEV, O_RDWR);
    started();
    result("", read(fd, p, len));
    printf("\n");
    return 0;
}

static int big_map(size_t len)
{
    char *p = spread(len, "", 0);
    int fd = open_or_die(DEV, O_RDWR);
    long n = ioctl(fd, REQ_PIN_COUNT, 0);
    started();
    result("count ", n);
    result(";map ", ioctl(fd, REQ_IO_MAP, p));
    printf("\n");
    return 0;
}

static int feeds(size_t len)
{
    char *p = spread(len, "pin 0 1 0 A\n", '\n');
    int fd = open_or_die(BOARD, O_WRONLY);
    started();
    result("write ", write(fd, p, len));
    result(";close ", close(fd));
    printf("\n");
    return 0;
}

static long device_count(void)
{
    int fd = open_or_die(DEV, O_RDWR);
    long n = ioctl(fd, REQ_PIN_COUNT, 0);
    close(fd);
    return n;
}

static int scm(const char *file)
{
    static char text[65536];
    FILE *f = fopen(file, "rb");
    if (!f)
        return 2;
    size_t len = fread(text, 1, sizeof text, f);
    fclose(f);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
        return 2;
    int fd = open_or_die(BOARD, O_WRONLY);
    result("write ", write(fd, text, len));
    char byte = 0;
    struct iovec iov = { .iov_base = &byte, .iov_len = 1 };
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    struct msghdr msg = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl.buf,
                          .msg_controllen = sizeof ctl.buf };
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sv[0], &msg, 0) != 1)
        return 2;
    result(";close ", close(fd));
    result(";count ", device_count());
    printf("\n");
    return 0;
}

static int torn_write(void)
{
    char *p = map_or_die(3 * (size_t)page, PROT_READ | PROT_WRITE);
    munmap(p + 2 * page, (size_t)page);
    struct pin_state *rec = (struct pin_state *)p;
    for (size_t i = 0; i < 2 * (size_t)page / sizeof *rec; i++)
        rec[i] = (struct pin_state){ .idx = (uint16_t)i, .level = 1 };
    int fd = open_or_die(DEV, O_RDWR);
    result("", write(fd, p, 3 * (size_t)page));
    printf("\n");
    return 0;
}

static int torn_board(void)
{
    char *p = map_or_die(3 * (size_t)page, PROT_READ | PROT_WRITE);
    munmap(p + 2 * page, (size_t)page);
    size_t used = 0;
    for (int i = 0; used + 16 < 2 * (size_t)page; i++)
        used += (size_t)sprintf(p + used, "pin %d 1 0\n", i);
    memset(p + used, '#', 2 * (size_t)page - used);
    int fd = open_or_die(BOARD, O_WRONLY);
    result("write ", write(fd, p, 3 * (size_t)page));
    result(";close ", close(fd));
    result(";count ", device_count());
    printf("\n");
    return 0;
}

static int recount(void)
{
    load_board("pin 0 1 0 A\n");
    int fd = open_or_die(DEV, O_RDWR);
    long n = ioctl(fd, REQ_PIN_COUNT, 0);
    result("count ", n);
    static char text[4000 * 16];
    size_t used = 0;
    for (int i = 0; i < 4000; i++)
        used += (size_t)sprintf(text + used, "pin %d 1 0\n", i);
    load_board(text);
    struct pin_cfg map[2];
    memset(map, 0xaa, sizeof map);
    result(";map ", ioctl(fd, REQ_IO_MAP, map));
    const unsigned char *canary = (const unsigned char *)&map[1];
    int intact = 1;
    for (size_t i = 0; i < sizeof map[1]; i++)
        intact &= canary[i] == 0xaa;
    printf(";canary %s\n", intact ? "intact" : "overwritten");
    close(fd);
    return 0;
}

/*
 * Records 0-7 end the page before a missing one: the driver's copy reads
 * them, then waits for the next page, and meanwhile record 0's level goes to
 * 1. The records after them name no pin.
 */
struct flip {
    struct uffd_area a;
    struct pin_state *first;
};

static void *flip_serve(void *arg)
{
    struct flip *f = arg;
    struct pollfd pfd = { .fd = f->a.uffd, .events = POLLIN };
    struct uffd_msg msg;
    if (poll(&pfd, 1, -1) != 1 || read(f->a.uffd, &msg, sizeof msg) != sizeof msg)
        return NULL;
    f->first->level = 1;
    char *src = malloc((size_t)page);
    if (!src)
        return NULL;
    memset(src, 0xff, (size_t)page);
    struct uffdio_copy copy = { .dst = (uintptr_t)f->a.missing, .src = (uintptr_t)src,
                                .len = (size_t)page };
    ioctl(f->a.uffd, UFFDIO_COPY, &copy);
    free(src);
    return NULL;
}

static int flip(void)
{
    struct flip f;
    f.a = uffd_area(1, 1);
    f.first = (struct pin_state *)f.a.missing - 8;
    for (int i = 0; i < 8; i++)
        f.first[i] = (struct pin_state){ .idx = (uint16_t)(i ? 1000 + i : 0), .level = 0 };
    pthread_t t;
    if (pthread_create(&t, NULL, flip_serve, &f) != 0)
        return 2;
    int fd = open_or_die(DEV, O_RDWR);
    result("", write(fd, f.first, 16 * sizeof(struct pin_state)));
    printf("\n");
    pthread_join(t, NULL);
    close(fd);
    return 0;
}

static int log_end(void)
{
    static char buf[1 << 16];
    int fd = open_or_die(LOG, O_RDONLY);
    long size = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        size += n;
    result("seek ", (long)lseek(fd, 0, SEEK_END));
    printf(";size %ld\n", size);
    close(fd);
    return 0;
}

static int seek(void)
{
    struct pin_state st;
    int fd = open_or_die(DEV, O_RDWR);
    result("device seek ", (long)lseek(fd, 0, SEEK_SET));
    result(";device pread ", (long)pread(fd, &st, sizeof st, 0));
    close(fd);
    fd = open_or_die(BOARD, O_WRONLY);
    result(";board seek ", (long)lseek(fd, 0, SEEK_SET));
    printf("\n");
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    page = sysconf(_SC_PAGESIZE);
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2)
        return 2;
    const char *what = argv[1];
    size_t len = argc > 2 ? strtoul(argv[2], NULL, 0) : 0;
    if (strcmp(what, "stall") == 0)
        return stall();
    if (strcmp(what, "zeros") == 0 && len)
        return zeros(len);
    if (strcmp(what, "read") == 0 && len)
        return big_read(len);
    if (strcmp(what, "map") == 0 && len)
        return big_map(len);
    if (strcmp(what, "feeds") == 0 && len)
        return feeds(len);
    if (strcmp(what, "scm") == 0 && argc > 2)
        return scm(argv[2]);
    if (strcmp(what, "torn-write") == 0)
        return torn_write();
    if (strcmp(what, "torn-board") == 0)
        return torn_board();
    if (strcmp(what, "recount") == 0)
        return recount();
    if (strcmp(what, "flip") == 0)
        return flip();
    if (strcmp(what, "log-end") == 0)
        return log_end();
    if (strcmp(what, "seek") == 0)
        return seek();
    return 2;
}
