// The exception profile through real throws: exact counts per throw site
// across threads, type names, catch sites, the not-counted throws of a full
// table, and each file form read back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "profile/profile_files.h"
#include "test_support.h"
#include "zelnor/callsnap/profile.h"

namespace cs = zelnor::callsnap;

// The throw sites, named through dladdr (the program is linked -rdynamic).
// Loops that throw run in functions the optimiser cannot specialise, so
// that the release build does not unroll them into several call sites,
// which would be several traces. GCC's noipa says so; Clang ignores that
// attribute, so there the functions are kept out of line and take their
// arguments through PROFILE_UNKNOWN, which hides a caller's constants from
// their bodies (a copy made for them would gain nothing).
#if defined(__clang__)
#  define PROFILE_OPAQUE __attribute__((noinline))
#else
// Without this, a copy of the function made for one caller's constants could hold several calls in
// place of the loop's one, and the exact site counts below would no longer hold.
#  define PROFILE_OPAQUE __attribute__((noipa))
#endif
// The empty asm claims to read and write the value, so the compiler must treat it as unknown from
// there on, though no instruction is emitted. The argument has to be a variable that fits in a
// register.
#define PROFILE_UNKNOWN(value) __asm__("" : "+r"(value))
namespace {
// Sits in an unnamed namespace so that the profile has such a type to name: the tests look for
// `(anonymous namespace)::local_error`.
struct local_error {};
} // namespace

