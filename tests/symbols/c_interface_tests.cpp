// The symbolising library's C interface (describe.h): the same answers as
// to_string and the frame operations, written into the caller's storage
// within the sizes it gives; from C++, and from a C99 caller (c_caller.c).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "c_caller.h"
#include "test_support.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/stacktrace.h"

namespace cs = zelnor::callsnap;

// Forced even in an unoptimised build, so the frames the tests expect to be inlined are inlined in
// each configuration.
#define ALWAYS_INLINE __attribute__((always_inline)) inline

// The chain c_inner <- c_middle <- c_outer, inlined in both configurations;
// the capture's line and the two call sites.
struct chain {
    cs::frame frame;
    // Index 0 is the capture in c_inner, 1 the call in c_middle, 2 the call in c_outer: the same
    // innermost-first order in which places are reported, so lines[i] is compared with places[i].
    size_t lines[3] = {};
};

ALWAYS_INLINE void c_inner(chain& c)
{
    // The comma keeps the capture and __LINE__ in one statement on one source line. Split over two
    // lines, the recorded number would no longer be that of the captured address.
    c.frame = cs::stacktrace::current()[0], c.lines[0] = __LINE__;
}

ALWAYS_INLINE void c_middle(chain& c)
{
    c_inner(c), c.lines[1] = __LINE__;
}

// Must stay a real function: with the other two inlined into it, the single captured address lies
// in its code and stands for three places.
TEST_NOINLINE chain c_outer()
{
    chain c;
    c_middle(c), c.lines[2] = __LINE__;
    return c;
}

extern "C" TEST_NOINLINE void const* c_return_address(void)
{
    // Level 0 is the address this call returns to, inside the caller. That holds only while the
    // function is not inlined, hence the noinline on it.
    return __builtin_return_address(0);
}

[[noreturn]] TEST_NOINLINE void c_throw_uncaught()
{
    throw std::runtime_error("c interface");
}

