// The library side of the mixed-runtime programs: built with the other C++
// runtime than the program, so that both are loaded in one process.
#include <exception>
#include <stdexcept>
#include <string>

extern "C" {

__attribute__((noinline)) size_t mixed_library_length(char const* text)
{
    return std::string(text).size();
}

__attribute__((noinline)) void mixed_library_throw()
{
    throw std::runtime_error("thrown in the library");
}

// Catches what `thrower` throws and throws it again with `throw;`.
__attribute__((noinline)) void mixed_library_rethrow(void (*thrower)())
{
    try {
        thrower();
    } catch (...) {
        throw;
    }
}

// Catches what `thrower` throws and raises it again through
// std::rethrow_exception of the library's runtime.
__attribute__((noinline)) void mixed_library_rethrow_exception(void (*thrower)())
{
    std::exception_ptr stored;
    try {
        thrower();
    } catch (...) {
        stored = std::current_exception();
    }
    std::rethrow_exception(stored);
}

// 1 when what `thrower` throws reaches a catch (...) in the library.
__attribute__((noinline)) int mixed_library_catches(void (*thrower)())
{
    try {
        thrower();
    } catch (...) {
        return 1;
    }
    return 0;
}
}
