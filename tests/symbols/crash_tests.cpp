// The fatal-signal report, each case in a child process: the report's raw
// lines and names start at the faulting function, and the child ends with
// the signal it ends with when no report is installed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <execinfo.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "test_support.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/uncaught.h"

namespace {

// Each crash below is meant.
#pragma GCC diagnostic ignored "-Wterminate"
#pragma GCC diagnostic ignored "-Winfinite-recursion"
#pragma GCC diagnostic ignored "-Wuse-after-free"

int* volatile nowhere = nullptr;

extern "C" TEST_NOINLINE void crash_null_dereference()
{
    *nowhere = 1;
    TEST_NO_TAIL_CALL();
}

extern "C" TEST_NOINLINE int crash_recursion(int depth)
{
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    int const deeper = crash_recursion(depth + 1);
    return deeper + frame[0];
}

void recurse_forever()
{
    crash_recursion(0);
}

extern "C" TEST_NOINLINE void crash_abort()
{
    abort();
    TEST_NO_TAIL_CALL();
}

extern "C" TEST_NOINLINE void crash_throw_out_of_noexcept() noexcept
{
    throw std::runtime_error("out of a noexcept function");
}

// glibc's malloc_stats writes to stderr while it holds the main arena's
// lock; a stream that never finishes a write keeps it there.
std::atomic<bool> heap_held{false};

ssize_t write_never(void*, char const*, size_t)
{
    heap_held.store(true);
    for (;;)
        pause();
}

extern "C" TEST_NOINLINE void crash_while_heap_locked()
{
    cookie_io_functions_t const never = {nullptr, write_never, nullptr, nullptr};
    FILE* const stuck = fopencookie(nullptr, "w", never);
    setvbuf(stuck, nullptr, _IONBF, 0);
    stderr = stuck;
    std::thread(malloc_stats).detach();
    while (!heap_held.load())
        sched_yield();
    crash_null_dereference();
    TEST_NO_TAIL_CALL();
}

// Two freed blocks in the thread's cache, the newer one's link bent to
// address 0x10 (glibc stores links shifted by the link's own address): the
// second malloc after them reads there.
extern "C" TEST_NOINLINE void crash_inside_malloc()
{
    void* const older = malloc(40);
    void* const newer = malloc(40);
    free(older);
    free(newer);
    uintptr_t* volatile link = static_cast<uintptr_t*>(newer);
    *link = (reinterpret_cast<uintptr_t>(link) >> 12) ^ 0x10;
    void* volatile first = malloc(40);
    void* volatile second = malloc(40);
    (void)first;
    (void)second;
    TEST_NO_TAIL_CALL();
}

extern "C" TEST_NOINLINE void crash_in_two_threads()
{
    pthread_barrier_t together;
    pthread_barrier_init(&together, nullptr, 2);
    auto const fault = [&together] {
        pthread_barrier_wait(&together);
        crash_null_dereference();
    };
    std::thread other(fault);
    fault();
    other.join();
}

struct crash_case {
    char const* label;
    void (*body)();
    int signal;
    char const* function; // the first frame of the test's own code
    size_t frames_before; // at most this many frames of libc or the runtime come before it
    bool shared_malloc;   // needs glibc's allocator
};

crash_case const crash_cases[] = {
    {"null dereference", crash_null_dereference, SIGSEGV, "crash_null_dereference", 0, false},
    {"infinite recursion", recurse_forever, SIGSEGV, "crash_recursion", 0, false},
    {"abort", crash_abort, SIGABRT, "crash_abort", 6, false},
    {"throw out of noexcept", crash_throw_out_of_noexcept, SIGABRT, "crash_throw_out_of_noexcept", 14, false},
    {"fault while another thread holds the heap's lock", crash_while_heap_locked, SIGSEGV, "crash_null_dereference",
     0, true},
    {"fault inside malloc", crash_inside_malloc, SIGSEGV, "crash_inside_malloc", 4, true},
    {"two threads at once", crash_in_two_threads, SIGSEGV, "crash_null_dereference", 0, false},
};

// The number of the first line of the names part that names `function`.
size_t first_frame_named(std::string const& report, char const* function)
{
    size_t const names = report.find("\nnames:\n");
    if (names == std::string::npos)
        return SIZE_MAX;
    size_t const line = report.find(std::string(" ") + function, names);
    if (line == std::string::npos)
        return SIZE_MAX;
    size_t const hash = report.rfind("\n#", line);
    return strtoul(report.c_str() + hash + 2, nullptr, 10);
}

TEST(CrashReport, EachCrashReportedFromItsFunctionThenEndsAsWithout)
{
    for (crash_case const& c : crash_cases) {
#if defined(CALLSNAP_TEST_SANITIZER)
        if (c.shared_malloc) {
            printf("[  SKIPPED ] %s: the sanitizer replaces glibc's allocator\n", c.label);
            continue;
        }
#endif
        child_outcome const without = run_in_child(c.body);
        child_outcome const with = run_in_child([&c] {
            zelnor::callsnap::print_crashes();
            c.body();
        });
        ASSERT_TRUE(with.finished) << c.label << ": hung\n" << with.errors;
        // Exactly as without the report (a sanitizer's own handler, which
        // then takes the signal, ends the process its way).
        EXPECT_EQ(with.status, without.status) << c.label << "\n" << with.errors << "\nwithout:\n" << without.errors;
#if !defined(CALLSNAP_TEST_SANITIZER)
        EXPECT_EQ(terminating_signal(with), c.signal) << c.label << "\n" << with.errors;
#endif
        EXPECT_EQ(count_of(with.errors, "callsnap: fatal signal "), 1u) << c.label << "\n" << with.errors;
        EXPECT_NE(with.errors.find("callsnap: fatal signal " + std::to_string(c.signal) + " ("), std::string::npos)
            << c.label << "\n" << with.errors;
        // The interrupted instruction first, with its module and build-id
        // (on i386 a system call is interrupted in the vDSO).
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
            with.errors,
            testing::internal::RE("\n#0 0x[0-9a-f]+ pc (/[^\n]*|\\[vdso\\])\\+0x[0-9a-f]+ build-id [0-9a-f]+\n")))
            << c.label << "\n" << with.errors;
#if defined(CALLSNAP_TEST_EMULATED)
        // User-mode emulation cannot exec callsnap-symbolize (a 32-bit
        // program) from the report, and the child's own resolver waits on
        // the heap's lock until its deadline.
        if (c.shared_malloc) {
            printf("[  SKIPPED ] %s: names (no symbolizer runs under the emulator)\n", c.label);
            continue;
        }
#endif
        EXPECT_LE(first_frame_named(with.errors, c.function), c.frames_before) << c.label << "\n" << with.errors;
    }
}

