// std::exception as the Microsoft C++ ABI lays it out (a virtual destructor,
// then what(), then the message and whether it is owned), for programs built
// where the C++ library's headers are missing (clang-cl against Wine).
#ifndef CALLSNAP_TESTS_WINDOWS_STD_EXCEPTION_H
#define CALLSNAP_TESTS_WINDOWS_STD_EXCEPTION_H

namespace std {

class exception {
public:
    exception() noexcept = default;
    exception(exception const&) noexcept = default;
    virtual ~exception() noexcept {}
    virtual char const* what() const noexcept { return message != nullptr && !owned ? message : "Unknown exception"; }

private:
    char const* message = nullptr;
    bool owned = false;
};

} // namespace std

#endif
