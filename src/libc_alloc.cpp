// The tool's only allocations are two nothrow arrays. Serving them from
// malloc keeps the binary free of libstdc++, which many board images lack.
// Left out of sanitizer builds, whose runtimes bring checked versions.
#include <cstdlib>
#include <new>

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size);
}

// The nothrow form is the only array new; delete[] releases what it returns.
void operator delete[](void *ptr) noexcept { std::free(ptr); }  // NOLINT(cert-dcl54-cpp)

void operator delete[](void *ptr, std::size_t) noexcept { std::free(ptr); }
