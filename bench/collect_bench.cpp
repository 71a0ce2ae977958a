// What collect costs against the captures a client could use instead, each
// taking the whole stack from the top of a recursion of a given depth.
//
// Three shapes of stack: the same stack captured again and again; the inner
// five frames changing from one capture to the next; and every frame of the
// recursion changing (each capture on a fresh descent along a random path
// through two copies of the recursion, taking only its frames).
// collect walks with its stack memo; collect_without_memo is the same walker
// built without it, loaded beside it.
//
// Peers: a frame-pointer walk (the physical floor: this program is built with
// frame pointers), a raw _Unwind_Backtrace loop, glibc's backtrace() and
// libunwind's unw_backtrace. libunwind is loaded with dlopen and RTLD_LOCAL so
// that its own _Unwind_* cannot stand in for the process's unwinder.
#include <dlfcn.h>
#include <execinfo.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
#include <unwind.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelnor/callsnap/frames.h"

namespace {

#define BENCH_NOINLINE __attribute__((noinline))
// Keeps a call a call, so every level of the recursion stays a frame.
#define BENCH_KEEP_FRAME() __asm__ __volatile__("" ::: "memory")

constexpr size_t frame_capacity = 1024;

using walker = size_t (*)(void const** out, size_t max);
using collect_fn = size_t (*)(void const** out, size_t max, size_t skip);

// --- The captures -------------------------------------------------------------

// Both builds of collect are called through a pointer, so neither pays a
// call the other does not (a call through the PLT is one more jump).
collect_fn collect_entry = &zelnor::callsnap::detail::this_thread_frames::collect;

BENCH_NOINLINE size_t walk_collect(void const** out, size_t max)
{
    size_t const n = collect_entry(out, max, 0);
    BENCH_KEEP_FRAME();
    return n;
}

collect_fn collect_without_memo_entry = nullptr;

BENCH_NOINLINE size_t walk_collect_without_memo(void const** out, size_t max)
{
    size_t const n = collect_without_memo_entry(out, max, 0);
    BENCH_KEEP_FRAME();
    return n;
}

bool load_collect_without_memo()
{
    void* const library = dlopen(WITHOUT_MEMO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    collect_without_memo_entry = reinterpret_cast<collect_fn>(
        dlsym(library, "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvmm"));
    return collect_without_memo_entry != nullptr;
}

// The cost of a fresh descent alone, taken from the figures of the varying shape.
BENCH_NOINLINE size_t walk_nothing(void const**, size_t)
{
    BENCH_KEEP_FRAME();
    return 0;
}

// Frames of the code above the benchmark body have no frame pointers, so the
// walk ends at the body's frame, which the body records before descending.
void const* frame_walk_end = nullptr;

struct frame_record {
    frame_record const* caller;
    void const* return_address;
};

constexpr uintptr_t largest_frame_bytes = 1 << 20;

BENCH_NOINLINE size_t walk_frame_pointers(void const** out, size_t max)
{
    auto frame = static_cast<frame_record const*>(__builtin_frame_address(0));
    uintptr_t const end = reinterpret_cast<uintptr_t>(frame_walk_end);
    size_t n = 0;
    while (n < max && frame->return_address != nullptr) {
        out[n++] = frame->return_address;
        uintptr_t const here = reinterpret_cast<uintptr_t>(frame);
        uintptr_t const next = reinterpret_cast<uintptr_t>(frame->caller);
        // Stacks grow down: a caller's frame lies above, not far, aligned.
        if (here >= end || next <= here || next > end || next - here > largest_frame_bytes
            || next % alignof(frame_record) != 0)
            break;
        frame = frame->caller;
    }
    return n;
}

struct unwind_walk {
    void const** out;
    size_t max;
    size_t stored;
};

_Unwind_Reason_Code take_unwind_frame(_Unwind_Context* context, void* arg)
{
    unwind_walk& walk = *static_cast<unwind_walk*>(arg);
    uintptr_t const ip = _Unwind_GetIP(context);
    if (ip == 0 || walk.stored == walk.max)
        return _URC_END_OF_STACK;
    walk.out[walk.stored++] = reinterpret_cast<void const*>(ip);
    return _URC_NO_REASON;
}

BENCH_NOINLINE size_t walk_unwind_backtrace(void const** out, size_t max)
{
    unwind_walk walk = {out, max, 0};
    _Unwind_Backtrace(take_unwind_frame, &walk);
    BENCH_KEEP_FRAME();
    return walk.stored;
}

BENCH_NOINLINE size_t walk_glibc_backtrace(void const** out, size_t max)
{
    int const n = backtrace(const_cast<void**>(out), static_cast<int>(max));
    BENCH_KEEP_FRAME();
    return static_cast<size_t>(n);
}

using unw_backtrace_fn = int (*)(void**, int);
unw_backtrace_fn unw_backtrace_entry = nullptr;

BENCH_NOINLINE size_t walk_libunwind(void const** out, size_t max)
{
    int const n = unw_backtrace_entry(const_cast<void**>(out), static_cast<int>(max));
    BENCH_KEEP_FRAME();
    return static_cast<size_t>(n);
}

bool load_libunwind()
{
    void* const library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    unw_backtrace_entry = reinterpret_cast<unw_backtrace_fn>(dlsym(library, "unw_backtrace"));
    return unw_backtrace_entry != nullptr;
}

// --- The recursion ------------------------------------------------------------

enum class shape { same, inner_varies, all_vary };

struct descent {
    benchmark::State* state;
    walker walk;
    shape form;
};

// Five frames of one of two chains, then the walk.
template <int variant, int levels>
BENCH_NOINLINE size_t through_chain(walker walk, void const** frames)
{
    size_t n;
    if constexpr (levels == 0)
        n = walk(frames, frame_capacity);
    else
        n = through_chain<variant, levels - 1>(walk, frames);
    BENCH_KEEP_FRAME();
    return n;
}

// `levels` frames, each of one of two copies of this function as the bits of
// `path` say, then one walk of them alone. A new random path for every
// capture: no frame's return address repeats the previous capture's but by
// chance, and a repeat of a short outer part is all the chance gives.
int volatile descent_variant = 0;

template <int variant>
BENCH_NOINLINE size_t descend_once(int levels, uint64_t path, walker walk, void const** frames, size_t max)
{
    size_t n;
    if (levels <= 1)
        n = walk(frames, max);
    else if ((path >> (levels % 64) & 1) != 0)
        n = descend_once<1>(levels - 1, path, walk, frames, max);
    else
        n = descend_once<0>(levels - 1, path, walk, frames, max);
    descent_variant = variant; // so that the two copies are not folded into one
    return n;
}

uint64_t next_path(uint64_t& state)
{
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state ^ (state >> 29);
}

BENCH_NOINLINE size_t capture_in_loop(descent& d, int levels)
{
    void const* frames[frame_capacity];
    size_t n = 0;
    size_t round = 0;
    uint64_t path_state = 1; // the same paths for every peer
    for (auto _ : *d.state) {
        ++round;
        switch (d.form) {
        case shape::same: n = d.walk(frames, frame_capacity); break;
        case shape::inner_varies:
            n = round % 2 != 0 ? through_chain<0, 4>(d.walk, frames) : through_chain<1, 4>(d.walk, frames);
            break;
        case shape::all_vary:
            n = descend_once<0>(levels, next_path(path_state), d.walk, frames, static_cast<size_t>(levels));
            break;
        }
        benchmark::DoNotOptimize(frames);
    }
    return n;
}

// `levels` frames of this function, with the measuring loop on top.
BENCH_NOINLINE size_t descend(int levels, descent& d)
{
    size_t const n = d.form == shape::all_vary ? capture_in_loop(d, levels)
        : levels <= 1                           ? capture_in_loop(d, levels)
                                                : descend(levels - 1, d);
    BENCH_KEEP_FRAME();
    return n;
}

void bench_capture(benchmark::State& state, walker walk, shape form)
{
    frame_walk_end = __builtin_frame_address(0);
    descent d = {&state, walk, form};
    size_t const frames = descend(static_cast<int>(state.range(0)), d);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["time/frame"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- The ratio table ----------------------------------------------------------

struct peer {
    char const* name;
    walker walk;
};

struct figure {
    double cpu_ns = 0;
    double frames = 0;
    bool median = false;
};

// (peer, depth) -> the median of the repetitions, or the single run. With the
// repetitions interleaved, every peer's median spans the same stretch of the
// machine's other load.
std::map<std::pair<std::string, std::string>, figure> figures;

double to_ns(double time, benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kNanosecond: return time;
    case benchmark::kMicrosecond: return time * 1e3;
    case benchmark::kMillisecond: return time * 1e6;
    case benchmark::kSecond: return time * 1e9;
    }
    return time;
}

// The framework hands results out only through a reporter: this one prints as
// usual and keeps the figures for the table.
class table_reporter : public benchmark::ConsoleReporter {
public:
    explicit table_reporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median))
                continue;
            figure& f = figures[{run.run_name.function_name, run.run_name.args}];
            if (f.median && !median)
                continue;
            f.cpu_ns = to_ns(run.GetAdjustedCPUTime(), run.time_unit);
            auto const frames = run.counters.find("frames");
            f.frames = frames == run.counters.end() ? 0 : frames->second.value;
            f.median = median;
        }
    }
};

