#include "cuse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

int cuse_open()
{
    return open("/dev/cuse", O_RDWR | O_CLOEXEC);
}

int cuse_read_request(int fd, char *buf, cuse_request &req)
{
    ssize_t got = read(fd, buf, cuse_buffer_size);
    if (got < 0) {
        // ENOENT: the request was taken back before it was read.
        if (errno == EINTR || errno == ENOENT || errno == EAGAIN)
            return 0;
        return -errno;
    }
    if (got == 0)
        return -ENODEV;
    auto len = static_cast<std::size_t>(got);
    req.hdr = reinterpret_cast<const fuse_in_header *>(buf);
    if (len < sizeof(fuse_in_header) || req.hdr->len != len)
        return -EPROTO;
    req.arg = buf + sizeof(fuse_in_header);
    req.arg_len = len - sizeof(fuse_in_header);
    return 1;
}

int cuse_reply(int fd, const cuse_request &req, int error, const void *a, std::size_t a_len,
               const void *b, std::size_t b_len)
{
    fuse_out_header out{};
    out.error = -error;
    out.unique = req.hdr->unique;
    iovec iov[3] = {{&out, sizeof out}, {const_cast<void *>(a), a_len}, {const_cast<void *>(b), b_len}};
    int n = error != 0 ? 1 : 3;
    out.len = static_cast<std::uint32_t>(sizeof out + (error != 0 ? 0 : a_len + b_len));
    // ENOENT: the caller was interrupted and no longer waits for it.
    if (writev(fd, iov, n) < 0 && errno != ENOENT)
        return -errno;
    return 0;
}

int cuse_reply_init(int fd, const cuse_request &req, const char *name)
{
    if (req.hdr->opcode != CUSE_INIT || req.arg_len < sizeof(cuse_init_in))
        return -EPROTO;
    cuse_init_in in{};
    std::memcpy(&in, req.arg, sizeof in);
    if (in.major != FUSE_KERNEL_VERSION)
        return -EPROTO;
    cuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    // The kernel takes any minor from 11 on; 16 brought the ioctl retries'
    // 64-bit iovecs that serve 32-bit and 64-bit callers alike.
    out.minor = in.minor < FUSE_KERNEL_MINOR_VERSION ? in.minor : FUSE_KERNEL_MINOR_VERSION;
    if (out.minor < 16)
        return -EPROTO;
    out.flags = CUSE_UNRESTRICTED_IOCTL;
    out.max_read = cuse_max_io;
    out.max_write = cuse_max_io;
    char info[64];
    int info_len = std::snprintf(info, sizeof info, "DEVNAME=%s", name);
    if (info_len < 0 || static_cast<std::size_t>(info_len) >= sizeof info)
        return -EINVAL;
    return cuse_reply(fd, req, 0, &out, sizeof out, info, static_cast<std::size_t>(info_len) + 1);
}
