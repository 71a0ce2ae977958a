// What it costs to turn a trace of 50 frames into text with functions, files
// and lines, per frame: the symbolising library the first time in a process
// and warm, against glibc's backtrace_symbols (names of exported functions
// only) and against one addr2line call per trace, as a user would run it;
// and the readable format (the front end's default) warm, against the
// plain text.
// The library is loaded with dlopen so that each first-time run starts from
// a fresh load.
#include <dlfcn.h>
#include <execinfo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelnor/callsnap/format.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"

namespace {

#define BENCH_NOINLINE __attribute__((noinline))
// An empty asm statement after the recursive call means that call is no longer the last action, so
// it cannot become a jump that reuses the caller's frame.
#define BENCH_KEEP_FRAME() __asm__ __volatile__("" ::: "memory")

namespace cs = zelnor::callsnap;

constexpr size_t trace_frames = 50;

using trace_text_fn = std::string (*)(cs::frame const*, size_t);
using format_trace_fn = size_t (*)(void const* const*, size_t, size_t, zelnor_callsnap_format const*, char*, size_t);

// dlsym matches on the mangled name alone and checks no types, so this string and trace_text_fn
// must change together. The last letter encodes size_t: m for unsigned long where it has 8 bytes,
// j for unsigned int otherwise.
char const* const trace_text_symbol = sizeof(size_t) == 8
    ? "_ZN6zelnor8callsnap6detail9to_stringB5cxx11EPKNS0_5frameEm"
    : "_ZN6zelnor8callsnap6detail9to_stringB5cxx11EPKNS0_5frameEj";

// --- The trace: 50 frames, all in this program ----------------------------------

BENCH_NOINLINE size_t descend(int levels, void const** out)
{
    size_t const n = levels <= 1 ? cs::detail::this_thread_frames::collect(out, trace_frames, 1)
                                 : descend(levels - 1, out);
    BENCH_KEEP_FRAME();
    return n;
}

// The same 50 return addresses in two forms, in the same order. make_trace fills both once, before
// any benchmark runs, and the benchmarks only read them.
std::vector<cs::frame> trace;
std::vector<void*> addresses;

bool make_trace()
{
    void const* out[trace_frames];
    // With 55 levels for 50 slots the recursion alone can fill the trace, so it need not reach the
    // frames of main or the C library. A shorter capture fails here, before either vector is
    // touched.
    if (descend(static_cast<int>(trace_frames) + 5, out) != trace_frames)
        return false;
    for (void const* address : out) {
        trace.emplace_back(address);
        addresses.push_back(const_cast<void*>(address));
    }
    return true;
}

void count_frames(benchmark::State& state)
{
    // The framework multiplies the 50 by the iterations, divides by the time and inverts the
    // result, which leaves seconds per frame: 1000 iterations in 5 ms give 0.005 / 50000 = 1e-7 s,
    // or 100 ns.
    state.counters["time/frame"] = benchmark::Counter(static_cast<double>(trace_frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// --- The peers -----------------------------------------------------------------

trace_text_fn load_trace_text(void*& handle)
{
    // The handle goes back to the caller, who must keep it open for as long as the returned
    // function is in use and then pass it to dlclose.
    handle = dlopen(SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle == nullptr ? nullptr : reinterpret_cast<trace_text_fn>(dlsym(handle, trace_text_symbol));
}

void symbolise_first(benchmark::State& state)
{
    for (auto _ : state) {
        // Loading and unloading stay outside the clock, so the figure is the first call's work
        // alone.
        state.PauseTiming();
        void* handle = nullptr;
        trace_text_fn const text = load_trace_text(handle);
        state.ResumeTiming();
        if (text == nullptr) {
            state.SkipWithError("the symbolising library did not load");
            break;
        }
        benchmark::DoNotOptimize(text(trace.data(), trace.size()));
        state.PauseTiming();
        // Dropping the handle lets the next iteration load the library anew. The string returned
        // by the call is already destroyed here, at the end of its own statement.
        dlclose(handle);
        state.ResumeTiming();
    }
    count_frames(state);
}

void symbolise_warm(benchmark::State& state)
{
    void* handle = nullptr;
    trace_text_fn const text = load_trace_text(handle);
    if (text == nullptr) {
        state.SkipWithError("the symbolising library did not load");
        return;
    }
    // One unmeasured call takes the one-time work out of the loop below.
    text(trace.data(), trace.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(text(trace.data(), trace.size()));
    count_frames(state);
    // A handle left open would keep the library loaded, and symbolise_first, registered after the
    // warm benchmarks, would no longer start from a fresh load.
    dlclose(handle);
}

// As the front end's to_string(stacktrace) does it: the defaults, into a
// string of its own each time.
void format_warm(benchmark::State& state)
{
    void* const handle = dlopen(SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto const format = handle == nullptr
        ? nullptr
        : reinterpret_cast<format_trace_fn>(dlsym(handle, "zelnor_callsnap_format_trace"));
    if (format == nullptr) {
        state.SkipWithError("the symbolising library did not load");
        return;
    }
    zelnor_callsnap_format const defaults = ZELNOR_CALLSNAP_FORMAT_DEFAULT;
    void const* const* const frames = const_cast<void const* const*>(addresses.data());
    auto const text = [&] {
        // Room for 96 bytes a frame and 64 over: 50 * 96 + 64 = 4864 bytes. The count that format
        // returns becomes the string's length, so it has to stay within that size. Allocating and
        // zeroing the buffer is part of the measured time.
        std::string out(trace.size() * 96 + 64, '\0');
        out.resize(format(frames, trace.size(), 0, &defaults, &out[0], out.size()));
        return out;
    };
    text();
    for (auto _ : state)
        benchmark::DoNotOptimize(text());
    count_frames(state);
    dlclose(handle);
}

// A frame's three fields warm, through the members themselves (a member
// function takes its object as its first argument).
using text_field_fn = std::string (*)(cs::frame const*);
using line_field_fn = size_t (*)(cs::frame const*);

void fields_warm(benchmark::State& state)
{
    void* const handle = dlopen(SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto const name = handle == nullptr
        ? nullptr
        : reinterpret_cast<text_field_fn>(dlsym(handle, "_ZNK6zelnor8callsnap5frame4nameB5cxx11Ev"));
    auto const file = handle == nullptr
        ? nullptr
        : reinterpret_cast<text_field_fn>(dlsym(handle, "_ZNK6zelnor8callsnap5frame11source_fileB5cxx11Ev"));
    auto const line = handle == nullptr
        ? nullptr
        : reinterpret_cast<line_field_fn>(dlsym(handle, "_ZNK6zelnor8callsnap5frame11source_lineEv"));
    // All three members must resolve before any is called, since the loop uses them together for
    // each frame.
    if (name == nullptr || file == nullptr || line == nullptr) {
        state.SkipWithError("the symbolising library did not load");
        return;
    }
    auto const fields = [&] {
        // Adding up the sizes and line numbers gives every call a result that is used.
        size_t sum = 0;
        for (cs::frame const& f : trace)
            sum += name(&f).size() + file(&f).size() + line(&f);
        return sum;
    };
    fields();
    for (auto _ : state)
        benchmark::DoNotOptimize(fields());
    // This counts frames, not fields, so the figure covers three calls; main divides it by 3.
    count_frames(state);
    dlclose(handle);
}

void glibc_backtrace_symbols(benchmark::State& state)
{
    for (auto _ : state) {
        char** const names = backtrace_symbols(addresses.data(), static_cast<int>(addresses.size()));
        benchmark::DoNotOptimize(names);
        // backtrace_symbols returns one malloc'd block that holds both the array and its strings,
        // so a single free releases everything.
        free(names);
    }
    count_frames(state);
}

// addr2line -f -C -i -e <this program> <offsets...>, reading all it writes.
std::string addr2line_command()
{
    char program[4096];
    // readlink writes no terminating null, so the length n is what bounds the path below.
    ssize_t const n = readlink("/proc/self/exe", program, sizeof program - 1);
    Dl_info info{};
    if (n <= 0 || dladdr(addresses[0], &info) == 0)
        return std::string();
    std::string command = "addr2line -f -C -i -e '" + std::string(program, static_cast<size_t>(n)) + "'";
    for (void* address : addresses) {
        char offset[32];
        // A return address points past its call and may already belong to the next line, so one
        // byte is taken off to land inside the call. Subtracting the load base gives the file's
        // own numbering: base 0x1000 and address 0x1250 become 0x24f.
        snprintf(offset, sizeof offset, " 0x%jx",
                 static_cast<uintmax_t>(static_cast<char*>(address) - 1 - static_cast<char*>(info.dli_fbase)));
        command += offset;
    }
    return command;
}

void addr2line_per_trace(benchmark::State& state)
{
    // Built once before the loop, so only starting, running and reading the process is timed.
    std::string const command = addr2line_command();
    for (auto _ : state) {
        FILE* const pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("popen failed");
            break;
        }
        char buffer[4096];
        size_t lines = 0;
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            ++lines;
        // With -f each address yields at least a function line and a file line, and -i can add
        // more pairs, so 50 frames need 100 lines or more. An empty command prints nothing and is
        // caught here too.
        if (pclose(pipe) != 0 || lines < 2 * trace_frames) {
            state.SkipWithError("addr2line failed");
            break;
        }
    }
    count_frames(state);
}

// --- The ratio table ----------------------------------------------------------

std::map<std::string, double> ns_per_frame;

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            // The counter arrives already worked out in seconds per frame; failed runs are passed
            // over and leave no entry in the map.
            auto const per_frame = run.counters.find("time/frame");
            if (!run.error_occurred && per_frame != run.counters.end())
                ns_per_frame[run.run_name.function_name] = per_frame->second.value * 1e9;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!make_trace()) {
        fprintf(stderr, "could not capture a trace of %zu frames\n", trace_frames);
        return 1;
    }
    // Each name serves as the registered benchmark name, the key in ns_per_frame and the row
    // label. The lookups by literal name below depend on the same spelling.
    struct peer {
        char const* name;
        void (*run)(benchmark::State&);
    } const peers[] = {
        {"symbolise_warm", symbolise_warm},
        {"format_warm", format_warm},
        {"fields_warm", fields_warm},
        {"symbolise_first", symbolise_first},
        {"backtrace_symbols", glibc_backtrace_symbols},
        {"addr2line_per_trace", addr2line_per_trace},
    };
    for (peer const& p : peers)
        // Wall time: addr2line's work is done in another process.
        benchmark::RegisterBenchmark(p.name, p.run)->Unit(benchmark::kMicrosecond)->UseRealTime();

    // Initialize removes the flags it knows from argv, so whatever remains is reported as an
    // error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Looking up a missing key inserts 0, so a benchmark that was filtered out or failed reads as
    // 0. The checks below take that as not measured and print a dash or leave the line out.
    double const warm = ns_per_frame["symbolise_warm"];
    printf("\nWall time per frame for a trace of %zu frames, and each peer's ratio to warm symbolisation\n",
           trace_frames);
    for (peer const& p : peers) {
        double const ns = ns_per_frame[p.name];
        if (ns == 0 || warm == 0)
            printf("%22s  -\n", p.name);
        else
            printf("%22s  %12.1f ns/frame  %10.1fx\n", p.name, ns, ns / warm);
    }
    if (warm > 0 && ns_per_frame["addr2line_per_trace"] > 0)
        printf("Warm symbolisation is %.0fx cheaper than one addr2line call per trace (goal: at least 100x).\n",
               ns_per_frame["addr2line_per_trace"] / warm);
    if (ns_per_frame["fields_warm"] > 0)
        printf("A frame's fields warm: %.0f ns each (goal: at most 100 ns).\n", ns_per_frame["fields_warm"] / 3);
    if (warm > 0 && ns_per_frame["format_warm"] > 0)
        printf("The readable format costs %.2fx the plain text warm (goal: at most 1.5x).\n",
               ns_per_frame["format_warm"] / warm);
    return 0;
}