// Each peer's time per frame against the first peer's, for the benchmarks
// named `prefix`/<peer>. `overhead`, when given, is a peer whose time is
// taken off every other's first: the varying shape's fresh descent.
void print_ratio_table(char const* title, std::string const& prefix, std::vector<peer> const& peers,
                       std::vector<int> const& depths, char const* overhead = nullptr)
{
    printf("\n%s: each peer's time per frame as a ratio to %s's (CPU time%s; frames in brackets)\n", title,
           peers[0].name, figures.empty() || !figures.begin()->second.median ? "" : ", median of the repetitions");
    printf("%6s", "depth");
    for (peer const& p : peers)
        printf("  %22s", p.name);
    printf("\n");
    for (int depth : depths) {
        std::string const args = std::to_string(depth);
        double const extra = overhead == nullptr ? 0 : figures[{prefix + "/" + overhead, args}].cpu_ns;
        auto per_frame = [&](figure const& f) { return (f.cpu_ns - extra) / f.frames; };
        figure const base = figures[{prefix + "/" + peers[0].name, args}];
        printf("%6d", depth);
        for (peer const& p : peers) {
            figure const f = figures[{prefix + "/" + p.name, args}];
            char cell[64];
            if (f.frames == 0 || base.frames == 0)
                snprintf(cell, sizeof cell, "-");
            else if (&p == &peers[0])
                snprintf(cell, sizeof cell, "%.2f ns/frame [%.0f]", per_frame(f), f.frames);
            else
                snprintf(cell, sizeof cell, "%.3fx [%.0f]", per_frame(f) / per_frame(base), f.frames);
            printf("  %22s", cell);
        }
        printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<peer> peers = {
        {"collect", walk_collect},
        {"frame_pointers", walk_frame_pointers},
        {"_Unwind_Backtrace", walk_unwind_backtrace},
        {"glibc_backtrace", walk_glibc_backtrace},
    };
    if (load_libunwind())
        peers.push_back({"unw_backtrace", walk_libunwind});
    else
        fprintf(stderr, "libunwind.so.8 not loaded (%s): unw_backtrace is left out\n", dlerror());
    std::vector<peer> memo_peers = {{"collect", walk_collect}, {"frame_pointers", walk_frame_pointers}};
    if (load_collect_without_memo())
        memo_peers.insert(memo_peers.begin() + 1, {"collect_without_memo", walk_collect_without_memo});
    else
        fprintf(stderr, "%s not loaded (%s): collect_without_memo is left out\n", WITHOUT_MEMO_LIBRARY, dlerror());

    // backtrace() loads its unwinder on the first call; keep that out of the figures.
    void* warm[4];
    backtrace(warm, 4);

    std::vector<int> const depths = {10, 50, 200};
    auto add = [&](char const* prefix, peer const& p, shape form) {
        auto* b = benchmark::RegisterBenchmark((std::string(prefix) + "/" + p.name).c_str(), bench_capture, p.walk,
                                               form);
        for (int depth : depths)
            b->Arg(depth);
    };
    for (peer const& p : peers)
        add("same", p, shape::same);
    if (memo_peers.size() == 3)
        add("same", memo_peers[1], shape::same);
    for (peer const& p : memo_peers)
        add("inner_varies", p, shape::inner_varies);
    for (peer const& p : memo_peers)
        add("all_vary", p, shape::all_vary);
    add("all_vary", {"descent_alone", walk_nothing}, shape::all_vary);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only on a terminal, as the framework's own reporter does.
    table_reporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::vector<peer> same_peers = peers;
    if (memo_peers.size() == 3)
        same_peers.insert(same_peers.begin() + 1, memo_peers[1]);
    print_ratio_table("The same stack again", "same", same_peers, depths);
    print_ratio_table("The inner five frames changing", "inner_varies", memo_peers, depths);
    print_ratio_table("Every frame changing (a fresh descent's cost taken off)", "all_vary", memo_peers, depths,
                      "descent_alone");
    return 0;
}