extern "C" {

// The throwers have C linkage, so their symbols are the plain names that the tests compare with
// symbol_of. Each has one throw expression and is frame 0 of its traces.
PROFILE_OPAQUE void profile_throw_runtime_error()
{
    throw std::runtime_error("runtime");
}

PROFILE_OPAQUE void profile_throw_int()
{
    throw 7;
}

PROFILE_OPAQUE void profile_throw_local()
{
    throw local_error{};
}

// The one catch clause for most throws here. The tests expect this function both as frame 1 of the
// trace, the thrower's direct caller, and as the place where the exception was caught.
PROFILE_OPAQUE void profile_catch(void (*thrower)())
{
    PROFILE_UNKNOWN(thrower);
    try {
        thrower();
    } catch (...) {
    }
    TEST_NO_TAIL_CALL();
}

// Catches, then hands the same exception on with `throw;`.
TEST_NOINLINE void profile_catch_and_rethrow()
{
    // The exception is taken here first and then leaves again as the same object. The rethrow test
    // expects one throw in the profile, caught in this function and not in the clause further out.
    try {
        profile_throw_int();
    } catch (int) {
        throw;
    }
}

// holds_frame_of looks for this function's name in a trace to tell a worker's throws from the main
// thread's, so throws meant to count as a worker's have to go through here.
PROFILE_OPAQUE void profile_worker(void (*thrower)(), int throws)
{
    PROFILE_UNKNOWN(thrower);
    PROFILE_UNKNOWN(throws);
    for (int i = 0; i < throws; ++i)
        profile_catch(thrower);
    TEST_NO_TAIL_CALL();
}

// The same on the main thread: its frame tells the two apart.
PROFILE_OPAQUE void profile_repeat(void (*thrower)(), int throws)
{
    PROFILE_UNKNOWN(thrower);
    PROFILE_UNKNOWN(throws);
    for (int i = 0; i < throws; ++i)
        profile_catch(thrower);
    TEST_NO_TAIL_CALL();
}

// Recurses to make a stack deeper than the profile keeps: a start at 90 puts 91 frames of this
// function above the catcher before the throw.
TEST_NOINLINE int profile_deep(int levels)
{
    if (levels == 0)
        profile_throw_int();
    else
        profile_deep(levels - 1);
    TEST_NO_TAIL_CALL();
    return levels;
}

// Has the same body as profile_catch_deep_there on purpose. Both throws have the same innermost
// frames, and the two functions differ in a frame too far out to be kept in the cut trace.
TEST_NOINLINE void profile_catch_deep_here()
{
    try {
        profile_deep(90);
    } catch (int) {
    }
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void profile_catch_deep_there()
{
    try {
        profile_deep(90);
    } catch (int) {
    }
    TEST_NO_TAIL_CALL();
}

} // extern "C"

namespace {

// Searches the whole trace, not one position, because the function looked for may be several
// frames out from the throw.
bool holds_frame_of(cs::throw_site const& site, char const* function)
{
    for (cs::frame const& f : site.trace)
        if (symbol_of(f.address) == function)
            return true;
    return false;
}

// The sites whose throwing function is `thrower`.
std::vector<cs::throw_site> sites_of(cs::exception_profile const& profile, char const* thrower)
{
    // Copies the matches in the profile's own order. Sites with an empty trace are passed over
    // before frame 0 is read.
    std::vector<cs::throw_site> found;
    for (cs::throw_site const& site : profile.sites)
        if (!site.trace.empty() && symbol_of(site.trace[0].address) == thrower)
            found.push_back(site);
    return found;
}

// Leaves out the throws that found no place in a table. With those added from `not_counted`, the
// sum has to equal `total_throws`.
unsigned long long sum_of_counts(cs::exception_profile const& profile)
{
    unsigned long long sum = 0;
    for (cs::throw_site const& site : profile.sites)
        sum += site.count;
    return sum;
}

// The profile covers the whole process, so counts from an earlier test would add to the next one's
// exact numbers. A derived fixture that overrides SetUp has to call this one first, before it
// throws anything.
class Profile : public ::testing::Test {
protected:
    void SetUp() override { cs::reset_exception_profile(); }
};

// One row gives both the throws to make and the answers to expect, so a new row extends the test
// of exact counts without further code. It also changes what ProfileFiles throws, and the totals
// written out in its tests.
struct site_case {
    char const* thrower_name;
    void (*thrower)();
    int main_throws;
    int thread_throws; // per worker thread
    char const* type_name;
};

// The main thread throws 5 + 2 + 1 = 8 times. The last row has 0 throws per worker, so it checks
// that no worker site appears for a thrower that workers did not use.
site_case const site_cases[] = {
    {"profile_throw_runtime_error", profile_throw_runtime_error, 5, 3, "std::runtime_error"},
    {"profile_throw_int", profile_throw_int, 2, 4, "int"},
    {"profile_throw_local", profile_throw_local, 1, 0, "(anonymous namespace)::local_error"},
};

// In numbers: 8 throws on the main thread and 3 + 4 + 0 = 7 on each of four other threads, so 8 +
// 28 = 36 in all.
TEST_F(Profile, CountsEachThrowSiteExactlyAcrossEndedAndLiveThreads)
{
    for (site_case const& c : site_cases)
        profile_repeat(c.thrower, c.main_throws);
    // Three threads throw and end (their tables go to the ended threads'
    // table); one throws the same and stays alive while the profile is
    // taken (its table is read as it is).
    auto const work = [] {
        for (site_case const& c : site_cases)
            profile_worker(c.thrower, c.thread_throws);
    };
    std::vector<std::thread> ended;
    for (int t = 0; t < 3; ++t)
        ended.emplace_back(work);
    // The joins come before the live thread starts and before the profile is taken, so these three
    // threads have surely ended by then.
    for (auto& thread : ended)
        thread.join();
    std::mutex lock;
    std::condition_variable changed;
    // Two flags under one lock. `thrown` tells the main thread that the live thread's counts are
    // complete, and `taken` lets the live thread end. Waiting on the flags, not on the bare
    // notification, also covers a notification sent before the other side waits.
    bool thrown = false, taken = false;
    std::thread live([&] {
        work();
        std::unique_lock<std::mutex> hold(lock);
        thrown = true;
        changed.notify_all();
        changed.wait(hold, [&] { return taken; });
    });
    cs::exception_profile profile;
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return thrown; });
        // Taken while the live thread is parked in its wait, so its counts stand still and it
        // cannot end before they are read.
        profile = cs::exception_profile_now();
        taken = true;
        changed.notify_all();
    }
    // Must come after the block above has released the lock: the live thread needs it to return
    // from its wait, and joining with it held would hang both.
    live.join();

    unsigned long long expected_total = 0;
    for (site_case const& c : site_cases) {
        SCOPED_TRACE(c.thrower_name);
        // The 4 is three ended workers plus the live one. For std::runtime_error that is 5 + 4 * 3
        // = 17, for int 2 + 4 * 4 = 18, and with the single local_error the total is 36.
        expected_total += c.main_throws + 4ull * c.thread_throws;
        // The main thread's site; the ended workers' merged into one; the
        // live worker's, whose stack holds one more frame (its lambda's).
        unsigned long long on_main = 0;
        std::vector<unsigned long long> on_workers;
        for (cs::throw_site const& site : sites_of(profile, c.thrower_name)) {
            if (holds_frame_of(site, "profile_worker"))
                on_workers.push_back(site.count);
            else
                on_main += site.count;
            EXPECT_EQ(site.type_name, c.type_name);
            EXPECT_EQ(symbol_of(site.caught_at.address), "profile_catch");
            EXPECT_FALSE(site.caught_elsewhere);
            EXPECT_FALSE(site.trace_cut);
            EXPECT_EQ(symbol_of(site.trace.at(1).address), "profile_catch");
        }
        EXPECT_EQ(on_main, static_cast<unsigned long long>(c.main_throws));
        // Sorted so that the comparison does not depend on the order of the sites. The live
        // worker's count t comes before the merged 3 * t: {3, 9} for std::runtime_error and {4,
        // 12} for int.
        std::sort(on_workers.begin(), on_workers.end());
        unsigned long long const t = c.thread_throws;
        std::vector<unsigned long long> const expected =
            t > 0 ? std::vector<unsigned long long>{t, 3 * t} : std::vector<unsigned long long>();
        EXPECT_EQ(on_workers, expected);
    }
    EXPECT_EQ(profile.total_throws, expected_total);
    EXPECT_EQ(profile.not_counted, 0u);
    EXPECT_EQ(sum_of_counts(profile), profile.total_throws);
    // Sites have to come most thrown first. Equal counts may stand in either order.
    for (size_t i = 1; i < profile.sites.size(); ++i)
        EXPECT_GE(profile.sites[i - 1].count, profile.sites[i].count);
}

