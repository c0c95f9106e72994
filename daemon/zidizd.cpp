// zidizd: serves /dev/zidiz0 from user space, through CUSE, over GPIO lines
// that it holds through the GPIO character device. The device answers as the
// kernel pin driver's does (pin-driver/zidiz.c): the count request, the map
// request in index order with live levels and never more records than the
// count last returned on that open file, reads of one idx/level record per
// pin, and writes that drive nothing unless every record names an output.
#define FUSE_USE_VERSION 31
#include <cuse_lowlevel.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "gpio_lines.h"
#include "pin_config.h"

namespace {

constexpr const char default_config[] = "/etc/zidizd.conf";

struct served_pins {
    pin_config cfg;
    int *lines; // by index
    fuse_session *se;
    bool gone; // a line's chip has gone: the device stops
};

served_pins served;

struct open_file {
    // The count the count request last returned on this file, 0 before the first.
    unsigned last_count;
};

// The records of one answer; the daemon answers one call at a time.
union answer_buffer {
    tvk_io_pin_cfg map[max_pins];
    pin_state states[max_pins];
};
answer_buffer answer;

// Notes a line's failure. Once a chip has gone, its lines serve no more: the
// daemon stops, and with it /dev/zidiz0, as the kernel driver unbinds.
int line_failed(unsigned idx, int err)
{
    if (err == -ENODEV && !served.gone) {
        served.gone = true;
        std::fprintf(stderr, "zidizd: the chip of pin %u (%s, %s) has gone: stopping\n", idx,
                     served.cfg.pins[idx].label, served.cfg.pins[idx].chip);
        fuse_session_exit(served.se);
    }
    return err;
}

// The levels of pins 0 to n - 1, each passed to fill; 0 or a negative errno,
// and nothing filled unless every line could be read.
template <typename Fill> int read_levels(unsigned first, unsigned n, Fill fill)
{
    if (served.gone)
        return -ENODEV;
    for (unsigned i = first; i < first + n; ++i) {
        int level = line_level(served.lines[i]);
        if (level < 0)
            return line_failed(i, level);
        fill(i, level);
    }
    return 0;
}

void zd_open(fuse_req_t req, fuse_file_info *fi)
{
    if (served.gone) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    auto *of = static_cast<open_file *>(std::calloc(1, sizeof(open_file)));
    if (of == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(of);
    fi->nonseekable = 1;
    fi->direct_io = 1;
    if (fuse_reply_open(req, fi) != 0)
        std::free(of);
}

void zd_release(fuse_req_t req, fuse_file_info *fi)
{
    std::free(reinterpret_cast<open_file *>(fi->fh));
    fuse_reply_err(req, 0);
}

// The kernel splits a read larger than its transfer size, the later parts at
// their offsets: each part gets the records of the pins from its offset on.
void zd_read(fuse_req_t req, std::size_t size, off_t off, fuse_file_info *)
{
    unsigned count = served.cfg.count;
    std::size_t first = static_cast<std::size_t>(off) / sizeof(pin_state);
    std::size_t n = first < count ? count - first : 0;
    if (size / sizeof(pin_state) < n)
        n = size / sizeof(pin_state);
    int err = read_levels(static_cast<unsigned>(first), static_cast<unsigned>(n), [](unsigned i, int level) {
        answer.states[i] = pin_state{static_cast<__u16>(i), static_cast<__u16>(level)};
    });
    if (err != 0)
        fuse_reply_err(req, -err);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(answer.states + (n != 0 ? first : 0)),
                       n * sizeof(pin_state));
}

bool is_output(unsigned idx)
{
    return served.cfg.pins[idx].dir != pin_input;
}

// Drives outputs: every record is checked before any line is driven. When a
// line fails after others were driven, the write is short by the rest.
void zd_write(fuse_req_t req, const char *buf, std::size_t size, off_t off, fuse_file_info *)
{
    std::size_t n = size / sizeof(pin_state);
    // A later part of a split write: its first part was already refused.
    if (off != 0 || n == 0 || size % sizeof(pin_state) != 0 || n > served.cfg.count) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::memcpy(answer.states, buf, n * sizeof(pin_state));
    for (std::size_t i = 0; i < n; ++i) {
        const pin_state &rec = answer.states[i];
        if (rec.idx >= served.cfg.count || !is_output(rec.idx) || rec.level > 1) {
            fuse_reply_err(req, EINVAL);
            return;
        }
    }
    int err = served.gone ? -ENODEV : 0;
    std::size_t i = 0;
    for (; i < n && err == 0; ++i) {
        const pin_state &rec = answer.states[i];
        err = drive_line(served.lines[rec.idx], rec.level);
        if (err != 0)
            line_failed(rec.idx, err);
    }
    if (err != 0 && i <= 1)
        fuse_reply_err(req, -err);
    else
        fuse_reply_write(req, err != 0 ? (i - 1) * sizeof(pin_state) : size);
}

void fill_map_record(unsigned i, int level)
{
    tvk_io_pin_cfg &rec = answer.map[i];
    rec.idx = static_cast<__u16>(i);
    rec.dir = is_output(i) ? 1 : 0;
    rec.level = static_cast<__u8>(level);
    std::memcpy(rec.lbl, served.cfg.pins[i].label, sizeof rec.lbl);
}

// The map request's number declares 4 bytes, but it fills count records: the
// kernel is asked to call again with the caller's buffer at its true size.
// A 32-bit caller on a 64-bit kernel (FUSE_IOCTL_COMPAT) uses the same
// number and records, and its address arrives widened.
void zd_ioctl(fuse_req_t req, int cmd, void *arg, fuse_file_info *fi, unsigned, const void *,
              std::size_t, std::size_t out_size)
{
    auto *of = reinterpret_cast<open_file *>(fi->fh);
    switch (static_cast<unsigned>(cmd)) {
    case IOC_GET_PIN_COUNT:
        if (served.gone) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        of->last_count = served.cfg.count;
        fuse_reply_ioctl(req, static_cast<int>(served.cfg.count), nullptr, 0);
        return;
    case IOC_GET_IO_MAP: {
        unsigned n = of->last_count;
        std::size_t size = n * sizeof(tvk_io_pin_cfg);
        if (n != 0 && out_size != size) {
            iovec out{arg, size};
            fuse_reply_ioctl_retry(req, nullptr, 0, &out, 1);
            return;
        }
        int err = read_levels(0, n, fill_map_record);
        if (err != 0)
            fuse_reply_err(req, -err);
        else
            fuse_reply_ioctl(req, 0, answer.map, size);
        return;
    }
    default:
        fuse_reply_err(req, ENOTTY);
    }
}

// Tells systemd, when it started the daemon with Type=notify, how it is.
void notify(const char *state)
{
    const char *path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un addr{};
    if (path == nullptr || (path[0] != '/' && path[0] != '@') ||
        std::strlen(path) >= sizeof addr.sun_path)
        return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path));
    if (path[0] == '@')
        addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
    static_cast<void>(sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&addr), len));
    close(fd);
}

