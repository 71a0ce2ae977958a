// The trace format over made-up frames: what is shown, what is folded into
// a line that says so, how names, paths and colour look. No debug
// information is read; each frame's answer is given.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "format/choices.h"
#include "format/frame_kind.h"
#include "format/short_name.h"
#include "format/trace_text.h"

namespace {

namespace cs = zelnor::callsnap;
using cs::frame_kind;
using cs::symbols::frame_symbols;
using cs::symbols::source_place;

// Feeds hand-built stacks and names to the formatter and compares the exact text it returns. The
// small builders make frames, text_of turns them into the parallel address and symbol arrays that
// the formatter takes, and the TraceFormat tests check the resulting string. The remaining tests
// call the parts beneath it directly: the sorting of a place by kind, the shortening of names, and
// the reading of choices from a C record or the environment. The choices test changes the
// process's environment and leaves the variables it used unset at its end.
char const app[] = "/srv/app/bin/app";
// The library paths are inputs to the folding, since a frame with no source file is sorted by its
// module or its name. The text shows just the last path component, so this one appears as
// "(libstdc++.so.6)".
char const libstdcxx[] = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";
char const libc[] = "/usr/lib/x86_64-linux-gnu/libc.so.6";

// One stack frame as the symboliser would answer it. Several places mean inlining: the first is
// the innermost call and the last is the function that really owns the frame. An empty list stands
// for a frame of which nothing is known but its module.
struct made_frame {
    uintptr_t address;
    char const* module;
    std::vector<source_place> places; // innermost first
};

source_place at(char const* function, char const* file = "", size_t line = 0)
{
    return source_place{function, file, line};
}

// The path lies under /srv/app and outside the system directories, so these frames count as the
// program's own and stay visible by default.
made_frame user(uintptr_t address, char const* function, size_t line)
{
    return {address, app, {at(function, "/srv/app/src/app.cpp", line)}};
}

// Has no source file, so it is the module that marks the frame as the runtime's, whatever the
// function is called; __pthread_once_slow below is folded for that reason.
made_frame runtime(uintptr_t address, char const* function)
{
    return {address, libstdcxx, {at(function)}};
}

// Used for the frames outside main, which the default text drops without a fold line, and for
// abort in the stack that has no program frame.
made_frame start_up(uintptr_t address, char const* function)
{
    return {address, libc, {at(function)}};
}

// Formats the frames with the given choices; not_recorded is the number of frames lost beyond the
// last one, and SIZE_MAX says that the trace was cut by an unknown number.
std::string text_of(std::vector<made_frame> const& frames, cs::format::choices const& chosen = {},
                    size_t not_recorded = 0)
{
    std::vector<void const*> addresses;
    // Must stay index for index with addresses: both are filled in the same loop pass, and the
    // formatter gets one count for the two.
    std::vector<cs::symbols::frame_symbols_ptr> known;
    for (made_frame const& f : frames) {
        addresses.push_back(reinterpret_cast<void const*>(f.address));
        frame_symbols k;
        k.module = f.module;
        k.places = f.places;
        k.offset = f.address & 0xfff;
        k.has_offset = true;
        known.push_back(std::make_shared<frame_symbols const>(k));
    }
    return cs::format::trace_text(addresses.data(), known, frames.size(), not_recorded, chosen);
}

// Writes an address as the formatter does, zero-padded to the full pointer width, so the
// expectations hold for 32-bit and 64-bit builds alike.
std::string hex(uintptr_t address)
{
    // Room for "0x", two digits per byte and the terminating null: 2 + 16 + 1 = 19 with 8-byte
    // pointers.
    char text[2 + 2 * sizeof(void*) + 1];
    // The star takes the field width from an int argument, hence the cast from size_t; the j
    // modifier needs a uintmax_t.
    snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)), static_cast<uintmax_t>(address));
    return text;
}

