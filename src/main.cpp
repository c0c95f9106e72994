// zidiz: list, read and drive the board's GPIO pins through the pin driver.
#include "pin_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The codes parse_cmd returns, one for each command word and one for a word
// that names no command. parse_cmd returns them as plain ints, so each one's
// value is written out.
enum command_code : int { cmd_unknown = -1, cmd_list = 0, cmd_get = 1, cmd_set = 2 };

int parse_cmd(const char *word)
{
    if (std::strcmp(word, "list") == 0)
        return cmd_list;
    if (std::strcmp(word, "get") == 0)
        return cmd_get;
    if (std::strcmp(word, "set") == 0)
        return cmd_set;
    return cmd_unknown;
}

void usage()
{
    std::puts("zidiz list\t\t\t- List the available GPIO pins");
    std::puts("zidiz get <lbl|idx>\t\t- Get the current state of a pin by providing either the "
              "lable or the pin idx");
    std::puts("zidiz set <lbl|idx> <high|low>\t- Set the current state of a pin to \"high\" or "
              "\"low\"");
}

int run(int argc, char **argv)
{
    if (argc < 2) {
        std::puts("Need more arguments");
        usage();
        return -1;
    }
    int cmd = parse_cmd(argv[1]);
    if (cmd == cmd_list)
        return list();
    if (cmd == cmd_unknown) {
        std::printf("Unknown command '%s'\n", argv[1]);
        return -1;
    }
    if (argc == 2) {
        std::puts("Pin ID or lable missing");
        return -1;
    }
    if (cmd == cmd_get)
        return get_pin(argv[2]);
    if (argc == 3) {
        std::puts("Pin level missing");
        return -1;
    }
    return set_pin(argv[2], argv[3]);
}

// A descriptor 0, 1 or 2 left closed by the caller would be the next open's
// result, and stdio would then flush output into the pin driver. The tool
// holds each such descriptor on the root directory, read-only: every system
// has one (a board's /dev may lack a null node), and output to it fails as it
// would on a closed descriptor. When one can't be held (a descriptor limit
// below 3), the run stops before the device is opened, and says why on stdout
// if the caller left stdout open.
bool hold_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int held = open("/", O_RDONLY | O_DIRECTORY);
        if (held == fd)
            continue;
        if (held < 0 && fcntl(1, F_GETFD) >= 0)
            std::printf("Could not hold standard descriptor %d : %s\n", fd, std::strerror(errno));
        if (held >= 0)
            close(held);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = hold_std_fds() ? run(argc, argv) : -1;
    // A script must not read success from a run whose output was lost.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        status = -1;
    return status;
}
