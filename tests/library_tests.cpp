// Checks on the built libraries as a client sees them: their exact export
// sets, and the two configurations agreeing.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "churn.h"
#include "test_support.h"
#include "zelnor/callsnap/frame.h"

namespace {

std::string const count_type = sizeof(size_t) == 8 ? "unsigned long" : "unsigned int";

std::set<std::string> capture_exports()
{
    return {
        "zelnor::callsnap::detail::this_thread_frames::collect(void const**, " + count_type + ", " + count_type + ")",
        "zelnor::callsnap::detail::dump(char const*, void const* const*, " + count_type + ")",
        "zelnor::callsnap::detail::dump(void*, void const* const*, " + count_type + ")",
    };
}

std::set<std::string> null_exports()
{
    std::set<std::string> names = capture_exports();
    names.insert({
        "zelnor::callsnap::frame::name[abi:cxx11]() const",
        "zelnor::callsnap::frame::source_file[abi:cxx11]() const",
        "zelnor::callsnap::frame::source_line() const",
        "zelnor::callsnap::detail::to_string[abi:cxx11](zelnor::callsnap::frame const*, " + count_type + ")",
        "zelnor::callsnap::to_string[abi:cxx11](zelnor::callsnap::frame const&)",
        "zelnor_callsnap_impl_return_nullptr",
    });
    return names;
}

std::set<std::string> symbols_exports()
{
    return {
        "zelnor::callsnap::frame::name[abi:cxx11]() const",
        "zelnor::callsnap::frame::source_file[abi:cxx11]() const",
        "zelnor::callsnap::frame::source_line() const",
        "zelnor::callsnap::detail::to_string[abi:cxx11](zelnor::callsnap::frame const*, " + count_type + ")",
        "zelnor::callsnap::to_string[abi:cxx11](zelnor::callsnap::frame const&)",
        "zelnor::callsnap::print_uncaught_exceptions()",
        "zelnor::callsnap::print_crashes()",
        "zelnor_callsnap_print_crashes",
        "zelnor_callsnap_describe",
        "zelnor_callsnap_places",
        "zelnor_callsnap_format_trace",
        "zelnor_callsnap_frame_kind_of",
        "zelnor_callsnap_print_uncaught_exceptions",
    };
}

std::set<std::string> onthrow_exports()
{
    return {
        "zelnor_callsnap_impl_current_exception_callsnap",
        "zelnor_callsnap_impl_ref_capture_callsnaps_at_throw",
        "zelnor::callsnap::impl::assert_no_pending_traces()",
        // The interposed runtime entry points through which every throw is
        // seen: libstdc++'s, and libc++abi's rethrow of a stored exception.
        "__cxa_throw",
        "__cxa_rethrow",
        "std::rethrow_exception(std::__exception_ptr::exception_ptr)",
        "__cxa_rethrow_primary_exception",
    };
}

std::set<std::string> origin_exports()
{
    return {
        "zelnor_callsnap_origin_of_current_exception",
        "zelnor_callsnap_origin_current_object",
        "zelnor_callsnap_origin_of_object",
        "zelnor_callsnap_origin_hop_count",
        "zelnor_callsnap_origin_hop",
        "zelnor_callsnap_origin_counts",
        // The interposed runtime entry points that make and raise exceptions
        // again, of libstdc++ and of libc++abi.
        "__cxa_throw",
        "__cxa_init_primary_exception",
        "std::rethrow_exception(std::__exception_ptr::exception_ptr)",
        "__cxa_rethrow_primary_exception",
    };
}

std::set<std::string> profile_exports()
{
    return {
        "zelnor_callsnap_profile_snapshot",
        "zelnor_callsnap_profile_free",
        "zelnor_callsnap_profile_reset",
        "zelnor_callsnap_profile_write",
        // The throw it counts, and the catch clause that takes it.
        "__cxa_throw",
        "__cxa_begin_catch",
    };
}

// The lines of a command's output.
std::vector<std::string> output_lines(std::string const& command)
{
    std::vector<std::string> lines;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    std::array<char, 1024> line;
    while (fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

// The symbols a library defines in its dynamic table, as
// "<name>[@version or @@default version]", demangled or not; version nodes
// themselves are left out.
std::set<std::string> defined_symbols(char const* library, bool demangle)
{
    std::string const command = std::string("nm -D --defined-only ") + (demangle ? "--demangle '" : "'") + library + "'";
    std::set<std::string> names;
    for (std::string const& text : output_lines(command)) {
        // "<address> <type> <name>"
        size_t const first = text.find(' ');
        size_t const second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos && text.compare(first, 3, " A ") != 0)
            names.insert(text.substr(second + 1));
    }
    return names;
}

// The names alone, without versions.
std::set<std::string> exported_names(char const* library)
{
    std::set<std::string> names;
    for (std::string const& symbol : defined_symbols(library, true))
        names.insert(symbol.substr(0, symbol.find('@')));
    return names;
}

TEST(Exports, EachLibraryExportsExactlyItsOperations)
{
    struct { char const* library; std::set<std::string> expected; } const cases[] = {
        {WALK_DBG, capture_exports()},
        {WALK_REL, capture_exports()},
        {NULL_DBG, null_exports()},
        {ONTHROW_DBG, onthrow_exports()},
        {ONTHROW_REL, onthrow_exports()},
        {SYMBOLS_DBG, symbols_exports()},
        {SYMBOLS_REL, symbols_exports()},
        {ORIGIN_DBG, origin_exports()},
        {ORIGIN_REL, origin_exports()},
        {PROFILE_DBG, profile_exports()},
        {PROFILE_REL, profile_exports()},
    };
    for (auto const& c : cases)
        EXPECT_EQ(exported_names(c.library), c.expected) << c.library;
}

// The hooks carry the runtime's versions as non-default ones: a program binds
// to them at run time, but no link resolves a reference to them, so a
// program with a static C++ runtime never hands its throws to a shared one.
std::vector<char const*> const onthrow_hooks = {
    "__cxa_throw@CXXABI_1.3", "__cxa_rethrow@CXXABI_1.3", "__cxa_rethrow_primary_exception@CXXABI_1.3",
    "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE@CXXABI_1.3.3"};
std::vector<char const*> const origin_hooks = {
    "__cxa_throw@CXXABI_1.3", "__cxa_init_primary_exception@CXXABI_1.3.11",
    "__cxa_rethrow_primary_exception@CXXABI_1.3",
    "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE@CXXABI_1.3.3"};
std::vector<char const*> const profile_hooks = {"__cxa_throw@CXXABI_1.3", "__cxa_begin_catch@CXXABI_1.3"};

TEST(Exports, HooksAreFoundAtRunTimeButNeverBoundByALink)
{
#if CALLSNAP_HOOK_DEFAULT_VERSION
    GTEST_SKIP() << "a sanitizer build exports the hooks as default versions";
#endif
    struct {
        char const* library;
        std::vector<char const*> hooks;
    } const cases[] = {
        {ONTHROW_DBG, onthrow_hooks},
        {ONTHROW_REL, onthrow_hooks},
        {ORIGIN_DBG, origin_hooks},
        {ORIGIN_REL, origin_hooks},
        {PROFILE_DBG, profile_hooks},
        {PROFILE_REL, profile_hooks},
    };
    for (auto const& c : cases) {
        std::set<std::string> const symbols = defined_symbols(c.library, false);
        for (char const* hook : c.hooks)
            EXPECT_EQ(symbols.count(hook), 1u) << c.library << ": " << hook;
    }
}

// Each hook is reached through a PLT's indirect jump, so under indirect-branch
// tracking (x86) or branch target identification (aarch64) it must begin
// with an end-branch or a `bti c`.
TEST(Exports, HooksBeginWithAnEndBranch)
{
#if defined(__aarch64__)
    unsigned char const endbr[] = {0x5f, 0x24, 0x03, 0xd5}; // bti c
#else
    unsigned char const endbr[] = {0xf3, 0x0f, 0x1e, sizeof(void*) == 8 ? 0xfa : 0xfb};
#endif
    struct {
        char const* library;
        std::vector<char const*> hooks;
    } const cases[] = {
        {ONTHROW_DBG, {"__cxa_throw", "__cxa_rethrow_primary_exception"}},
        {ONTHROW_REL, {"__cxa_throw", "__cxa_rethrow_primary_exception"}},
        {ORIGIN_DBG, {"__cxa_throw", "__cxa_rethrow_primary_exception"}},
        {ORIGIN_REL, {"__cxa_throw", "__cxa_rethrow_primary_exception"}},
        {PROFILE_DBG, {"__cxa_throw", "__cxa_begin_catch"}},
        {PROFILE_REL, {"__cxa_throw", "__cxa_begin_catch"}},
    };
    for (auto const& c : cases) {
        char const* const library = c.library;
        void* const handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        for (char const* hook : c.hooks) {
            void const* const code = dlvsym(handle, hook, "CXXABI_1.3");
            ASSERT_NE(code, nullptr) << library << ": " << hook;
            EXPECT_EQ(memcmp(code, endbr, sizeof endbr), 0) << library << ": " << hook;
        }
        dlclose(handle);
    }
}

// The walking backend and the hooking libraries serve
// libstdc++ and libc++ programs alike: none needs a C++ runtime library.
TEST(Exports, CaptureLibrariesNeedNoCxxRuntime)
{
#if CALLSNAP_HOOK_DEFAULT_VERSION
    GTEST_SKIP() << "a sanitizer build links the sanitizer's runtime, which needs libstdc++";
#endif
    for (char const* library :
         {WALK_DBG, WALK_REL, ONTHROW_DBG, ONTHROW_REL, ORIGIN_DBG, ORIGIN_REL, PROFILE_DBG, PROFILE_REL}) {
        for (std::string const& line : output_lines(std::string("readelf -d '") + library + "'")) {
            if (line.find("(NEEDED)") != std::string::npos) {
                EXPECT_EQ(line.find("libstdc++"), std::string::npos) << library << ": " << line;
                EXPECT_EQ(line.find("libc++"), std::string::npos) << library << ": " << line;
            }
        }
    }
}

// A function of `library` by its mangled name, which spells size_t as m on
// 64-bit targets and j on 32-bit ones; null when it cannot be had.
template <typename F>
F load_function(char const* library, char const* name_64, char const* name_32)
{
    void* const handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    return reinterpret_cast<F>(dlsym(handle, sizeof(size_t) == 8 ? name_64 : name_32));
}

using collect_fn = size_t (*)(void const**, size_t, size_t);

collect_fn load_collect(char const* library)
{
    return load_function<collect_fn>(library, "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvmm",
                                     "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvjj");
}

TEST_NOINLINE size_t collect_from_here(collect_fn collect, void const** out, size_t max)
{
    size_t const n = collect(out, max, 1);
    __asm__ __volatile__("" ::: "memory");
    return n;
}

TEST(Configurations, DebugAndReleaseAgreeOnEveryCallerFrame)
{
    collect_fn const debug = load_collect(WALK_DBG);
    collect_fn const release = load_collect(WALK_REL);
    ASSERT_NE(debug, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_NE(debug, release);
    std::array<void const*, 64> from_debug{}, from_release{};
    size_t n_debug = 0, n_release = 0;
    // One call site for both, so every caller frame can match.
    for (int config = 0; config < 2; ++config) {
        auto& out = config == 0 ? from_debug : from_release;
        (config == 0 ? n_debug : n_release) = collect_from_here(config == 0 ? debug : release, out.data(), out.size());
    }
    ASSERT_GT(n_debug, 2u);
    EXPECT_EQ(n_debug, n_release);
    EXPECT_EQ(from_debug, from_release);
}

using trace_text_fn = std::string (*)(zelnor::callsnap::frame const*, size_t);

trace_text_fn load_trace_text(char const* library)
{
    return load_function<trace_text_fn>(library, "_ZN6zelnor8callsnap6detail9to_stringB5cxx11EPKNS0_5frameEm",
                                        "_ZN6zelnor8callsnap6detail9to_stringB5cxx11EPKNS0_5frameEj");
}

TEST(Configurations, DebugAndReleaseSymbolisersWriteTheSameTrace)
{
    trace_text_fn const debug = load_trace_text(SYMBOLS_DBG);
    trace_text_fn const release = load_trace_text(SYMBOLS_REL);
    collect_fn const collect = load_collect(WALK_REL);
    ASSERT_NE(debug, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_NE(debug, release);
    ASSERT_NE(collect, nullptr);
    std::array<void const*, 64> addresses{};
    size_t const n = collect_from_here(collect, addresses.data(), addresses.size());
    ASSERT_GT(n, 2u);
    std::vector<zelnor::callsnap::frame> frames;
    for (size_t i = 0; i < n; ++i)
        frames.emplace_back(addresses[i]);
    // And what is not a frame: a null one, and an address in no object.
    frames.emplace_back();
    frames.emplace_back(&frames);
    std::string const text = debug(frames.data(), frames.size());
    EXPECT_EQ(release(frames.data(), frames.size()), text);
    EXPECT_NE(text.find("#0 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" in (anonymous namespace)::collect_from_here("), std::string::npos) << text;
    EXPECT_NE(text.find("tests/library_tests.cpp:"), std::string::npos) << text;
}

// glibc gives a library loaded with dlopen its initial-exec thread-local
// block from a small static reserve, padded for alignment, and takes back at
// dlclose the block without that padding. A block whose size is not a
// multiple of its alignment so loses a few bytes on every load and unload,
// until dlopen fails ("cannot allocate memory in static TLS block").
TEST(Loading, ThreadLocalBlocksLeaveNoPaddingBehind)
{
    for (char const* library : {WALK_DBG, WALK_REL, NULL_DBG, ONTHROW_DBG, ONTHROW_REL, SYMBOLS_DBG, SYMBOLS_REL,
                                ORIGIN_DBG, ORIGIN_REL, PROFILE_DBG, PROFILE_REL}) {
        FILE* const file = fopen(library, "rb");
        ASSERT_NE(file, nullptr) << library;
        ElfW(Ehdr) header;
        ASSERT_EQ(fread(&header, sizeof header, 1, file), 1u) << library;
        ASSERT_EQ(header.e_phentsize, sizeof(ElfW(Phdr))) << library;
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            ElfW(Phdr) segment;
            ASSERT_EQ(fseek(file, static_cast<long>(header.e_phoff + i * sizeof segment), SEEK_SET), 0);
            ASSERT_EQ(fread(&segment, sizeof segment, 1, file), 1u) << library;
            if (segment.p_type == PT_TLS && segment.p_align > 1)
                EXPECT_EQ(segment.p_memsz % segment.p_align, 0u)
                    << library << ": " << segment.p_memsz << " bytes aligned to " << segment.p_align;
        }
        fclose(file);
    }
}

using query_fn = void const* const* (*)();

// Loaded late, the library cannot interpose the runtime and sees no throw;
// it must still load, answer null and unload cleanly while threads throw and
// end around it.
TEST(Loading, LateLoadAndUnloadWhileThreadsThrowAndEnd)
{
    std::atomic<bool> stop{false};
    std::atomic<long> caught{0};
    std::vector<std::thread> threads;
    start_churn(threads, 2, stop, caught);
    for (int cycle = 0; cycle < 50; ++cycle) {
        for (char const* library : {ONTHROW_DBG, ONTHROW_REL}) {
            void* const handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(handle, nullptr) << dlerror();
            auto const query = reinterpret_cast<query_fn>(
                dlsym(handle, "zelnor_callsnap_impl_current_exception_callsnap"));
            ASSERT_NE(query, nullptr);
            try {
                throw std::logic_error("main");
            } catch (std::exception const&) {
                EXPECT_EQ(query(), nullptr);
            }
            ASSERT_EQ(dlclose(handle), 0);
        }
    }
    stop = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(caught.load(), 0);
    try {
        throw std::runtime_error("after");
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "after");
    }
}

} // namespace
