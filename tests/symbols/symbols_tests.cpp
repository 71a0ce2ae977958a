// The symbolising library: names, files and lines of known functions, the
// answers for what cannot be known, threads, memory, and the
// uncaught-exception report.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "heap_watch.h"
#include "test_support.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/onthrow.h"
#include "zelnor/callsnap/trace.h"
#include "zelnor/callsnap/uncaught.h"

namespace cs = zelnor::callsnap;

// --- Known functions ---------------------------------------------------------

// A capture of this thread's frames, and the line it was made on.
struct sample {
    std::vector<cs::frame> frames;
    size_t line = 0;
};

// One statement on one line, so that the call's line is this one.
#define CAPTURE_HERE(s) ((s).frames = cs::this_thread_trace(), (s).line = __LINE__)
#define ALWAYS_INLINE __attribute__((always_inline)) inline

TEST_NOINLINE sample symbols_named_function()
{
    sample s;
    CAPTURE_HERE(s);
    return s;
}

static TEST_NOINLINE sample symbols_static_function()
{
    sample s;
    CAPTURE_HERE(s);
    return s;
}

TEST_NOINLINE sample symbols_lambda_holder()
{
    auto const lambda = []() TEST_NOINLINE {
        sample s;
        CAPTURE_HERE(s);
        return s;
    };
    sample s = lambda();
    TEST_NO_TAIL_CALL();
    return s;
}

// The chain inner <- middle <- outer, inlined in both configurations.
struct chain_sample {
    sample inner;
    size_t middle_line = 0;
    size_t outer_line = 0;
};

ALWAYS_INLINE void symbols_inlined_inner(chain_sample& c)
{
    CAPTURE_HERE(c.inner);
}

ALWAYS_INLINE void symbols_inlined_middle(chain_sample& c)
{
    symbols_inlined_inner(c), c.middle_line = __LINE__;
}

TEST_NOINLINE chain_sample symbols_inline_chain()
{
    chain_sample c;
    symbols_inlined_middle(c), c.outer_line = __LINE__;
    return c;
}

[[noreturn]] TEST_NOINLINE void symbols_throw_uncaught()
{
    throw std::runtime_error("settings file is missing");
}

namespace {

std::string const this_file = "tests/symbols/symbols_tests.cpp";

bool ends_with(std::string const& text, std::string const& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string hex(cs::frame const& f)
{
    char text[32];
    snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
             static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(f.address)));
    return text;
}

// "0x…": the frame's address less the load bias of the object holding it.
std::string module_offset(cs::frame const& f)
{
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(f.address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return "?";
    char text[32];
    snprintf(text, sizeof text, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(f.address) - map->l_addr));
    return text;
}

std::string base_name(std::string const& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string program_name()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? base_name(std::string(path, static_cast<size_t>(n))) : std::string();
}

// The file mapped at `address`, as the kernel names it in /proc/self/maps;
// empty when none is.
std::string mapped_file(void const* address)
{
    auto const at = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        int path_at = 0;
        if (sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 || at < start
            || at >= end)
            continue;
        return path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : std::string();
    }
    return std::string();
}

// The module of a frame's text: "(libc.so.6)" at the end of its first line,
// "(libc.so.6+0x…)" for an unnamed function.
std::string module_in_text(std::string const& text)
{
    std::string const first = text.substr(0, text.find('\n'));
    size_t const open = first.rfind(" (");
    if (open == std::string::npos || first.back() != ')')
        return std::string();
    std::string module = first.substr(open + 2, first.size() - open - 3);
    size_t const offset = module.rfind("+0x");
    return offset == std::string::npos ? module : module.substr(0, offset);
}