// --- Files that changed under the process ------------------------------------------

// A scratch directory, removed with what it holds when the test ends.
struct scratch_directory {
    std::string path;
    scratch_directory()
    {
        char name[] = "/tmp/callsnap-crash-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~scratch_directory()
    {
        if (!path.empty())
            system(("rm -rf '" + path + "'").c_str());
    }
};

void copy_file(std::string const& from, std::string const& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// A file that loses its only page after it was mapped (a log or database
// truncated by another part of the program).
void map_then_shrink(std::string const& directory)
{
    std::string const path = directory + "/shrinking";
    int const fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0
        || mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED || ftruncate(fd, 0) != 0)
        abort();
}

// The probe library's copy at `path` calls back into crash_in_callback with
// its own frames on the stack; `shrink_first` empties the copy's file first.
std::string callback_library;
bool shrink_first = false;

size_t crash_in_callback(void const**, size_t, size_t)
{
    if (shrink_first && truncate(callback_library.c_str(), 0) != 0)
        abort();
    crash_null_dereference();
    return 0;
}

void crash_inside_library(std::string const& path, bool shrink)
{
    callback_library = path;
    shrink_first = shrink;
    using capture_fn = size_t (*)(size_t (*)(void const**, size_t, size_t), void const**, size_t, size_t*);
    void* const library = dlopen(path.c_str(), RTLD_NOW);
    auto const capture = library != nullptr ? reinterpret_cast<capture_fn>(dlsym(library, "symbols_probe_capture")) : nullptr;
    if (capture == nullptr)
        abort();
    void const* frames[4];
    size_t line = 0;
    capture(crash_in_callback, frames, 4, &line);
}

// A directory path of more than 256 characters, as build trees and CI
// workspaces make them.
std::string long_directory(std::string const& base)
{
    std::string path = base;
    for (int i = 0; i < 5; ++i) {
        path += "/a-rather-long-directory-name-of-a-generated-build-tree-" + std::to_string(i);
        mkdir(path.c_str(), 0700);
    }
    return path;
}

struct changed_file_case {
    char const* label;
    void (*body)(std::string const& scratch);
    char const* raw_line; // a raw line of the report, as a pattern
    char const* first_named; // the first frame named
    char const* also_named;  // a later frame's name, or null
};

// Each: the report still comes, from the faulting function, and the child
// ends with the first fault's signal.
TEST(CrashReport, FilesThatChangedUnderTheProcess)
{
    changed_file_case const cases[] = {
        {"a file mapping that shrank",
         [](std::string const& scratch) {
             map_then_shrink(scratch);
             crash_null_dereference();
         },
         "\n#0 0x[0-9a-f]+ pc /[^\n]*\\+0x[0-9a-f]+ build-id [0-9a-f]+\n", "crash_null_dereference", nullptr},
        {"a frame in a module whose file shrank",
         [](std::string const& scratch) {
             copy_file(PROBE, scratch + "/libshrunk.so");
             crash_inside_library(scratch + "/libshrunk.so", true);
         },
         "\n#0 0x[0-9a-f]+ pc /[^\n]*\\+0x[0-9a-f]+ build-id [0-9a-f]+\n", "crash_null_dereference", nullptr},
        {"a module at a path of more than 256 characters",
         [](std::string const& scratch) {
             std::string const library = long_directory(scratch) + "/libsymbols_probe.so";
             copy_file(PROBE, library);
             crash_inside_library(library, false);
         },
         "\n#[0-9]+ 0x[0-9a-f]+ /tmp/callsnap-crash-[^/]+(/a-rather-long-directory-name-of-a-generated-build-tree-[0-4]){5}"
         "/libsymbols_probe.so\\+0x[0-9a-f]+ build-id [0-9a-f]+\n",
         "crash_null_dereference", " probe::capture_inside("},
    };
    for (changed_file_case const& c : cases) {
        scratch_directory const scratch;
        ASSERT_FALSE(scratch.path.empty());
        child_outcome const with = run_in_child([&c, &scratch] {
            zelnor::callsnap::print_crashes();
            c.body(scratch.path);
        });
        ASSERT_TRUE(with.finished) << c.label << ": hung\n" << with.errors;
#if !defined(CALLSNAP_TEST_SANITIZER)
        EXPECT_EQ(terminating_signal(with), SIGSEGV) << c.label << "\n" << with.errors;
#endif
        EXPECT_EQ(count_of(with.errors, "callsnap: fatal signal 11 (SIGSEGV)"), 1u) << c.label << "\n" << with.errors;
        EXPECT_TRUE(testing::internal::RE::PartialMatch(with.errors, testing::internal::RE(c.raw_line)))
            << c.label << "\n" << with.errors;
        EXPECT_EQ(first_frame_named(with.errors, c.first_named), 0u) << c.label << "\n" << with.errors;
        if (c.also_named != nullptr) {
            EXPECT_NE(with.errors.find(c.also_named), std::string::npos) << c.label << "\n" << with.errors;
        }
    }
}

// Without callsnap-symbolize, the child names the frames itself.
TEST(CrashReport, NamesWithoutTheSymbolizer)
{
    child_outcome const with = run_in_child([] {
        setenv("CALLSNAP_SYMBOLIZER", "", 1);
        zelnor_callsnap_print_crashes();
        crash_null_dereference();
    });
    ASSERT_TRUE(with.finished) << with.errors;
    EXPECT_EQ(terminating_signal(with), SIGSEGV) << with.errors;
    EXPECT_EQ(first_frame_named(with.errors, "crash_null_dereference"), 0u) << with.errors;
}

// The names child reads the index but adds nothing to it, even where the
// program asks for every unit to be indexed: the dying process waits for it.
TEST(CrashReport, TheNamesChildFillsNoIndex)
{
    char directory[] = "/tmp/callsnap-crash-index-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string const chosen = directory;
    child_outcome const with = run_in_child([chosen] {
        setenv("CALLSNAP_INDEX_DIR", chosen.c_str(), 1);
        setenv("CALLSNAP_INDEX_FILL", "all", 1);
        zelnor_callsnap_print_crashes();
        crash_null_dereference();
    });
    ASSERT_TRUE(with.finished) << with.errors;
    EXPECT_EQ(first_frame_named(with.errors, "crash_null_dereference"), 0u) << with.errors;
    std::vector<std::string> left;
    if (DIR* const listing = opendir(directory)) {
        while (dirent const* const entry = readdir(listing)) {
            if (entry->d_name[0] != '.')
                left.push_back(entry->d_name);
        }
        closedir(listing);
    }
    for (std::string const& name : left)
        unlink((chosen + "/" + name).c_str());
    rmdir(directory);
    EXPECT_TRUE(left.empty()) << left.size() << " files, the first " << left[0];
}

// --- Names in the process and in the report ---------------------------------------

// The frames from the caller outward, as the decoding operations write
// them, between two marker lines; then a fault.
size_t name_the_stack_then_crash(void const**, size_t, size_t)
{
    void* addresses[64];
    int const count = backtrace(addresses, 64);
    std::vector<zelnor::callsnap::frame> frames;
    for (int i = 1; i < count; ++i)
        frames.emplace_back(addresses[i]);
    std::string const text = "in process:\n" + zelnor::callsnap::detail::to_string(frames.data(), frames.size())
        + "end of in process\n";
    fputs(text.c_str(), stderr);
    crash_null_dereference();
    return 0;
}

// A stack through the tests' C library (a relative source path, a static
// function inlined), the C++ runtime's library (std::call_once calls back
// from there, with libstdc++ and libc++ alike) and libc (a thread's start).
void crash_through_c_and_the_runtime()
{
    struct lines {
        size_t inner;
        size_t outer;
    };
    using capture_fn = size_t (*)(size_t (*)(void const**, size_t, size_t), void const**, size_t, lines*);
    void* const library = dlopen(C_PROBE, RTLD_NOW);
    auto const capture = library != nullptr ? reinterpret_cast<capture_fn>(dlsym(library, "c_probe_capture")) : nullptr;
    if (capture == nullptr)
        abort();
    std::thread([capture] {
        std::once_flag once;
        std::call_once(once, [capture] {
            void const* out[1];
            lines at = {0, 0};
            capture(name_the_stack_then_crash, out, 1, &at);
        });
    }).join();
}

// Each frame's text ("0x… in f() at file:line (module)" and its "inlined
// into" lines) by its address, from the "#N 0x…" lines between `from` and
// `to`.
std::map<std::string, std::string> frames_by_address(std::string const& text, size_t from, size_t to)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(text.substr(from, to == std::string::npos ? to : to - from));
    std::string line, address;
    while (std::getline(lines, line)) {
        if (line.rfind("    inlined into ", 0) == 0 && !address.empty()) {
            out[address] += "\n" + line;
            continue;
        }
        address.clear();
        size_t const space = line.find(' ');
        if (line.rfind('#', 0) != 0 || space == std::string::npos || line.compare(space + 1, 2, "0x") != 0)
            continue;
        std::string const rest = line.substr(space + 1);
        address = rest.substr(0, rest.find(' '));
        out[address] = rest;
    }
    return out;
}