// Two throw expressions run here, yet four catch clauses take an exception. `throw;` and
// std::rethrow_exception pass an existing exception on, so the total has to stay at 2.
TEST_F(Profile, RethrowsAreNotNewThrowsAndTheFirstCatchIsKept)
{
    try {
        profile_catch_and_rethrow();
    } catch (int) {
    }
    // Keeps the exception object alive after its catch clause ends, so that the same object can be
    // thrown on later.
    std::exception_ptr stored;
    try {
        profile_throw_runtime_error();
    } catch (...) {
        stored = std::current_exception();
    }
    try {
        std::rethrow_exception(stored);
    } catch (std::exception const&) {
    }
    cs::exception_profile const profile = cs::exception_profile_now();
    EXPECT_EQ(profile.total_throws, 2u);
    std::vector<cs::throw_site> const rethrown = sites_of(profile, "profile_throw_int");
    ASSERT_EQ(rethrown.size(), 1u);
    EXPECT_EQ(symbol_of(rethrown[0].caught_at.address), "profile_catch_and_rethrow");
    EXPECT_FALSE(rethrown[0].caught_elsewhere);
}

// Takes the profile while the exception unwinds through it, before any
// catch clause took it.
struct profile_on_unwind {
    // Points to the caller's profile and does not own it. The target has to outlive the unwinding,
    // which is why it is declared outside the try block.
    cs::exception_profile* seen;
    ~profile_on_unwind() { *seen = cs::exception_profile_now(); }
};

