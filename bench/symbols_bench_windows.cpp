// Symbolising a 50-frame trace on Windows: the symbolising DLL's describe,
// first time and warm, against SymFromAddr + SymGetLineFromAddr64 called
// directly per frame, in the same run. Prints each case's median time per
// trace and the ratios. C headers and Win32 only, as every Windows module
// of this project.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "symbols/windows/dbghelp.h"
#include "zelnor/callsnap/describe.h"

namespace {

enum { depth = 50, rounds = 40 };

void const* frames[depth];

// Fifty distinct functions, each recording its own return address.
template <int N>
__declspec(noinline) void level()
{
    level<N - 1>();
    frames[N - 1] = _ReturnAddress();
}

template <>
__declspec(noinline) void level<0>()
{
}

double now_us()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

int by_value(void const* a, void const* b)
{
    double const x = *static_cast<double const*>(a);
    double const y = *static_cast<double const*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

double median(double* samples, size_t n)
{
    qsort(samples, n, sizeof *samples, by_value);
    return samples[n / 2];
}

HANDLE direct_process;

// The peer: what a program does by hand, per frame.
void direct_trace(uintptr_t offset)
{
    for (void const* frame : frames) {
        DWORD64 const pc = reinterpret_cast<DWORD64>(frame) + offset - 1;
        union {
            SYMBOL_INFO info;
            char bytes[sizeof(SYMBOL_INFO) + 1024];
        } symbol;
        memset(&symbol.info, 0, sizeof symbol.info);
        symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol.info.MaxNameLen = 1024;
        DWORD64 displacement = 0;
        SymFromAddr(direct_process, pc, &displacement, &symbol.info);
        IMAGEHLP_LINE64 line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD line_displacement = 0;
        SymGetLineFromAddr64(direct_process, pc, &line_displacement, &line);
    }
}

void described_trace(uintptr_t offset)
{
    for (void const* frame : frames) {
        char text[1024];
        zelnor_callsnap_describe(static_cast<char const*>(frame) + offset, text, sizeof text);
    }
}

} // namespace

int main()
{
    level<depth>();
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &direct_process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    if (!SymInitialize(direct_process, nullptr, TRUE)) {
        printf("SymInitialize failed\n");
        return 1;
    }
    // Both sides read the PDB before anything is timed.
    direct_trace(0);
    char text[1024];
    zelnor_callsnap_describe(frames[0], text, sizeof text);
    printf("one frame: %s", text);

    // First time: round r asks about every frame's address plus r, which no
    // earlier round asked about, so nothing is answered from the cache.
    static double direct[rounds], first[rounds], warm[rounds];
    for (int r = 0; r < rounds; ++r) {
        double const t0 = now_us();
        direct_trace(static_cast<uintptr_t>(r));
        double const t1 = now_us();
        described_trace(static_cast<uintptr_t>(r) + 1);
        double const t2 = now_us();
        direct[r] = t1 - t0;
        first[r] = t2 - t1;
    }
    for (int r = 0; r < rounds; ++r) {
        double const t0 = now_us();
        described_trace(1);
        warm[r] = now_us() - t0;
    }
    double const d = median(direct, rounds);
    double const f = median(first, rounds);
    double const w = median(warm, rounds);
    printf("%-48s %12s %10s\n", "symbolising a 50-frame trace (median of 40)", "us/trace", "vs direct");
    printf("%-48s %12.1f %10s\n", "SymFromAddr + SymGetLineFromAddr64 per frame", d, "1.00");
    printf("%-48s %12.1f %9.2fx\n", "zelnor_callsnap_describe, first time", f, f / d);
    printf("%-48s %12.1f %9.3fx (%.0fx cheaper)\n", "zelnor_callsnap_describe, warm", w, w / d, d / w);
    return 0;
}
