// zidizd: serves /dev/zidiz0 from user space, through CUSE, over GPIO lines
// that it holds through the GPIO character device. The device answers as the
// kernel pin driver's does (pin-driver/zidiz.c): the count request, the map
// request in index order with live levels and never more records than the
// count last returned on that open file, reads of one idx/level record per
// pin, and writes that drive nothing unless every record names an output.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cuse.h"
#include "gpio_lines.h"
#include "say.h"
#include "pin_config.h"

namespace {

constexpr const char default_config[] = "/etc/zidizd.conf";

struct served_pins {
    pin_config cfg;
    int *lines; // by index
    int cuse;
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
static_assert(sizeof(answer_buffer) <= cuse_max_io, "a whole map fits one answer");
answer_buffer answer;
alignas(8) char request_buffer[cuse_buffer_size];

// Notes a line's failure. Once a chip has gone, its lines serve no more: the
// daemon stops, and with it /dev/zidiz0, as the kernel driver unbinds.
int line_failed(unsigned idx, int err)
{
    if (err == -ENODEV && !served.gone) {
        served.gone = true;
        say("the chip of pin %u (%s, %s) has gone: stopping", idx,
                     served.cfg.pins[idx].label, served.cfg.pins[idx].chip);
    }
    return err;
}

// The levels of pins first to first + n - 1, each passed to fill; 0 or a
// negative errno, and nothing filled unless every line could be read.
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

bool is_output(unsigned idx)
{
    return served.cfg.pins[idx].dir != pin_input;
}

// The open file's state, whose address the kernel keeps as the file's handle.
open_file *file_of(std::uint64_t fh)
{
    return reinterpret_cast<open_file *>(static_cast<std::uintptr_t>(fh)); // NOLINT(performance-no-int-to-ptr)
}

template <typename In> bool take_arg(const cuse_request &req, In &in)
{
    if (req.arg_len < sizeof in)
        return false;
    std::memcpy(&in, req.arg, sizeof in);
    return true;
}

void on_open(const cuse_request &req)
{
    if (served.gone) {
        cuse_reply(served.cuse, req, ENODEV);
        return;
    }
    auto *of = static_cast<open_file *>(std::calloc(1, sizeof(open_file)));
    if (of == nullptr) {
        cuse_reply(served.cuse, req, ENOMEM);
        return;
    }
    fuse_open_out out{};
    out.fh = reinterpret_cast<std::uintptr_t>(of);
    out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE;
    if (cuse_reply(served.cuse, req, 0, &out, sizeof out) != 0)
        std::free(of);
}

void on_release(const cuse_request &req)
{
    fuse_release_in in{};
    if (take_arg(req, in))
        std::free(file_of(in.fh));
    cuse_reply(served.cuse, req, 0);
}

// One idx/level record per pin, as many as whole records fit. The kernel
// splits a read larger than one request, the later parts at their offsets:
// each part gets the records of the pins from its offset on.
void on_read(const cuse_request &req)
{
    fuse_read_in in{};
    if (!take_arg(req, in)) {
        cuse_reply(served.cuse, req, EPROTO);
        return;
    }
    std::uint64_t first = in.offset / sizeof(pin_state);
    std::uint64_t n = first < served.cfg.count ? served.cfg.count - first : 0;
    if (in.size / sizeof(pin_state) < n)
        n = in.size / sizeof(pin_state);
    int err = read_levels(static_cast<unsigned>(first), static_cast<unsigned>(n),
                          [](unsigned i, int level) {
                              answer.states[i] = pin_state{static_cast<__u16>(i),
                                                           static_cast<__u16>(level)};
                          });
    if (err != 0)
        cuse_reply(served.cuse, req, -err);
    else
        cuse_reply(served.cuse, req, 0, answer.states + (n != 0 ? first : 0),
                   static_cast<std::size_t>(n) * sizeof(pin_state));
}

// Drives outputs: every record is checked before any line is driven. When a
// line fails after others were driven, the write is short by the rest.
void on_write(const cuse_request &req)
{
    fuse_write_in in{};
    if (!take_arg(req, in) || req.arg_len - sizeof in < in.size) {
        cuse_reply(served.cuse, req, EPROTO);
        return;
    }
    std::size_t size = in.size, n = size / sizeof(pin_state);
    // A write's later part comes at an offset; its first part, larger than
    // any whole write, was refused.
    if (in.offset != 0 || n == 0 || size % sizeof(pin_state) != 0 || n > served.cfg.count) {
        cuse_reply(served.cuse, req, EINVAL);
        return;
    }
    std::memcpy(answer.states, req.arg + sizeof in, size);
    for (std::size_t i = 0; i < n; ++i) {
        const pin_state &rec = answer.states[i];
        if (rec.idx >= served.cfg.count || !is_output(rec.idx) || rec.level > 1) {
            cuse_reply(served.cuse, req, EINVAL);
            return;
        }
    }
    int err = served.gone ? -ENODEV : 0;
    std::size_t driven = 0;
    for (; driven < n && err == 0; ++driven) {
        const pin_state &rec = answer.states[driven];
        err = drive_line(served.lines[rec.idx], rec.level);
        if (err != 0) {
            line_failed(rec.idx, err);
            break;
        }
    }
    if (err != 0 && driven == 0) {
        cuse_reply(served.cuse, req, -err);
        return;
    }
    fuse_write_out out{};
    out.size = static_cast<std::uint32_t>(driven * sizeof(pin_state));
    cuse_reply(served.cuse, req, 0, &out, sizeof out);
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
// The caller's address comes as 64 bits from a 32-bit caller on a 64-bit
// kernel (FUSE_IOCTL_COMPAT) too, and goes back as it came, in the 64-bit
// iovec every caller gets: a 64-bit caller's address reaches an armhf
// daemon whole, so it is never held in a pointer of the daemon's own.
void on_ioctl(const cuse_request &req)
{
    fuse_ioctl_in in{};
    if (!take_arg(req, in)) {
        cuse_reply(served.cuse, req, EPROTO);
        return;
    }
    open_file *of = file_of(in.fh);
    fuse_ioctl_out out{};
    switch (in.cmd) {
    case IOC_GET_PIN_COUNT:
        if (served.gone) {
            cuse_reply(served.cuse, req, ENODEV);
            return;
        }
        of->last_count = served.cfg.count;
        out.result = static_cast<std::int32_t>(served.cfg.count);
        cuse_reply(served.cuse, req, 0, &out, sizeof out);
        return;
    case IOC_GET_IO_MAP: {
        unsigned n = of->last_count;
        std::size_t size = n * sizeof(tvk_io_pin_cfg);
        if (n != 0 && in.out_size != size) {
            fuse_ioctl_iovec buffer{in.arg, size};
            out.flags = FUSE_IOCTL_RETRY;
            out.out_iovs = 1;
            cuse_reply(served.cuse, req, 0, &out, sizeof out, &buffer, sizeof buffer);
            return;
        }
        int err = read_levels(0, n, fill_map_record);
        if (err != 0)
            cuse_reply(served.cuse, req, -err);
        else
            cuse_reply(served.cuse, req, 0, &out, sizeof out, answer.map, size);
        return;
    }
    default:
        cuse_reply(served.cuse, req, ENOTTY);
    }
}

void answer_request(const cuse_request &req)
{
    switch (req.hdr->opcode) {
    case FUSE_OPEN: on_open(req); break;
    case FUSE_RELEASE: on_release(req); break;
    case FUSE_READ: on_read(req); break;
    case FUSE_WRITE: on_write(req); break;
    case FUSE_IOCTL: on_ioctl(req); break;
    // Calls are answered at once, so there is nothing to interrupt, and an
    // interrupt has no answer.
    case FUSE_INTERRUPT: break;
    // A close needs nothing done; ENOSYS tells the kernel not to ask again.
    default: cuse_reply(served.cuse, req, ENOSYS); break;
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

// Makes the device, which CUSE_INIT waits for, once every line is set up.
int make_device()
{
    cuse_request req{};
    int got = 0;
    while ((got = cuse_read_request(served.cuse, request_buffer, req)) == 0) {
    }
    if (got < 0)
        return got;
    got = cuse_reply_init(served.cuse, req, ZIDIZ_DEV_NAME);
    if (got == 0) {
        say("%u pins on %s", served.cfg.count, ZIDIZ_DEV_PATH);
        notify("READY=1");
    }
    return got;
}

// Serves calls until a signal ends it, the kernel ends it, or a chip goes
// away: a line's request reports an error or hang-up once its chip has gone,
// on kernels that wake it (6.7 on); on others, the next call on it fails.
int serve(int signals)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return -errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 0;
    int res = epoll_ctl(ep, EPOLL_CTL_ADD, served.cuse, &ev);
    ev.data.u32 = UINT32_MAX;
    if (res == 0)
        res = epoll_ctl(ep, EPOLL_CTL_ADD, signals, &ev);
    for (unsigned i = 0; i < served.cfg.count && res == 0; ++i) {
        ev.events = 0;
        ev.data.u32 = i + 1;
        res = epoll_ctl(ep, EPOLL_CTL_ADD, served.lines[i], &ev);
    }
    if (res != 0)
        res = -errno;
    bool stop = false;
    while (res == 0 && !stop && !served.gone) {
        epoll_event evs[8];
        int n = epoll_wait(ep, evs, 8, -1);
        if (n < 0 && errno != EINTR)
            res = -errno;
        for (int k = 0; k < n && res == 0 && !stop && !served.gone; ++k) {
            std::uint32_t what = evs[k].data.u32;
            if (what == UINT32_MAX) {
                stop = true;
            } else if (what != 0) {
                line_failed(what - 1, -ENODEV);
            } else {
                cuse_request req{};
                int got = cuse_read_request(served.cuse, request_buffer, req);
                if (got < 0)
                    res = got;
                else if (got > 0)
                    answer_request(req);
            }
        }
    }
    close(ep);
    return res;
}

int usage()
{
    static_cast<void>(std::fprintf(stderr, "usage: zidizd [--check] [CONFIG]\n"));
    return 2;
}

// Whether the kernel pin driver is loaded, which serves /dev/zidiz0 itself.
bool module_loaded()
{
    if (access("/sys/module/zidiz", F_OK) != 0)
        return false;
    say("the kernel module zidiz is loaded and serves %s: "
                         "unload it (modprobe -r zidiz) to serve the pins from zidizd",
                 ZIDIZ_DEV_PATH);
    return true;
}

// Whether something else serves /dev/zidiz0 already.
bool node_taken()
{
    if (access(ZIDIZ_DEV_PATH, F_OK) != 0)
        return false;
    say("%s is there already: another driver serves it", ZIDIZ_DEV_PATH);
    return true;
}

// Opens /dev/cuse, where the device is to be made. Only one zidizd holds
// the lock on it: a second one would find its lines taken, or its device's
// name refused once it had set them up.
int open_cuse()
{
    int fd = cuse_open();
    if (fd < 0) {
        say("/dev/cuse can't be opened: %s (modprobe cuse; zidizd runs as root)",
                     std::strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        say("another zidizd is running: one serves %s", ZIDIZ_DEV_PATH);
        close(fd);
        return -1;
    }
    return fd;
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

// Descriptors 0 to 2 are held open, so that no line's request and not
// /dev/cuse takes one of them, where a message would go.
void hold_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int held = open("/dev/null", O_RDWR);
        if (held < 0)
            held = open("/", O_RDONLY | O_DIRECTORY);
        if (held != fd) {
            if (held >= 0)
                close(held);
            std::_Exit(1);
        }
    }
}

// SIGTERM, SIGINT and SIGHUP end the serving, read from a descriptor.
int signal_fd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    return signalfd(-1, &set, SFD_CLOEXEC);
}

int run(const char *path)
{
    int signals = signal_fd();
    if (signals < 0)
        return 1;
    int status = 1;
    if (module_loaded()) {
        close(signals);
        return status;
    }
    served.cuse = open_cuse();
    served.lines = static_cast<int *>(std::calloc(served.cfg.count, sizeof(int)));
    if (served.cuse >= 0 && served.lines != nullptr && !node_taken()) {
        raise_file_limit(served.cfg.count);
        int took = take_lines(path, served.cfg, served.lines, signals);
        if (took == 0) {
            int res = make_device();
            if (res == 0)
                res = serve(signals);
            status = res == 0 && !served.gone ? 0 : 1;
            if (res != 0 && res != -ENODEV)
                say("serving ended: %s", std::strerror(-res));
            release_lines(served.lines, served.cfg.count);
        } else if (took > 0) {
            status = 0;
        }
    }
    if (served.cuse >= 0)
        close(served.cuse);
    close(signals);
    std::free(served.lines);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    hold_std_fds();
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
    int status = 0;
    if (check) {
        std::printf("%s: %u pins\n", path, served.cfg.count);
        status = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    } else {
        status = run(path);
    }
    free_config(served.cfg);
    return status;
}