namespace {

std::string const this_file = "tests/symbols/c_interface_tests.cpp";

bool ends_with(std::string const& text, std::string const& end)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The library of the tests, loaded: the frame inside it that only its DWARF
// names and the exported one around it (symbols_probe_capture).
struct probe_frames {
    cs::frame inside;
    cs::frame exported;
    void* handle = nullptr;
};

// Loads the library and passes this program's own collect to its exported function, which captures
// from inside itself. The caller owns the handle and must close it; the addresses stay in the
// result after that, but no longer belong to a loaded object.
probe_frames capture_in(char const* path)
{
    using capture_fn = size_t (*)(size_t (*)(void const**, size_t, size_t), void const**, size_t, size_t*);
    probe_frames p;
    p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(p.handle, nullptr) << dlerror();
    // A failed load is only an EXPECT, so execution goes on: dlsym is skipped for a null handle,
    // which glibc would take as a search of the global scope.
    auto const capture = p.handle != nullptr ? reinterpret_cast<capture_fn>(dlsym(p.handle, "symbols_probe_capture")) : nullptr;
    void const* out[8] = {};
    size_t line = 0;
    // Both frames are needed, out[0] from inside the library and out[1] from the exported
    // function, so a shorter capture leaves the result's frames unset.
    if (capture != nullptr && capture(cs::detail::this_thread_frames::collect, out, 8, &line) >= 2) {
        p.inside = cs::frame(out[0]);
        p.exported = cs::frame(out[1]);
    }
    return p;
}

std::string described(cs::frame const& f)
{
    char text[1024];
    size_t const n = zelnor_callsnap_describe(f.address, text, sizeof text);
    // The return value is the full length without the terminator, even when the text was cut.
    // Being below 1024 therefore shows that nothing was lost.
    EXPECT_LT(n, sizeof text);
    EXPECT_EQ(strlen(text), n);
    return text;
}

TEST(CInterface, TextIsToStringWithItsNewline)
{
    probe_frames const stripped = capture_in(STRIPPED_PROBE);
    struct {
        char const* label;
        cs::frame frame;
    } const cases[] = {
        {"this program, with inlined calls", c_outer().frame},
        {"a function of the test", cs::stacktrace::current()[0]},
        {"a library's exported function without lines", stripped.exported},
        {"a stripped library's unexported function: the module only", stripped.inside},
    };
    for (auto const& c : cases) {
        ASSERT_NE(c.frame.address, nullptr) << c.label;
        std::string const expected = cs::to_string(c.frame) + "\n";
        EXPECT_EQ(described(c.frame), expected) << c.label;
        EXPECT_EQ(cs::describe(c.frame.address), expected) << c.label;
    }
    // Closed only after the loop, since an address in an unloaded library has no description.
    dlclose(stripped.handle);
}

TEST(CInterface, NothingForWhatCannotBeKnown)
{
    probe_frames const unloaded = capture_in(PROBE);
    dlclose(unloaded.handle);
    // RTLD_NOLOAD gives a handle only if the library is still loaded, so null proves that dlclose
    // really unmapped it and the captured address is stale.
    ASSERT_EQ(dlopen(PROBE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    int on_the_stack = 0;
    struct {
        char const* label;
        void const* address;
    } const cases[] = {
        {"a null frame", nullptr},
        {"an address in no loaded object", &on_the_stack},
        {"a library unloaded since the capture", unloaded.inside.address},
    };
    for (auto const& c : cases) {
        char text[16];
        // The filler tells a written byte from an untouched one: for an unknown address the
        // terminator goes to text[0], and text[1] must still be 'x'.
        memset(text, 'x', sizeof text);
        EXPECT_EQ(zelnor_callsnap_describe(c.address, text, sizeof text), 0u) << c.label;
        EXPECT_EQ(text[0], '\0') << c.label;
        EXPECT_EQ(text[1], 'x') << c.label;
        zelnor_callsnap_place places[2];
        // Starts at a wrong value, so the later 0 can only come from the call.
        size_t needed = 99;
        EXPECT_EQ(zelnor_callsnap_places(c.address, places, 2, text, sizeof text, &needed), 0u) << c.label;
        EXPECT_EQ(needed, 0u) << c.label;
        EXPECT_EQ(cs::describe(c.address), "") << c.label;
        EXPECT_TRUE(cs::places_of(c.address).empty()) << c.label;
    }
}

// Every size from nothing to more than enough: the length needed, never a
// byte past the size, always terminated.
TEST(CInterface, DescribeCutsToEverySize)
{
    chain const c = c_outer();
    std::string const full = described(c.frame);
    // Makes sure the text spans several lines, so the cuts below also fall inside the lines about
    // inlining.
    ASSERT_NE(full.find("inlined into"), std::string::npos) << full;
    EXPECT_EQ(zelnor_callsnap_describe(c.frame.address, nullptr, 0), full.size());
    // The last two sizes are the boundary: size full.size() loses the final newline to the
    // terminator, and full.size() + 1 is the first that holds everything.
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        // Eight bytes more than the text, so a write past the given size lands in the vector and
        // shows up as a changed '#'.
        std::vector<char> text(full.size() + 8, '#');
        ASSERT_EQ(zelnor_callsnap_describe(c.frame.address, text.data(), size), full.size()) << size;
        // One byte goes to the terminator: size 10 keeps 9 characters. Size 0 is handled apart
        // because size - 1 would wrap around.
        size_t const kept = size == 0 ? 0 : std::min(full.size(), size - 1);
        EXPECT_EQ(std::string(text.data(), kept), full.substr(0, kept)) << size;
        if (size > 0) {
            EXPECT_EQ(text[kept], '\0') << size;
        }
        for (size_t i = size; i < text.size(); ++i)
            ASSERT_EQ(text[i], '#') << "written at " << i << " of size " << size;
    }
}

TEST(CInterface, PlacesInnermostFirst)
{
    chain const c = c_outer();
    size_t needed = 0;
    // First call of two: with no storage it only reports how many places and how many bytes of
    // strings there are, and the second call passes exactly that much.
    size_t const count = zelnor_callsnap_places(c.frame.address, nullptr, 0, nullptr, 0, &needed);
    ASSERT_EQ(count, 3u);
    std::vector<zelnor_callsnap_place> places(count);
    std::vector<char> text(needed);
    size_t again = 0;
    ASSERT_EQ(zelnor_callsnap_places(c.frame.address, places.data(), count, text.data(), needed, &again), count);
    EXPECT_EQ(again, needed);

    char const* const functions[] = {"c_inner(chain&)", "c_middle(chain&)", "c_outer()"};
    for (size_t i = 0; i < count; ++i) {
        EXPECT_STREQ(places[i].function, functions[i]) << i;
        EXPECT_TRUE(ends_with(places[i].file, this_file)) << places[i].file;
        EXPECT_EQ(places[i].line, c.lines[i]) << i;
        EXPECT_TRUE(ends_with(places[i].module, "/c_interface_tests" + std::string(CALLSNAP_CONFIG_DEBUG ? "-dbg" : "")))
            << places[i].module;
        // Every string lies in the caller's text.
        for (char const* s : {places[i].function, places[i].file, places[i].module})
            EXPECT_TRUE(s >= text.data() && s + strlen(s) < text.data() + text.size()) << i;
    }
    // The same as the frame operations, and the C++ helper.
    EXPECT_EQ(c.frame.name(), places[0].function);
    EXPECT_EQ(c.frame.source_file(), places[0].file);
    EXPECT_EQ(c.frame.source_line(), places[0].line);
    std::vector<cs::place> const helper = cs::places_of(c.frame.address);
    ASSERT_EQ(helper.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(helper[i].function, places[i].function);
        EXPECT_EQ(helper[i].file, places[i].file);
        EXPECT_EQ(helper[i].module, places[i].module);
        EXPECT_EQ(helper[i].line, places[i].line);
    }
}

// What is written for each size and null pointer the caller may pass.
TEST(CInterface, PlacesWithinTheCallersSizes)
{
    chain const c = c_outer();
    size_t needed = 0;
    ASSERT_EQ(zelnor_callsnap_places(c.frame.address, nullptr, 0, nullptr, 0, &needed), 3u);
    ASSERT_GT(needed, 0u);
    char const* const untouched = "untouched";
    // Recognisable values for entries that must not be written, compared by pointer and by line
    // number.
    zelnor_callsnap_place const blank = {untouched, untouched, untouched, 12345};
    // One byte more than needed; that last byte is never offered to the call and serves as a
    // guard.
    std::vector<char> text(needed + 1, '#');
    struct {
        char const* label;
        bool places;         // a place array is given (else null)
        size_t places_size;  // its size as passed
        bool text;           // a text buffer is given (else null)
        size_t text_size;    // its size as passed
        size_t filled;       // entries written
        // The strings are written all together or not at all: with one byte too few the three
        // entries still get their lines, but their string pointers are null and the text stays
        // untouched. A short place array limits only the entries: with room for one, the call
        // still returns 3 and needs the full text size.
        bool strings;        // strings written
    } const cases[] = {
        {"room for all", true, 3, true, needed, 3, true},
        {"room for one place", true, 1, true, needed, 1, true},
        {"text one byte short", true, 3, true, needed - 1, 3, false},
        {"no text", true, 3, false, 0, 3, false},
        {"a null text with a size", true, 3, false, needed, 3, false},
        {"a null array with a size", false, 3, true, needed, 0, false},
    };
    for (auto const& k : cases) {
        // One entry more than the three places, so writing past the array size given is noticed.
        zelnor_callsnap_place places[4] = {blank, blank, blank, blank};
        std::fill(text.begin(), text.end(), '#');
        size_t reported = 0;
        EXPECT_EQ(zelnor_callsnap_places(c.frame.address, k.places ? places : nullptr, k.places_size,
                                         k.text ? text.data() : nullptr, k.text_size, &reported), 3u) << k.label;
        EXPECT_EQ(reported, needed) << k.label;
        for (size_t i = 0; i < 4; ++i) {
            if (i >= k.filled) {
                EXPECT_EQ(places[i].function, untouched) << k.label << " " << i;
                EXPECT_EQ(places[i].line, 12345u) << k.label << " " << i;
                continue;
            }
            // The line is a plain number and needs no text buffer, so it is filled in even where
            // the strings are missing.
            EXPECT_EQ(places[i].line, c.lines[i]) << k.label << " " << i;
            EXPECT_EQ(places[i].function != nullptr, k.strings) << k.label << " " << i;
            EXPECT_EQ(places[i].file != nullptr, k.strings) << k.label << " " << i;
            EXPECT_EQ(places[i].module != nullptr, k.strings) << k.label << " " << i;
        }
        EXPECT_EQ(text.back(), '#') << k.label << ": written past the needed size";
        if (!k.strings) {
            // Each byte is still '#', which rules out a partly written string.
            EXPECT_EQ(std::count(text.begin(), text.end(), '#'), static_cast<long>(text.size())) << k.label;
        }
    }
    // The count alone, without asking for the text size.
    EXPECT_EQ(zelnor_callsnap_places(c.frame.address, nullptr, 0, nullptr, 0, nullptr), 3u);

    // An object known without a function: one place naming only the module.
    probe_frames const stripped = capture_in(STRIPPED_PROBE);
    // The C++ helper gives empty strings, not null pointers, for what is not known.
    std::vector<cs::place> const module_only = cs::places_of(stripped.inside.address);
    ASSERT_EQ(module_only.size(), 1u);
    EXPECT_EQ(module_only[0].function, "");
    EXPECT_EQ(module_only[0].file, "");
    EXPECT_EQ(module_only[0].line, 0u);
    EXPECT_TRUE(ends_with(module_only[0].module, "/libsymbols_probe_stripped.so")) << module_only[0].module;
    dlclose(stripped.handle);
}

TEST(CInterface, FromACallerInC)
{
    c_caller_answers answers{};
    // The callback is called from the C function, so the address it returns lies there, on the
    // line that function stores in the answers.
    c_caller_ask_here(c_return_address, &answers);
    cs::frame const f(answers.address);
    EXPECT_EQ(answers.text_length, strlen(answers.text));
    EXPECT_EQ(answers.text, cs::to_string(f) + "\n");
    // A C function has no mangled name, so it is reported without a parameter list, unlike
    // "c_outer()" above.
    EXPECT_EQ(f.name(), "c_caller_ask_here");
    ASSERT_EQ(answers.place_count, 1u) << answers.text;
    // If the strings did not fit, the pointers compared below would be null.
    EXPECT_LE(answers.strings_needed, sizeof answers.strings);
    EXPECT_STREQ(answers.places[0].function, "c_caller_ask_here");
    EXPECT_TRUE(ends_with(answers.places[0].file, "tests/symbols/c_caller.c")) << answers.places[0].file;
    EXPECT_EQ(answers.places[0].line, answers.line);
}

// Child process: the C form installs the same report.
void die_reported_through_c()
{
    // The child is meant to abort, and a zero core limit keeps it from leaving a core file.
    rlimit const no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    zelnor_callsnap_print_uncaught_exceptions();
    // An exception leaving a thread's function ends in std::terminate, so the process dies by
    // SIGABRT and the join does not return.
    std::thread(c_throw_uncaught).join();
}

TEST(CInterface, UncaughtReportThroughC)
{
    // The optional group admits text between the heading and the throwing function, and the frame
    // number is left open, so the match does not depend on which frames of the runtime come first.
    EXPECT_EXIT(die_reported_through_c(), testing::KilledBySignal(SIGABRT),
                "uncaught exception of type std::runtime_error\n  what\\(\\): c interface\n  stack at the throw:\n"
                "(.*\n)?#[0-9]+ c_throw_uncaught\\(\\) at ");
}

} // namespace