void zd_init_done(void *)
{
    std::fprintf(stderr, "zidizd: %u pins on %s\n", served.cfg.count, ZIDIZ_DEV_PATH);
    notify("READY=1");
}

// Serves calls until a signal ends the session, the kernel ends it, or a
// chip goes away: a line's request reports an error or hang-up once its
// chip has gone, on kernels that wake it (6.7 on).
int serve()
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return -errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 0;
    int res = epoll_ctl(ep, EPOLL_CTL_ADD, fuse_session_fd(served.se), &ev);
    for (unsigned i = 0; i < served.cfg.count && res == 0; ++i) {
        ev.events = 0;
        ev.data.u32 = i + 1;
        res = epoll_ctl(ep, EPOLL_CTL_ADD, served.lines[i], &ev);
    }
    fuse_buf buf{};
    while (res == 0 && !fuse_session_exited(served.se)) {
        epoll_event evs[8];
        int n = epoll_wait(ep, evs, 8, -1);
        if (n < 0 && errno != EINTR)
            res = -errno;
        for (int k = 0; k < n && res == 0 && !fuse_session_exited(served.se); ++k) {
            if (evs[k].data.u32 != 0) {
                line_failed(evs[k].data.u32 - 1, -ENODEV);
                continue;
            }
            int got = fuse_session_receive_buf(served.se, &buf);
            if (got == -EINTR)
                continue;
            if (got <= 0) {
                // The kernel ended the session: the device is gone.
                res = got < 0 ? got : -ENODEV;
                break;
            }
            fuse_session_process_buf(served.se, &buf);
        }
    }
    std::free(buf.mem);
    close(ep);
    return res;
}