TEST_NOINLINE void throw_through_destructor(cs::exception_profile* seen)
{
    // Has to be constructed before the throw: unwinding destroys just the objects that already
    // exist, and this destructor is what takes the profile.
    profile_on_unwind const watch{seen};
    profile_throw_int();
}

extern "C" TEST_NOINLINE void profile_catch_after_unwind(cs::exception_profile* during)
{
    try {
        throw_through_destructor(during);
    } catch (int) {
    }
    TEST_NO_TAIL_CALL();
}

// Compares two moments of one throw. During unwinding the throw is already counted, but
// `caught_at` still equals a default frame. After the clause has run, `caught_at` names the
// function that holds it.
TEST_F(Profile, ACatchIsKnownOnlyOnceAClauseTookTheException)
{
    cs::exception_profile during;
    profile_catch_after_unwind(&during);
    std::vector<cs::throw_site> const unwinding = sites_of(during, "profile_throw_int");
    ASSERT_EQ(unwinding.size(), 1u);
    EXPECT_EQ(unwinding[0].count, 1u);
    EXPECT_EQ(unwinding[0].caught_at, cs::frame());
    std::vector<cs::throw_site> const caught = sites_of(cs::exception_profile_now(), "profile_throw_int");
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(symbol_of(caught[0].caught_at.address), "profile_catch_after_unwind");
}

TEST_F(Profile, DeepTracesAreCutAndTheirCatchesMayDiffer)
{
    // The order matters: `caught_at` is expected to keep the first catcher, and the second one to
    // show just as `caught_elsewhere`.
    profile_catch_deep_here();
    profile_catch_deep_there();
    cs::exception_profile const profile = cs::exception_profile_now();
    // The innermost frames are the same for both: one site.
    std::vector<cs::throw_site> const deep = sites_of(profile, "profile_throw_int");
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(deep[0].count, 2u);
    EXPECT_TRUE(deep[0].trace_cut);
    // The trace has to be filled exactly to the limit. Together with `trace_cut` this shows that
    // the recursion went deeper than the profile keeps.
    EXPECT_EQ(deep[0].trace.size(), static_cast<size_t>(ZELNOR_CALLSNAP_PROFILE_FRAMES));
    EXPECT_EQ(symbol_of(deep[0].caught_at.address), "profile_catch_deep_here");
    EXPECT_TRUE(deep[0].caught_elsewhere);
}

TEST_F(Profile, ResetForgetsEveryThreadsCounts)
{
    profile_catch(profile_throw_int);
    // Joined within the same statement, so these 3 throws come from an ended thread by the time of
    // the reset.
    std::thread(profile_worker, profile_throw_int, 3).join();
    // A live thread whose table still holds a count from before the reset.
    std::mutex lock;
    std::condition_variable changed;
    // 1: the live thread has thrown before the reset. 2: the reset is done and it may go on. 3: it
    // has thrown once more. Each side waits for the other's number, so the reset falls between the
    // two throws.
    int stage = 0;
    std::thread live([&] {
        profile_catch(profile_throw_local);
        std::unique_lock<std::mutex> hold(lock);
        stage = 1;
        changed.notify_all();
        changed.wait(hold, [&] { return stage == 2; });
        hold.unlock();
        profile_catch(profile_throw_runtime_error);
        hold.lock();
        stage = 3;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stage == 1; });
    }
    // 1 on the main thread, 3 on the ended worker and 1 on the live thread. The check shows that
    // the reset has something to forget in all three places.
    EXPECT_EQ(cs::exception_profile_now().total_throws, 5u);
    cs::reset_exception_profile();
    cs::exception_profile const empty = cs::exception_profile_now();
    EXPECT_EQ(empty.total_throws, 0u);
    EXPECT_TRUE(empty.sites.empty());
    {
        std::unique_lock<std::mutex> hold(lock);
        stage = 2;
        changed.notify_all();
        // Waits for stage 3 so that the throw after the reset is surely made before the final
        // profile is read.
        changed.wait(hold, [&] { return stage == 3; });
    }
    live.join();
    profile_catch(profile_throw_int);
    cs::exception_profile const after = cs::exception_profile_now();
    // The live thread's std::runtime_error and the main thread's int. The local_error from before
    // the reset must not come back, although the thread that threw it went on running.
    EXPECT_EQ(after.total_throws, 2u);
    EXPECT_EQ(sites_of(after, "profile_throw_local").size(), 0u);
    EXPECT_EQ(sites_of(after, "profile_throw_runtime_error").size(), 1u);
    EXPECT_EQ(sites_of(after, "profile_throw_int").size(), 1u);
}