// A thrown exception's stack: the runtime's throw, two of the program's
// frames, the runtime's task machinery, main, and the C library's start.
std::vector<made_frame> const through_a_task = {
    runtime(0x1000, "void std::__throw_invalid_argument(char const*)"),
    user(0x2000, "parse_job(std::string const&)", 28),
    user(0x2100, "main::{lambda()#1}::operator()() const", 56),
    {0x2200, app, {at("std::__invoke_impl<int>(...)", "/usr/include/c++/12/bits/invoke.h", 61)}},
    runtime(0x1100, "std::__future_base::_State_baseV2::_M_do_set(...)"),
    runtime(0x1200, "__pthread_once_slow"),
    user(0x2300, "main", 60),
    start_up(0x3000, "__libc_start_call_main"),
    start_up(0x3100, "__libc_start_main"),
    {0x2400, app, {at("_start")}},
};

TEST(TraceFormat, DefaultsShowTheProgramsFramesAndSayWhatIsFolded)
{
    struct format_case {
        char const* label;
        std::vector<made_frame> frames;
        std::string expected;
    };
    // Frame numbers always refer to the whole stack, so hidden frames leave gaps. In the first
    // case frames 3 to 5 fold together because __invoke_impl, though in the app's module, comes
    // from a /usr/include/c++ header. Four equal frames in a row show one and count 3 more, while
    // two in a row are both printed. In the inlining case one frame has a library place and a
    // program place, so #0 appears in the fold line and again on its own.
    format_case const cases[] = {
        {"runtime runs folded, start-up left out", through_a_task,
         "   ... 1 frame in the C++ standard library (#0)\n"
         "#1 parse_job(std::string const&) at /srv/app/src/app.cpp:28 (app)\n"
         "#2 main::{lambda()#1}::operator()() const at /srv/app/src/app.cpp:56 (app)\n"
         "   ... 3 frames in the C++ standard library (#3-#5)\n"
         "#6 main at /srv/app/src/app.cpp:60 (app)\n"},
        {"callsnap's own frames never shown",
         {{0x5000, "/usr/lib/libzelnor_callsnap_onthrow.so.1", {at("zelnor::callsnap::onthrow::hook()")}},
          {0x2500, app, {at("zelnor::callsnap::stacktrace::current(unsigned long, unsigned long)",
                            "/usr/include/zelnor/callsnap/stacktrace.h", 80)}},
          user(0x2000, "load()", 5), user(0x2300, "main", 9)},
         "#2 load() at /srv/app/src/app.cpp:5 (app)\n#3 main at /srv/app/src/app.cpp:9 (app)\n"},
        {"a recursion: its first round and a count",
         {user(0x2000, "overflow()", 3), user(0x2010, "recurse(int)", 7), user(0x2010, "recurse(int)", 7),
          user(0x2010, "recurse(int)", 7), user(0x2010, "recurse(int)", 7), user(0x2300, "main", 9)},
         "#0 overflow() at /srv/app/src/app.cpp:3 (app)\n"
         "#1 recurse(int) at /srv/app/src/app.cpp:7 (app)\n"
         "   ... the frame above repeated 3 more times (#2-#4)\n"
         "#5 main at /srv/app/src/app.cpp:9 (app)\n"},
        {"a mutual recursion",
         {user(0x2000, "even(int)", 3), user(0x2100, "odd(int)", 4), user(0x2000, "even(int)", 3),
          user(0x2100, "odd(int)", 4), user(0x2000, "even(int)", 3), user(0x2100, "odd(int)", 4)},
         "#0 even(int) at /srv/app/src/app.cpp:3 (app)\n"
         "#1 odd(int) at /srv/app/src/app.cpp:4 (app)\n"
         "   ... the 2 frames above repeated 2 more times (#2-#5)\n"},
        {"a call repeated once is no recursion",
         {user(0x2010, "recurse(int)", 7), user(0x2010, "recurse(int)", 7), user(0x2300, "main", 9)},
         "#0 recurse(int) at /srv/app/src/app.cpp:7 (app)\n#1 recurse(int) at /srv/app/src/app.cpp:7 (app)\n"
         "#2 main at /srv/app/src/app.cpp:9 (app)\n"},
        {"only the runtime's frames: nothing folded",
         {runtime(0x1000, "std::terminate()"), start_up(0x3000, "abort")},
         "#0 std::terminate() (libstdc++.so.6)\n#1 abort (libc.so.6)\n"},
        {"an inlined call of the library folded inside the program's frame",
         {{0x2000, app,
           {at("std::vector<int>::at(unsigned long)", "/usr/include/c++/12/bits/stl_vector.h", 1120),
            at("pick(std::vector<int> const&)", "/srv/app/src/app.cpp", 12)}},
          user(0x2300, "main", 20)},
         "   ... 1 frame in the C++ standard library (#0)\n"
         "#0 pick(std::vector<int> const&) at /srv/app/src/app.cpp:12 (app)\n"
         "#1 main at /srv/app/src/app.cpp:20 (app)\n"},
        {"the program's call inlined into its caller",
         {{0x2000, app, {at("inner()", "/srv/app/src/app.cpp", 3), at("outer()", "/srv/app/src/app.cpp", 8)}}},
         "#0 inner() at /srv/app/src/app.cpp:3 (app)\n    inlined into outer() at /srv/app/src/app.cpp:8\n"},
        {"nothing known of a frame: its module and offset",
         {user(0x2000, "f()", 3), {0x7123, "/usr/lib/x86_64-linux-gnu/libz.so.1", {}}, {0x9000, "", {}}},
         "#0 f() at /srv/app/src/app.cpp:3 (app)\n#1 ?? (libz.so.1+0x123)\n#2 ??\n"},
    };
    // The label is printed on a mismatch, as the expected text alone does not tell which rule
    // broke.
    for (format_case const& c : cases)
        EXPECT_EQ(text_of(c.frames), c.expected) << c.label;
}

