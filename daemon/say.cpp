#include "say.h"

#include <cstdarg>
#include <cstdio>

void say(const char *fmt, ...) // NOLINT(cert-dcl50-cpp)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // The analyzer of clang 14 takes C++'s va_start for no initialisation.
    int len = std::vsnprintf(text, sizeof text, fmt, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    if (len < 0)
        return;
    // A control byte from a path or another program's consumer label would
    // break the journal's line or reach the terminal that reads it: it is
    // written as \xHH.
    char line[sizeof text * 4];
    std::size_t n = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f)
            n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, "\\x%02x", byte));
        else
            line[n++] = *c;
    }
    line[n] = '\0';
    static_cast<void>(std::fprintf(stderr, "zidizd: %s\n", line));
}