// Six call sites of the same thrower: six traces.
PROFILE_OPAQUE void throw_from_six_sites()
{
    // Written out and not as a loop: each call has its own return address, which is what makes the
    // six traces differ. The exceptions are caught inside profile_catch, so this function itself
    // returns normally.
    profile_catch(profile_throw_int);
    profile_catch(profile_throw_int);
    profile_catch(profile_throw_int);
    profile_catch(profile_throw_int);
    profile_catch(profile_throw_int);
    profile_catch(profile_throw_int);
    TEST_NO_TAIL_CALL();
}

// With room for 4 sites, a round of six throws counts 4 and leaves 2. The main thread makes 3 * 6
// = 18 throws, 6 of them not counted. The two workers make 36, with 12 not counted. Together that
// is 54 throws and 18 not counted.
TEST_F(Profile, AFullTableCountsWhatItCannotHold)
{
    char const* const capacity = getenv("CALLSNAP_PROFILE_CAPACITY");
    // The numbers below hold for a capacity of 4, so under another setting the test is skipped and
    // not failed.
    if (capacity == nullptr || std::string(capacity) != "4")
        GTEST_SKIP() << "runs as profile_tiny_table, with CALLSNAP_PROFILE_CAPACITY=4";
    // The main thread: four sites fill its table, the other two go
    // uncounted, round after round. Two threads the same, from other call
    // chains; their ends merge what they counted.
    profile_repeat(throw_from_six_sites, 3);
    // Both threads run the same lambda, so their call chains are equal and their sites merge when
    // they end, giving 3 + 3 = 6 per site.
    auto const thread_rounds = [] { profile_worker(throw_from_six_sites, 3); };
    std::thread first(thread_rounds), second(thread_rounds);
    first.join();
    second.join();
    cs::exception_profile const profile = cs::exception_profile_now();
    EXPECT_EQ(profile.total_throws, 54u);
    EXPECT_EQ(profile.not_counted, 18u);
    EXPECT_EQ(sum_of_counts(profile) + profile.not_counted, profile.total_throws);
    // Four merged sites of the workers and four of the main thread: 4 * 6 + 4 * 3 = 36, which is
    // 54 - 18. As the sites are sorted by count, checking both ends of each group of four covers
    // the group.
    ASSERT_EQ(profile.sites.size(), 8u);
    EXPECT_EQ(profile.sites[0].count, 6u); // the threads' four sites, merged
    EXPECT_EQ(profile.sites[3].count, 6u);
    EXPECT_EQ(profile.sites[4].count, 3u); // the main thread's
    EXPECT_EQ(profile.sites[7].count, 3u);
}

// --- The files -------------------------------------------------------------

class ProfileFiles : public Profile {
protected:
    void SetUp() override
    {
        // Resets before the throws below. In the other order their counts would be lost.
        Profile::SetUp();
        // An array and not a pointer to a literal, because mkdtemp writes the directory's final
        // name over the X characters.
        char pattern[] = "/tmp/callsnap_profile_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        // Gives the 12 throws and 4 sites that the file tests spell out: 5, 2 and 1 on the main
        // thread, and 4 of int on a worker, whose call chain makes them a site of their own.
        for (site_case const& c : site_cases)
            profile_repeat(c.thrower, c.main_throws);
        std::thread(profile_worker, profile_throw_int, 4).join();
        // The tests compare the files, written later, with this snapshot, so nothing may throw in
        // between.
        profile = cs::exception_profile_now();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp failed or skipped, and then no directory was
        // made.
        if (!directory.empty())
            remove_tree(directory);
    }
    // The ending of `name` selects the file form. EXPECT and not ASSERT, because ASSERT returns
    // without a value and cannot be used in a function that returns one.
    std::string written(char const* name)
    {
        std::string const path = directory + "/" + name;
        EXPECT_TRUE(cs::write_exception_profile(path)) << path;
        return path;
    }
    std::string directory;
    cs::exception_profile profile;
};