// "libc.so.6" of "0x… in f() (libc.so.6)" or "0x… in ?? (libc.so.6+0x…)".
std::string module_of_text(std::string const& text)
{
    std::string const first = text.substr(0, text.find('\n'));
    size_t const open = first.rfind(" (");
    if (open == std::string::npos || first.back() != ')')
        return std::string();
    std::string const module = first.substr(open + 2, first.size() - open - 3);
    return module.substr(0, module.rfind("+0x"));
}

// The report names each frame as the process itself does: the same module
// spelling (libstdc++.so.6.0.30, the file /proc/self/maps names, not the
// loader's libstdc++.so.6), function
// names and normalised paths, whether callsnap-symbolize or the child's own
// resolver writes them.
TEST(CrashReport, NamesAsTheProcessNamesItsFrames)
{
    for (bool const symbolizer : {true, false}) {
        char const* const label = symbolizer ? "callsnap-symbolize" : "the child's resolver";
        child_outcome const with = run_in_child([symbolizer] {
            if (!symbolizer)
                setenv("CALLSNAP_SYMBOLIZER", "", 1);
            // Every frame with its address, as the process's own text has them.
            setenv("CALLSNAP_FORMAT", "full", 1);
            zelnor::callsnap::print_crashes();
            crash_through_c_and_the_runtime();
        });
        ASSERT_TRUE(with.finished) << label << "\n" << with.errors;
        size_t const in_process = with.errors.find("in process:\n");
        size_t const names = with.errors.find("\nnames:\n");
        ASSERT_NE(in_process, std::string::npos) << label << "\n" << with.errors;
        ASSERT_NE(names, std::string::npos) << label << "\n" << with.errors;
        auto const here = frames_by_address(with.errors, in_process, with.errors.find("end of in process\n"));
        auto const reported = frames_by_address(with.errors, names, std::string::npos);

        size_t common = 0;
        bool runtime = false, c_library = false;
        for (auto const& frame : here) {
            auto const other = reported.find(frame.first);
            if (other == reported.end())
                continue;
            ++common;
            EXPECT_EQ(other->second, frame.second) << label;
            std::string const module = module_of_text(frame.second);
            runtime = runtime || module.rfind("libstdc++.so", 0) == 0 || module.rfind("libc++.so", 0) == 0;
            bool const inlined_c = frame.second.find(" in c_probe_inner at /") != std::string::npos;
            c_library = c_library || (module == "libsymbols_c_probe.so" && inlined_c);
        }
        EXPECT_GE(common, 4u) << label << "\n" << with.errors;
        EXPECT_TRUE(runtime) << label << "\n" << with.errors;
        EXPECT_TRUE(c_library) << label << "\n" << with.errors;
    }
}

// A handler installed before keeps the signal, with the fault's own details.
TEST(CrashReport, HandsTheSignalToTheHandlerInstalledBefore)
{
    child_outcome const with = run_in_child([] {
        struct sigaction before = {};
        before.sa_sigaction = [](int, siginfo_t* info, void*) {
            static char const text[] = "earlier handler saw the fault at 0\n";
            if (info->si_addr == nullptr)
                write(STDERR_FILENO, text, sizeof text - 1);
            _exit(3);
        };
        before.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &before, nullptr);
        zelnor::callsnap::print_crashes();
        crash_null_dereference();
    });
    ASSERT_TRUE(with.finished) << with.errors;
    EXPECT_TRUE(WIFEXITED(with.status) && WEXITSTATUS(with.status) == 3) << with.errors;
    EXPECT_NE(with.errors.find("callsnap: fatal signal 11"), std::string::npos) << with.errors;
    EXPECT_NE(with.errors.find("earlier handler saw the fault at 0\n"), std::string::npos) << with.errors;
}

} // namespace