TEST(Symbols, NamesFilesAndLinesInThisProgram)
{
    struct {
        char const* label;
        sample (*capture)();
        std::string name;
    } const cases[] = {
        {"named function", symbols_named_function, "symbols_named_function()"},
        {"static function", symbols_static_function, "symbols_static_function()"},
        {"lambda", symbols_lambda_holder, "symbols_lambda_holder()::{lambda()#1}::operator()() const"},
    };
    for (auto const& c : cases) {
        sample const s = c.capture();
        ASSERT_GE(s.frames.size(), 2u) << c.label;
        cs::frame const f = s.frames[0];
        EXPECT_EQ(f.name(), c.name) << c.label;
        EXPECT_TRUE(ends_with(f.source_file(), this_file)) << c.label << ": " << f.source_file();
        EXPECT_EQ(f.source_line(), s.line) << c.label;
        EXPECT_EQ(cs::to_string(f), hex(f) + " in " + c.name + " at " + f.source_file() + ":"
                  + std::to_string(s.line) + " (" + program_name() + ")") << c.label;
    }
}

TEST(Symbols, InlinedCallsEachOnTheirOwnLine)
{
    chain_sample const c = symbols_inline_chain();
    ASSERT_FALSE(c.inner.frames.empty());
    cs::frame const f = c.inner.frames[0];
    // The frame answers for the innermost function, where the call was made.
    EXPECT_EQ(f.name(), "symbols_inlined_inner(chain_sample&)");
    EXPECT_EQ(f.source_line(), c.inner.line);
    std::string const file = f.source_file();
    EXPECT_TRUE(ends_with(file, this_file)) << file;
    EXPECT_EQ(cs::to_string(f),
              hex(f) + " in symbols_inlined_inner(chain_sample&) at " + file + ":" + std::to_string(c.inner.line)
                  + " (" + program_name() + ")\n"
                  "    inlined into symbols_inlined_middle(chain_sample&) at " + file + ":"
                  + std::to_string(c.middle_line) + "\n"
                  "    inlined into symbols_inline_chain() at " + file + ":" + std::to_string(c.outer_line));
}

TEST(Symbols, TraceNumbersItsFrames)
{
    sample const s = symbols_named_function();
    std::string const text = cs::detail::to_string(s.frames.data(), s.frames.size());
    std::string expected;
    for (size_t i = 0; i < s.frames.size(); ++i)
        expected += "#" + std::to_string(i) + " " + cs::to_string(s.frames[i]) + "\n";
    EXPECT_EQ(text, expected);
    // This test's body called the named function.
    EXPECT_EQ(s.frames[1].name(), "(anonymous namespace)::Symbols_TraceNumbersItsFrames_Test::TestBody()");
    EXPECT_EQ(cs::detail::to_string(s.frames.data(), 0), "");
    EXPECT_EQ(cs::detail::to_string(nullptr, 3), "");
}

// The program's entry, _start, comes from an object without line
// information: it is named, with no file or line of a neighbouring unit.
TEST(Symbols, FrameWithoutLineInformationHasNoLine)
{
    sample const s = symbols_named_function();
    ASSERT_FALSE(s.frames.empty());
    cs::frame const outermost = s.frames.back();
    ASSERT_EQ(outermost.name(), "_start") << cs::detail::to_string(s.frames.data(), s.frames.size());
    EXPECT_EQ(outermost.source_file(), "");
    EXPECT_EQ(outermost.source_line(), 0u);
}

// What a user gets in a catch clause with the throw capture linked, for a
// throw inside libstdc++.
TEST(Symbols, ThrowInsideLibstdcxx)
{
    try {
        (void)std::stoi("not a number");
        FAIL() << "no throw";
    } catch (std::invalid_argument const&) {
        std::vector<cs::frame> const t = cs::trace_of(zelnor_callsnap_impl_current_exception_callsnap());
        std::string const text = cs::detail::to_string(t.data(), t.size());
        // The innermost frame in libstdc++ is the one that threw.
        size_t i = 0;
        while (i < t.size() && base_name(mapped_file(call_site_of(t[i].address))).rfind("libstdc++.so", 0) != 0)
            ++i;
        ASSERT_LT(i, t.size()) << text;
        EXPECT_EQ(t[i].name(), "std::__throw_invalid_argument(char const*)") << text;
        EXPECT_EQ(module_in_text(cs::to_string(t[i])), base_name(mapped_file(call_site_of(t[i].address)))) << text;
        EXPECT_NE(text.find("(anonymous namespace)::Symbols_ThrowInsideLibstdcxx_Test::TestBody() at "),
                  std::string::npos) << text;
    }
}