TEST_F(ProfileFiles, TextListsSitesWithTypesCatchesAndReadableTraces)
{
    std::string const text = read_file(written("throws.txt"));
    EXPECT_NE(text.find("Exception profile: 12 throws from 4 throw sites, 0 not counted"), std::string::npos) << text;
    // 5 of 12 throws is 41.67%, which this form rounds to one decimal. The flame graph shows two.
    EXPECT_NE(text.find("5 throws  41.7%  std::runtime_error\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  caught in profile_catch at "), std::string::npos) << text;
    EXPECT_NE(text.find("(anonymous namespace)::local_error"), std::string::npos) << text;
    EXPECT_NE(text.find("#0 profile_throw_local at "), std::string::npos) << text;
    EXPECT_NE(text.find("profile_tests.cpp:"), std::string::npos) << text;
}

TEST_F(ProfileFiles, FoldedLinesAddUpToTheTotal)
{
    std::vector<folded_line> const lines = read_folded(written("throws.folded"));
    ASSERT_EQ(lines.size(), profile.sites.size());
    unsigned long long sum = 0;
    for (folded_line const& line : lines) {
        sum += line.count;
        ASSERT_FALSE(line.frames.empty());
        // Folded stacks run from the outermost frame to the thrower, the reverse of `trace`, so
        // the thrower is at the back and its caller just before it. rfind with position 0 tests
        // for a prefix.
        EXPECT_EQ(line.frames.back().rfind("profile_throw_", 0), 0u) << line.frames.back();
        EXPECT_EQ(line.frames[line.frames.size() - 2], "profile_catch");
    }
    EXPECT_EQ(sum, profile.total_throws);
    EXPECT_EQ(lines[0].count, 5u); // most thrown first
    EXPECT_EQ(lines[0].frames.back(), "profile_throw_runtime_error");
}

TEST_F(ProfileFiles, PprofDecodesToTheSameSamples)
{
    pprof_profile const decoded = read_pprof(written("throws.pb.gz"));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.sample_types.size(), 1u);
    EXPECT_EQ(decoded.sample_types[0], "throws/count");
    ASSERT_EQ(decoded.samples.size(), profile.sites.size());
    unsigned long long sum = 0;
    // Samples are matched with sites by index, so this also checks that the file keeps the
    // profile's order. Frames run thrower first in both, so function 0 is the thrower and function
    // 1 its caller.
    for (size_t i = 0; i < decoded.samples.size(); ++i) {
        pprof_sample const& sample = decoded.samples[i];
        sum += sample.value;
        EXPECT_EQ(sample.value, profile.sites[i].count);
        EXPECT_EQ(sample.labels.at("exception"), profile.sites[i].type_name);
        EXPECT_EQ(sample.labels.at("caught in"), "profile_catch");
        // Equal sizes mean one location per frame of the trace: none dropped and none added.
        ASSERT_EQ(sample.functions.size(), profile.sites[i].trace.size());
        EXPECT_EQ(sample.functions[0], symbol_of(profile.sites[i].trace[0].address));
        EXPECT_EQ(sample.functions[1], "profile_catch");
    }
    EXPECT_EQ(sum, profile.total_throws);
    EXPECT_NE(decoded.files_of_functions.find("profile_tests.cpp"), std::string::npos);
}