TEST(TraceFormat, ChoicesChangeOnlyWhatTheyName)
{
    cs::format::choices all;
    // With these three on, folding, the dropping of start-up frames and name shortening are off,
    // and each line carries its address.
    all.all_frames = all.full_names = all.addresses = true;
    std::string const whole = text_of(through_a_task, all);
    EXPECT_EQ(whole.substr(0, whole.find('\n')),
              "#0 " + hex(0x1000) + " in void std::__throw_invalid_argument(char const*) (libstdc++.so.6)");
    // _start is the tenth frame and lies outside main, so finding it as #9 shows that the start-up
    // frames are back and the numbering is unchanged.
    EXPECT_NE(whole.find("\n#9 " + hex(0x2400) + " in _start (app)\n"), std::string::npos) << whole;
    EXPECT_EQ(whole.find("\n   ... "), std::string::npos) << "nothing folded\n" << whole;

    cs::format::choices based;
    based.base_directory = "/srv/app";
    EXPECT_NE(text_of(through_a_task, based).find("#1 parse_job(std::string const&) at src/app.cpp:28 (app)\n"),
              std::string::npos);

    cs::format::choices narrow;
    // Width 20 is less than the 29 characters of "parse_job(std::string const&)", so its
    // parameters fold. The lambda's name is longer still, but its lists are empty and folding them
    // would gain nothing.
    narrow.name_width = 20;
    std::string const folded = text_of(through_a_task, narrow);
    EXPECT_NE(folded.find("#1 parse_job(...) at"), std::string::npos) << folded;
    EXPECT_NE(folded.find("#2 main::{lambda()#1}::operator()() const at"), std::string::npos)
        << "an empty list stays as it is\n"
        << folded;
    // Full names override the width of 20 that is still set. The result equals the default text
    // because no name shown there is long enough to be shortened.
    narrow.full_names = true;
    EXPECT_EQ(text_of(through_a_task, narrow), text_of(through_a_task));

    cs::format::choices coloured;
    coloured.colour = true;
    // The runtime frame sits between two program frames so that a fold line appears too. That line
    // is dimmed as a whole, while in a frame line the name, the position and the module each get a
    // colour and a reset of their own.
    std::string const colour = text_of({user(0x2000, "f()", 3), runtime(0x1000, "g()"), user(0x2300, "main", 9)},
                                       coloured);
    EXPECT_EQ(colour, "#0 \x1b[33mf()\x1b[0m at \x1b[32m/srv/app/src/app.cpp:3\x1b[0m (\x1b[35mapp\x1b[0m)\n"
                      "\x1b[2m   ... 1 frame in the C++ standard library (#1)\x1b[0m\n"
                      "#2 \x1b[33mmain\x1b[0m at \x1b[32m/srv/app/src/app.cpp:9\x1b[0m (\x1b[35mapp\x1b[0m)\n");
}