// A module is the file the kernel mapped, as /proc/self/maps and so the
// crash report name it (libstdc++.so.6.0.30), not the name the loader
// opened (libstdc++.so.6, a symbolic link to it).
TEST(Symbols, ModulesAreTheFilesTheKernelMapped)
{
    // This program and libc, outward from here; libstdc++ at a throw.
    std::vector<cs::frame> frames = symbols_named_function().frames;
    try {
        (void)std::vector<int>().at(1);
        FAIL() << "no throw";
    } catch (std::out_of_range const&) {
        std::vector<cs::frame> const thrown = cs::trace_of(zelnor_callsnap_impl_current_exception_callsnap());
        frames.insert(frames.end(), thrown.begin(), thrown.end());
    }
    std::vector<std::string> modules;
    for (cs::frame const& f : frames) {
        std::string const mapped = mapped_file(call_site_of(f.address));
        std::string const text = cs::to_string(f);
        ASSERT_EQ(mapped.rfind('/', 0), 0u) << text;
        std::vector<cs::place> const places = cs::places_of(f.address);
        ASSERT_FALSE(places.empty()) << text;
        EXPECT_EQ(places.front().module, mapped) << text;
        EXPECT_EQ(module_in_text(text), base_name(mapped)) << text;
        modules.push_back(base_name(mapped));
    }
    for (char const* module : {"libc.so", "libstdc++.so"}) {
        bool seen = false;
        for (std::string const& name : modules)
            seen = seen || name.rfind(module, 0) == 0;
        EXPECT_TRUE(seen) << module;
    }
}

// --- A library of the tests -----------------------------------------------------

using probe_capture_fn = size_t (*)(size_t (*)(void const**, size_t, size_t), void const**, size_t, size_t*);

struct probe_sample {
    std::vector<cs::frame> frames;
    size_t line = 0;
};

// Loads the library, captures inside it, and unloads it unless asked to keep it.
probe_sample capture_in_library(char const* path, void** keep)
{
    probe_sample s;
    void* const handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle == nullptr)
        return s;
    auto const capture = reinterpret_cast<probe_capture_fn>(dlsym(handle, "symbols_probe_capture"));
    EXPECT_NE(capture, nullptr);
    if (capture != nullptr) {
        void const* out[64];
        size_t const n = capture(cs::detail::this_thread_frames::collect, out, 64, &s.line);
        for (size_t i = 0; i < n; ++i)
            s.frames.emplace_back(out[i]);
    }
    if (keep != nullptr)
        *keep = handle;
    else
        EXPECT_EQ(dlclose(handle), 0);
    return s;
}

TEST(Symbols, FunctionsInALibraryOfTheTests)
{
    struct {
        char const* path;
        char const* module;
    } const cases[] = {
        {PROBE, "libsymbols_probe.so"},
        // Stripped, with everything in a separate debug file.
        {SPLIT_PROBE, "libsymbols_probe_split.so"},
    };
    for (auto const& c : cases) {
        void* handle = nullptr;
        probe_sample const s = capture_in_library(c.path, &handle);
        ASSERT_GE(s.frames.size(), 3u) << c.module;
        cs::frame const inside = s.frames[0];
        EXPECT_EQ(inside.name().rfind("probe::capture_inside(", 0), 0u) << inside.name();
        EXPECT_TRUE(ends_with(inside.source_file(), "tests/symbols/probe_library.cpp")) << inside.source_file();
        EXPECT_EQ(inside.source_line(), s.line) << c.module;
        EXPECT_TRUE(ends_with(cs::to_string(inside), std::string(" (") + c.module + ")")) << cs::to_string(inside);
        EXPECT_EQ(s.frames[1].name(), "symbols_probe_capture") << c.module;
        EXPECT_EQ(s.frames[2].name(), "(anonymous namespace)::capture_in_library(char const*, void**)") << c.module;
        dlclose(handle);
    }
}