// Go's own pprof reads the file: the throwers' own counts and their callers'
// totals, as pprof's table shows them.
TEST_F(ProfileFiles, GoToolPprofShowsTheThrowersAndTheirCallers)
{
    std::string const go = program_on_path("go");
    if (go.empty())
        GTEST_SKIP() << "no go on PATH (Debian: golang-go) to run go tool pprof";
    // The file is written while the command string is being built, so it exists before the tool
    // starts.
    command_output const top = run_command("'" + go + "' tool pprof -top '" + written("throws.pb.gz") + "'");
    ASSERT_EQ(top.status, 0) << top.text;
    EXPECT_NE(top.text.find("Type: throws"), std::string::npos) << top.text;
    EXPECT_NE(top.text.find("Showing nodes accounting for 12, 100% of 12 total"), std::string::npos) << top.text;
    std::map<std::string, pprof_top_row> const rows = read_pprof_top(top.text);
    // `flat` counts the throws made by the function itself, `cum` those with it somewhere on the
    // stack. So profile_catch has 0 and 12, and profile_repeat has 5 + 2 + 1 = 8.
    struct expected_row {
        char const* function;
        unsigned long long flat, cum;
    } const expected[] = {
        {"profile_throw_runtime_error", 5, 5},
        {"profile_throw_int", 6, 6}, // 2 on the main thread, 4 on the worker
        {"profile_throw_local", 1, 1},
        {"profile_catch", 0, 12},
        {"profile_repeat", 0, 8},
        {"profile_worker", 0, 4},
    };
    for (expected_row const& row : expected) {
        auto const found = rows.find(row.function);
        ASSERT_NE(found, rows.end()) << row.function << " not in\n" << top.text;
        EXPECT_EQ(found->second.flat, row.flat) << row.function;
        EXPECT_EQ(found->second.cum, row.cum) << row.function;
    }
}

