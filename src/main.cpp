// zidiz: list, read and drive the board's GPIO pins through the pin driver.
#include "pin_commands.h"

#include <cstdio>
#include <cstring>

namespace {

enum { cmd_list = 0, cmd_get = 1, cmd_set = 2 };

int parse_cmd(const char *word)
{
    static const char *const words[] = {"list", "get", "set"};
    for (int code = 0; code < 3; ++code)
        if (std::strcmp(word, words[code]) == 0)
            return code;
    return -1;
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
    switch (parse_cmd(argv[1])) {
    case cmd_list:
        return list();
    case cmd_get:
        if (argc == 2) {
            std::puts("Pin ID or lable missing");
            return -1;
        }
        return get_pin(argv[2]);
    case cmd_set:
        if (argc == 2) {
            std::puts("Pin ID or lable missing");
            return -1;
        }
        if (argc == 3) {
            std::puts("Pin level missing");
            return -1;
        }
        return set_pin(argv[2], argv[3]);
    default:
        std::printf("Unknown command '%s'\n", argv[1]);
        return -1;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int status = run(argc, argv);
    // A script must not read success from a run whose output was lost.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        status = -1;
    return status;
}
