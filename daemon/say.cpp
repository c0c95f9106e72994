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
    if (len >= 0)
        static_cast<void>(std::fprintf(stderr, "zidizd: %s\n", text));
}