TEST(TraceFormat, ACutTraceSaysSo)
{
    // Neither name contains dots or is long enough to be folded, so any "..." found below can come
    // from the closing line alone.
    std::vector<made_frame> const two = {user(0x2000, "f()", 3), user(0x2100, "g()", 4)};
    EXPECT_EQ(text_of(two, {}, 0).find("..."), std::string::npos);
    EXPECT_NE(text_of(two, {}, 1).find("\n   ... 1 more frame not recorded\n"), std::string::npos);
    EXPECT_NE(text_of(two, {}, 37).find("\n   ... 37 more frames not recorded\n"), std::string::npos);
    // SIZE_MAX is not printed as a count; the text gives the number of frames that were kept, here
    // 2.
    EXPECT_NE(text_of(two, {}, SIZE_MAX).find(
                  "\n   ... the trace was cut at 2 frames: the frames further out were not recorded\n"),
              std::string::npos);
    // Without a single frame there is nothing to close off, so the count of 5 is ignored and the
    // text is empty.
    EXPECT_EQ(text_of({}, {}, 5), "");
}

TEST(TraceFormat, SourceLinesAroundTheProgramsFrames)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/callsnap-source-XXXXXX";
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string const source = "one\ntwo\nthree\nfour\nfive\n";
    ASSERT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    close(fd);
    cs::format::choices chosen;
    chosen.source_lines = 1;
    // One readable position and three that must yield their frame line with no source below it: a
    // line past the end of the five-line file, a file that does not exist, and /dev/zero, which
    // can be opened but never ends and never gives a newline.
    std::vector<made_frame> const frames = {{0x2000, app, {at("f()", path, 3)}},
                                            {0x2100, app, {at("g()", path, 9)}},
                                            {0x2200, app, {at("h()", "/nonexistent/file.cpp", 1)}},
                                            {0x2300, app, {at("i()", "/dev/zero", 1)}}};
    std::string const text = text_of(frames, chosen);
    // Has to come after text_of, which reads the file while it builds the text.
    unlink(path);
    EXPECT_EQ(text, "#0 f() at " + std::string(path) + ":3 (app)\n"
                    "          2 | two\n"
                    "    >     3 | three\n"
                    "          4 | four\n"
                    "#1 g() at " + std::string(path) + ":9 (app)\n"
                    "#2 h() at /nonexistent/file.cpp:1 (app)\n"
                    "#3 i() at /dev/zero:1 (app)\n");
}

