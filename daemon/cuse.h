// A character device served from user space through CUSE, speaking the
// kernel's FUSE protocol (linux/fuse.h) on /dev/cuse directly.
#ifndef ZIDIZD_CUSE_H
#define ZIDIZD_CUSE_H

#include <cstddef>
#include <cstdint>

#include <linux/fuse.h>

// The most a read, a write or an ioctl moves in one request: the kernel's
// 32 pages of a request, with 4 KiB pages.
constexpr std::size_t cuse_max_io = 131072;
// A request's header and its own arguments come before its data.
constexpr std::size_t cuse_buffer_size = cuse_max_io + 4096;

struct cuse_request {
    const fuse_in_header *hdr;
    const char *arg; // what follows the header
    std::size_t arg_len;
};

// Opens /dev/cuse. The kernel sends CUSE_INIT at once; the device is made
// only when cuse_reply_init answers it.
int cuse_open();
// Reads the next request into buf (cuse_buffer_size bytes). Returns 1 for a
// request, 0 when there was none after all (interrupted), or a negative
// errno: ENODEV once the kernel has ended the connection.
int cuse_read_request(int fd, char *buf, cuse_request &req);
// Answers CUSE_INIT, which makes the device NAME under /dev, with
// unrestricted ioctls. 0 or a negative errno.
int cuse_reply_init(int fd, const cuse_request &req, const char *name);
// Answers a request with an error (a positive errno) or, for 0, the two
// parts of its reply, either of them empty.
int cuse_reply(int fd, const cuse_request &req, int error, const void *a = nullptr,
               std::size_t a_len = 0, const void *b = nullptr, std::size_t b_len = 0);

#endif