// Written without "." and ".." components, doubled slashes or a trailing slash.
bool normal_absolute_path(std::string const& path)
{
    return path.rfind('/', 0) == 0 && path.find("//") == std::string::npos && path.find("/./") == std::string::npos
        && path.find("/../") == std::string::npos && !ends_with(path, "/.") && !ends_with(path, "/..")
        && !ends_with(path, "/");
}

bool same_file(std::string const& a, std::string const& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

// A C library compiled from a build directory with a relative source path:
// its file is the absolute path, normalised, and its static function
// inlined into another is named as C names it, without parameters.
TEST(Symbols, CLibraryCompiledFromARelativePath)
{
    struct lines {
        size_t inner;
        size_t outer;
    };
    using capture_fn = size_t (*)(size_t (*)(void const**, size_t, size_t), void const**, size_t, lines*);
    void* const handle = dlopen(C_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto const capture = reinterpret_cast<capture_fn>(dlsym(handle, "c_probe_capture"));
    ASSERT_NE(capture, nullptr);
    void const* out[64];
    lines at = {0, 0};
    ASSERT_GE(capture(cs::detail::this_thread_frames::collect, out, 64, &at), 2u);
    cs::frame const f(out[0]);

    std::string const file = f.source_file();
    EXPECT_TRUE(normal_absolute_path(file)) << file;
    EXPECT_TRUE(same_file(file, C_PROBE_SOURCE)) << file << " is not " << C_PROBE_SOURCE;
    EXPECT_EQ(f.name(), "c_probe_inner");
    EXPECT_EQ(f.source_line(), at.inner);
    EXPECT_EQ(cs::to_string(f), hex(f) + " in c_probe_inner at " + file + ":" + std::to_string(at.inner)
                                    + " (libsymbols_c_probe.so)\n    inlined into c_probe_capture at " + file + ":"
                                    + std::to_string(at.outer));
    dlclose(handle);
}

TEST(Symbols, WhatCannotBeKnownIsEmpty)
{
    void* stripped_handle = nullptr;
    probe_sample const stripped = capture_in_library(STRIPPED_PROBE, &stripped_handle);
    probe_sample const unloaded = capture_in_library(PROBE, nullptr);
    ASSERT_GE(stripped.frames.size(), 2u);
    ASSERT_GE(unloaded.frames.size(), 1u);
    ASSERT_EQ(dlopen(PROBE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    int on_the_stack = 0;

    struct {
        char const* label;
        cs::frame frame;
        char const* module; // what to_string shows in brackets, or null
    } const cases[] = {
        {"a function the stripped library does not export", stripped.frames[0], "libsymbols_probe_stripped.so"},
        {"a library unloaded since the capture", unloaded.frames[0], nullptr},
        {"an address in no loaded object", cs::frame(&on_the_stack), nullptr},
        {"a null frame", cs::frame(), nullptr},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.frame.name(), "") << c.label;
        EXPECT_EQ(c.frame.source_file(), "") << c.label;
        EXPECT_EQ(c.frame.source_line(), 0u) << c.label;
        // A module known gets the address's offset in it, for symbolising later.
        std::string const module = c.module != nullptr ? std::string(" (") + c.module + "+" + module_offset(c.frame) + ")" : "";
        EXPECT_EQ(cs::to_string(c.frame), hex(c.frame) + " in ??" + module) << c.label;
    }
    // A stripped library still names what it exports, but has no lines.
    EXPECT_EQ(stripped.frames[1].name(), "symbols_probe_capture");
    EXPECT_EQ(stripped.frames[1].source_file(), "");
    EXPECT_EQ(stripped.frames[1].source_line(), 0u);
    dlclose(stripped_handle);
}

// --- Threads and memory ------------------------------------------------------------

TEST(Symbols, EightThreadsAtOnceWhileALibraryComesAndGoes)
{
    std::vector<sample> const samples = {symbols_named_function(), symbols_static_function(),
                                         symbols_lambda_holder(), symbols_inline_chain().inner};
    std::vector<std::string> expected;
    for (sample const& s : samples)
        expected.push_back(cs::detail::to_string(s.frames.data(), s.frames.size()));

    // Each load and unload makes the next call report the objects again.
    std::atomic<bool> stop{false};
    std::thread loader([&stop] {
        for (int cycle = 0; cycle < 100 && !stop; ++cycle) {
            if (void* const handle = dlopen(PROBE, RTLD_NOW | RTLD_LOCAL))
                dlclose(handle);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                size_t const k = static_cast<size_t>(t + i) % samples.size();
                sample const& s = samples[k];
                if (cs::detail::to_string(s.frames.data(), s.frames.size()) != expected[k]
                    || s.frames[0].source_line() != s.line)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    stop = true;
    loader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Symbols, RepeatedSymbolisationHoldsNoMoreMemory)
{
    sample const s = symbols_inline_chain().inner;
    std::string const first = cs::detail::to_string(s.frames.data(), s.frames.size());
    long const before = live_heap_blocks();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(cs::detail::to_string(s.frames.data(), s.frames.size()), first);
        for (cs::frame const& f : s.frames)
            (void)(f.name().size() + f.source_file().size() + f.source_line());
    }
    // Under valgrind nothing is counted; its leak check stands in.
    if (heap_watch_counts()) {
        EXPECT_EQ(live_heap_blocks(), before);
    }
}

// Every getpid of the process, the library's included: the state lock's
// free path must make no system call.
std::atomic<unsigned long> getpid_calls{0};

extern "C" pid_t getpid() noexcept
{
    getpid_calls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<pid_t>(syscall(SYS_getpid));
}

TEST(Symbols, WarmAnswersMakeNoSystemCallForTheLock)
{
    sample const s = symbols_inline_chain().inner;
    (void)cs::detail::to_string(s.frames.data(), s.frames.size());
    unsigned long const before = getpid_calls.load();
    for (int i = 0; i < 100; ++i) {
        for (cs::frame const& f : s.frames)
            (void)(f.name().size() + f.source_file().size() + f.source_line());
    }
    EXPECT_EQ(getpid_calls.load(), before);
}

// --- The uncaught-exception report ------------------------------------------------

// Child process: an exception escapes a thread.
void die_of_an_uncaught_exception(bool report, bool capture)
{
    rlimit const no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (report) {
        cs::print_uncaught_exceptions();
        cs::print_uncaught_exceptions(); // a second call changes nothing
    }
    std::thread([capture] {
        *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() = capture ? 1 : 0;
        symbols_throw_uncaught();
    }).join();
}

TEST(UncaughtExceptions, ReportThenEndAsWithout)
{
    // The usual end, which the report must keep.
    std::string const usual = "terminate called after throwing an instance of 'std::runtime_error'";
    EXPECT_EXIT(die_of_an_uncaught_exception(false, true), testing::KilledBySignal(SIGABRT), usual);

    std::string const head = "uncaught exception of type std::runtime_error\n"
                             "  what\\(\\): settings file is missing\n";
    std::string const thrower = "\n#[0-9]+ symbols_throw_uncaught\\(\\) at [^\n]*" + this_file + ":";
    // With the throw capture the stack starts at the throw; without it, the
    // stack at terminate still holds the throw, since nothing was unwound.
    EXPECT_EXIT(die_of_an_uncaught_exception(true, true), testing::KilledBySignal(SIGABRT),
                head + "  stack at the throw:\n(.*\n)?#[0-9]+ symbols_throw_uncaught\\(\\) at .*" + usual);
    EXPECT_EXIT(die_of_an_uncaught_exception(true, false), testing::KilledBySignal(SIGABRT),
                head + "  stack at terminate:\n.*" + thrower + ".*" + usual);
}

} // namespace