TEST(FrameKind, FromModuleFileAndName)
{
    struct kind_case {
        char const* module;
        char const* function;
        char const* file;
        frame_kind expected;
    };
    // The cases set the clues against each other. A system header or a library's source path
    // outweighs the app's module, as with std::sort and gtest.cc. A callsnap module outweighs a
    // runtime name such as __cxa_throw. With no file, the function's name can decide, as for
    // _start. Library names match with longer version suffixes too, such as libstdc++.so.6.0.30.
    // Unknown is the answer when all three are empty.
    kind_case const cases[] = {
        {app, "main", "/srv/app/src/app.cpp", frame_kind::program},
        {"/home/me/build/libmine.so", "mine()", "/home/me/src/mine.cpp", frame_kind::program},
        {app, "std::vector<int>::at(unsigned long)", "/usr/include/c++/12/bits/stl_vector.h",
         frame_kind::standard_library},
        {app, "std::sort<...>(...)", "/usr/lib/llvm-14/bin/../include/c++/v1/__algorithm/sort.h",
         frame_kind::standard_library},
        {app, "printf", "/usr/include/x86_64-linux-gnu/bits/stdio2.h", frame_kind::standard_library},
        {app, "_start", "", frame_kind::standard_library},
        {app, "std::__invoke_impl<...>(...)", "", frame_kind::standard_library},
        {libstdcxx, "", "", frame_kind::standard_library},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "std::terminate()", "", frame_kind::standard_library},
        {"/usr/lib/llvm-14/lib/libc++abi.so.1", "__cxa_throw", "", frame_kind::standard_library},
        {libc, "abort", "../sysdeps/posix/abort.c", frame_kind::standard_library},
        {"/lib64/ld-linux-x86-64.so.2", "_dl_start_user", "", frame_kind::standard_library},
        {"/usr/lib/x86_64-linux-gnu/libgcc_s.so.1", "_Unwind_RaiseException", "", frame_kind::standard_library},
        {"/usr/lib/x86_64-linux-gnu/libtsan.so.2.0.0", "__interceptor_pthread_once",
         "/build/gcc-12/src/libsanitizer/tsan/tsan_interceptors_posix.cpp", frame_kind::standard_library},
        {"/usr/lib/x86_64-linux-gnu/libz.so.1", "inflate", "", frame_kind::other_library},
        {app, "testing::Test::Run()", "/usr/src/googletest/googletest/src/gtest.cc", frame_kind::other_library},
        {"/opt/lib/libzelnor_callsnap_onthrow.so.1", "__cxa_throw", "", frame_kind::callsnap},
        {app, "zelnor::callsnap::stacktrace::current(unsigned long, unsigned long)", "", frame_kind::callsnap},
        {app, "print()", "/usr/local/include/zelnor/callsnap/stacktrace.h", frame_kind::callsnap},
        {"", "", "", frame_kind::unknown},
    };
    for (kind_case const& c : cases)
        EXPECT_EQ(cs::format::kind_of_place(c.module, at(c.function, c.file)), c.expected)
            << c.module << " " << c.function << " " << c.file;
}

TEST(ShortName, FoldsTemplatesThenParameters)
{
    struct name_case {
        char const* name;
        size_t width;
        char const* expected;
    };
    // The first three cases shorten one 57-character name. Width 80 keeps it; at 40 folding the
    // template arguments gives 35 characters, which is enough; at 30 the parameters go too,
    // leaving 25. Width is a goal and not a cut, so the results at 10 are still longer than that.
    // The operator cases check that the signs of << and < are not taken for the start of a
    // template list, and "(anonymous namespace)" is not taken for parameters.
    name_case const cases[] = {
        {"std::vector<int, std::allocator<int> >::at(unsigned long)", 80,
         "std::vector<int, std::allocator<int> >::at(unsigned long)"},
        {"std::vector<int, std::allocator<int> >::at(unsigned long)", 40, "std::vector<...>::at(unsigned long)"},
        {"std::vector<int, std::allocator<int> >::at(unsigned long)", 30, "std::vector<...>::at(...)"},
        {"std::basic_ostream<char, std::char_traits<char> >& std::operator<< <std::char_traits<char> >"
         "(std::basic_ostream<char, std::char_traits<char> >&, char const*)",
         10, "std::basic_ostream<...>& std::operator<< <...>(...)"},
        {"bool std::operator< <int>(std::pair<int, int> const&, std::pair<int, int> const&)", 10,
         "bool std::operator< <...>(...)"},
        {"(anonymous namespace)::parse(std::map<int, int, std::less<int> > const&)", 10,
         "(anonymous namespace)::parse(...)"},
        {"main::{lambda(int)#1}::operator()(int) const", 10, "main::{lambda(...)#1}::operator()(...) const"},
        {"f(int (*)(std::vector<int, std::allocator<int> >))", 10, "f(...)"},
    };
    for (name_case const& c : cases)
        EXPECT_EQ(cs::format::short_name(c.name, c.width), c.expected) << c.name;
}