// Filled in order, as C++17 has no designated initializers.
cuse_lowlevel_ops make_ops()
{
    cuse_lowlevel_ops ops{};
    ops.init_done = zd_init_done;
    ops.open = zd_open;
    ops.read = zd_read;
    ops.write = zd_write;
    ops.release = zd_release;
    ops.ioctl = zd_ioctl;
    return ops;
}
const cuse_lowlevel_ops zd_ops = make_ops();

int usage()
{
    std::fprintf(stderr, "usage: zidizd [--check] [CONFIG]\n");
    return 2;
}

// Whether another driver serves, or would serve, /dev/zidiz0; says which.
bool device_taken()
{
    if (access("/sys/module/zidiz", F_OK) == 0) {
        std::fprintf(stderr, "zidizd: the kernel module zidiz is loaded and serves %s: "
                             "unload it (modprobe -r zidiz) to serve the pins from zidizd\n",
                     ZIDIZ_DEV_PATH);
        return true;
    }
    if (access(ZIDIZ_DEV_PATH, F_OK) == 0) {
        std::fprintf(stderr, "zidizd: %s is there already: another driver serves it\n",
                     ZIDIZ_DEV_PATH);
        return true;
    }
    return false;
}

// Opens /dev/cuse, where the device is to be created. Only one zidizd holds
// the lock on it: a second one would find its lines taken, or its device
// name refused once it had driven them.
fuse_session *open_cuse(char *argv0)
{
    const char *dev_info[] = {"DEVNAME=" ZIDIZ_DEV_NAME};
    cuse_info ci{};
    ci.dev_info_argc = 1;
    ci.dev_info_argv = dev_info;
    ci.flags = CUSE_UNRESTRICTED_IOCTL;
    char fg[] = "-f", single[] = "-s";
    char *args[] = {argv0, fg, single, nullptr};
    int multithreaded = 0;
    fuse_session *se = cuse_lowlevel_setup(3, args, &ci, &zd_ops, &multithreaded, nullptr);
    if (se == nullptr) {
        std::fprintf(stderr, "zidizd: /dev/cuse is not there or can't be opened (modprobe cuse; "
                             "zidizd runs as root)\n");
        return nullptr;
    }
    if (flock(fuse_session_fd(se), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "zidizd: another zidizd is running: one serves %s\n", ZIDIZ_DEV_PATH);
        cuse_lowlevel_teardown(se);
        return nullptr;
    }
    return se;
}

// Room for a descriptor per line: each is held through its own request.
void raise_file_limit(unsigned lines)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lines + 64U) {
        lim.rlim_cur = lim.rlim_max;
        static_cast<void>(setrlimit(RLIMIT_NOFILE, &lim));
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool check = false;
    const char *path = default_config;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--check") == 0) {
        check = true;
        ++arg;
    }
    if (arg < argc && argv[arg][0] != '-')
        path = argv[arg++];
    if (arg != argc)
        return usage();
    if (read_config(path, served.cfg) != 0)
        return 1;
    if (check) {
        std::printf("%s: %u pins\n", path, served.cfg.count);
        free_config(served.cfg);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    int status = 1;
    served.lines = static_cast<int *>(std::calloc(served.cfg.count, sizeof(int)));
    if (served.lines != nullptr && !device_taken() && (served.se = open_cuse(argv[0])) != nullptr) {
        raise_file_limit(served.cfg.count);
        if (take_lines(path, served.cfg, served.lines) == 0) {
            int res = serve();
            status = res == 0 && !served.gone ? 0 : 1;
            if (res != 0 && res != -ENODEV)
                std::fprintf(stderr, "zidizd: serving ended: %s\n", std::strerror(-res));
            release_lines(served.lines, served.cfg.count);
        }
        cuse_lowlevel_teardown(served.se);
    }
    std::free(served.lines);
    free_config(served.cfg);
    return status;
}