TEST_F(ProfileFiles, FlameGraphIsWellFormedAndNamesTheThrowers)
{
    std::string const svg = read_file(written("throws.svg"));
    std::string problem;
    EXPECT_TRUE(xml_is_well_formed(svg, &problem)) << problem;
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg "), std::string::npos);
    EXPECT_NE(svg.find("Exceptions thrown: 12 throws, 4 throw sites"), std::string::npos);
    EXPECT_NE(svg.find("<title>profile_throw_runtime_error (5 throws, 41.67%)</title>"), std::string::npos) << svg;
    // The main thread's stacks and the worker's meet only at the root.
    EXPECT_NE(svg.find("<title>profile_catch (8 throws, 66.67%)</title>"), std::string::npos) << svg;
    // 4 of 12 throws. The worker's profile_catch is drawn apart from the main thread's, which is
    // why the box above shows 8 throws and not 12.
    EXPECT_NE(svg.find("<title>profile_worker (4 throws, 33.33%)</title>"), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>all (12 throws, 100.00%)</title>"), std::string::npos);
}

TEST_F(ProfileFiles, UnknownEndingsAndUnwritablePathsFail)
{
    // Three failures with one answer, -1: an ending that names no file form, a directory that does
    // not exist, and a null path. The last check then makes sure that none of them left a file
    // behind.
    EXPECT_EQ(zelnor_callsnap_profile_write((directory + "/throws.json").c_str()), -1);
    EXPECT_EQ(zelnor_callsnap_profile_write((directory + "/no/such/dir/throws.txt").c_str()), -1);
    EXPECT_EQ(zelnor_callsnap_profile_write(nullptr), -1);
    EXPECT_EQ(list_directory(directory).size(), 0u) << "nothing half-written stays";
}

// --- Preloaded into a program built without callsnap ------------------------

// Runs the plain program with the library preloaded and CALLSNAP_PROFILE set;
// its exit status.
int run_preloaded(char const* library, std::string const& profile_path)
{
    pid_t const pid = fork();
    // The environment is changed in the child, so the test process keeps its own. It has to be set
    // before execl, because the dynamic loader reads LD_PRELOAD when the new program starts.
    if (pid == 0) {
        setenv("LD_PRELOAD", library, 1);
        setenv("CALLSNAP_PROFILE", profile_path.c_str(), 1);
        // The test run may itself have a small capacity set. Inherited, it could limit the table
        // of the started program and change its counts.
        unsetenv("CALLSNAP_PROFILE_CAPACITY");
        execl(PLAIN_PROGRAM, PLAIN_PROGRAM, static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which would otherwise run or be written twice. The caller then sees a status
        // other than 0.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class Preloaded : public ProfileFiles {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so ProfileFiles::SetUp does not run and `directory` stays
        // empty, which TearDown allows for.
        if (getenv("CALLSNAP_TEST_QEMU_USER") != nullptr)
            GTEST_SKIP() << "a program started from an emulated test runs outside the emulator";
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "a library built with AddressSanitizer cannot be preloaded into a program built without it "
                        "(its runtime must come first)";
#endif
        ProfileFiles::SetUp();
    }
};

TEST_F(Preloaded, AnUnmodifiedProgramWritesItsProfileAtExit)
{
    std::string const path = directory + "/plain.folded";
    ASSERT_EQ(run_preloaded(PROFILE_LIBRARY, path), 0);
    std::vector<folded_line> const lines = read_folded(read_file(path), true);
    // plain_thrower.cpp: 3 throws of plain_throw_a and 2 of plain_throw_b on
    // the main thread, 4 of plain_throw_a on each of two threads.
    unsigned long long a = 0, b = 0, total = 0;
    // Any name other than plain_throw_a is added to `b`, so the check on the name in this loop is
    // needed to give `b` its meaning.
    for (folded_line const& line : lines) {
        total += line.count;
        (line.frames.back() == "plain_throw_a" ? a : b) += line.count;
        EXPECT_TRUE(line.frames.back() == "plain_throw_a" || line.frames.back() == "plain_throw_b")
            << line.frames.back();
    }
    // 3 on the main thread and 4 on each of two threads make 11.
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(total, 13u);
    // One line for each thrower on the main thread and one for the two threads, whose equal call
    // chains are merged: 3 + 2 + 8 = 13.
    EXPECT_EQ(lines.size(), 3u);
    std::string const text_path = directory + "/plain.txt";
    // Runs the program a second time, since the form follows from the path's ending and one run is
    // given one path.
    ASSERT_EQ(run_preloaded(PROFILE_LIBRARY, text_path), 0);
    std::string const text = read_file(text_path);
    EXPECT_NE(text.find("Exception profile: 13 throws from 3 throw sites"), std::string::npos) << text;
    EXPECT_NE(text.find("std::out_of_range"), std::string::npos) << text;
    EXPECT_NE(text.find("caught in plain_catch at "), std::string::npos) << text;
}

TEST_F(Preloaded, BothConfigurationsWriteTheSameProfile)
{
    std::string const debug = directory + "/debug.folded";
    std::string const release = directory + "/release.folded";
    ASSERT_EQ(run_preloaded(PROFILE_DBG, debug), 0);
    ASSERT_EQ(run_preloaded(PROFILE_REL, release), 0);
    // Sorted so that the two files have to agree in their lines and counts but not in the order of
    // the lines. The size check keeps two empty files from passing as equal.
    std::vector<std::string> const from_debug = sorted_lines(read_file(debug));
    EXPECT_EQ(from_debug.size(), 3u);
    EXPECT_EQ(from_debug, sorted_lines(read_file(release)));
}

TEST_F(Preloaded, APercentPInThePathNamesEachProcess)
{
    ASSERT_EQ(run_preloaded(PROFILE_LIBRARY, directory + "/run-%p.txt"), 0);
    std::vector<std::string> const files = list_directory(directory);
    // A single process ran, so there must be one file. Its name has to hold digits where `%p`
    // stood, and no `%` may be left.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("run-", 0), 0u);
    EXPECT_NE(files[0].find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(files[0].find('%'), std::string::npos);
}

} // namespace