TEST(FormatChoices, FromTheCRecordAndTheEnvironment)
{
    zelnor_callsnap_format record = ZELNOR_CALLSNAP_FORMAT_DEFAULT;
    // The default record must turn nothing on and must give the library's own default width.
    cs::format::choices c = cs::format::choices_of(&record);
    EXPECT_FALSE(c.all_frames || c.full_names || c.addresses || c.colour);
    EXPECT_EQ(c.name_width, cs::format::default_name_width);
    record.show = ZELNOR_CALLSNAP_SHOW_ADDRESSES;
    record.name_width = 12;
    record.colour = ZELNOR_CALLSNAP_COLOUR_ALWAYS;
    // The trailing slash is dropped on reading, so both spellings of the directory give the same
    // base.
    record.base_directory = "/srv/app/";
    c = cs::format::choices_of(&record);
    EXPECT_TRUE(c.addresses && c.colour && !c.all_frames);
    EXPECT_EQ(c.name_width, 12u);
    EXPECT_EQ(c.base_directory, "/srv/app");

    // Mixes a comma, a space and the two together on purpose, since each has to separate the
    // words.
    setenv("CALLSNAP_FORMAT", "addresses,source=3 width=50, colour=always,base=/srv/app", 1);
    // The argument is the colour to use when the variable does not mention it. Here it is false
    // and "colour=always" wins over it; below, "colour=never" wins over true.
    c = cs::format::environment_choices(false);
    EXPECT_TRUE(c.addresses && c.colour && !c.all_frames && !c.full_names);
    EXPECT_EQ(c.source_lines, 3u);
    EXPECT_EQ(c.name_width, 50u);
    EXPECT_EQ(c.base_directory, "/srv/app");
    setenv("CALLSNAP_FORMAT", "full,colour=never", 1);
    c = cs::format::environment_choices(true);
    // "full" alone stands for three choices: the whole stack, whole names and addresses.
    EXPECT_TRUE(c.all_frames && c.full_names && c.addresses && !c.colour);
    setenv("CALLSNAP_FORMAT", "source", 1);
    // "source" without a number asks for the default count of lines, not for none.
    EXPECT_EQ(cs::format::environment_choices(false).source_lines, cs::format::default_source_lines);
    unsetenv("CALLSNAP_FORMAT");
    // With the variable gone, the argument passes through as the answer.
    EXPECT_TRUE(cs::format::environment_choices(true).colour);
    // A null record is accepted and leaves colour off.
    EXPECT_EQ(cs::format::choices_of(nullptr).colour, false);

    // Both variables are set so that the order between them shows: NO_COLOR wins over the forcing
    // one.
    setenv("NO_COLOR", "1", 1);
    setenv("CLICOLOR_FORCE", "1", 1);
    EXPECT_FALSE(cs::format::colour_for_stderr());
    unsetenv("NO_COLOR");
    // Holds even when standard error is a file or a pipe, as in most automated runs.
    EXPECT_TRUE(cs::format::colour_for_stderr());
    setenv("CLICOLOR_FORCE", "0", 1);
    // A value of "0" does not force, so the terminal decides; the expected value is worked out
    // here because the test may run with or without one.
    EXPECT_EQ(cs::format::colour_for_stderr(), isatty(STDERR_FILENO) != 0);
    unsetenv("CLICOLOR_FORCE");
}

} // namespace
