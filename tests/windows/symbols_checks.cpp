// The Windows symbolising DLL's C interface, through DbgHelp: exact lines of
// named, static and lambda functions, chains of inlined calls, DLLs loaded
// late and unloaded, a module without a PDB, addresses that nothing holds,
// truncation, and eight threads at once.
//
// SYMBOLS_PROBE_DLL and NOPDB_PROBE_DLL name the DLLs loaded at run time.
#include <string.h>

#include "check.h"
#include "support.h"
#include "zelnor/callsnap/describe.h"

namespace {

using return_address_fn = void const* (*)();
using probe_fn = void const* (*)(return_address_fn);

TEST_NOINLINE void const* return_address()
{
    return RETURN_ADDRESS();
}

// Each fixture returns the return address of its call to return_address and
// stores that call's line.
int named_line;
TEST_NOINLINE void const* named_function()
{
    named_line = __LINE__ + 1;
    void const* volatile address = return_address();
    return address;
}

int static_line;
TEST_NOINLINE static void const* static_function()
{
    static_line = __LINE__ + 1;
    void const* volatile address = return_address();
    return address;
}

int lambda_line;
// Through a pointer the compiler cannot see through, so the lambda is not
// inlined into main.
void const* (*volatile lambda_function)() = [] {
    lambda_line = __LINE__ + 1;
    void const* volatile address = return_address();
    return static_cast<void const*>(address);
};

int inner_line, middle_line, outer_line;
__forceinline void const* inlined_inner()
{
    inner_line = __LINE__ + 1;
    void const* volatile address = return_address();
    return address;
}

__forceinline void const* inlined_middle()
{
    middle_line = __LINE__ + 1;
    return inlined_inner();
}

TEST_NOINLINE void const* inlining_outer()
{
    outer_line = __LINE__ + 1;
    return inlined_middle();
}

bool ends_with(char const* text, char const* end)
{
    size_t const n = strlen(text);
    size_t const m = strlen(end);
    return n >= m && _stricmp(text + n - m, end) == 0;
}

bool contains(char const* text, char const* part)
{
    return strstr(text, part) != nullptr;
}

struct frame_places {
    size_t count;
    zelnor_callsnap_place places[8];
    char text[4096];
};

// The places of the frame at `address`, with their strings.
frame_places places_of(void const* address)
{
    frame_places p;
    memset(&p, 0, sizeof p);
    size_t needed = 0;
    p.count = zelnor_callsnap_places(address, p.places, 8, p.text, sizeof p.text, &needed);
    CHECK(needed <= sizeof p.text);
    return p;
}

void print_described(void const* address)
{
    char text[2048];
    zelnor_callsnap_describe(address, text, sizeof text);
    out_text(text);
}

// The innermost function at the frame: its name contains `function`, in this
// file at `*line` (which the call of `fixture` sets).
void check_single(char const* group, void const* (*fixture)(), char const* function, int const* line)
{
    check_group(group);
    void const* const address = fixture();
    frame_places const p = places_of(address);
    if (!CHECK(p.count >= 1) || !CHECK(p.places[0].function != nullptr)) {
        print_described(address);
        return;
    }
    if (!CHECK(contains(p.places[0].function, function)) || !CHECK(p.places[0].line == static_cast<size_t>(*line))
        || !CHECK(ends_with(p.places[0].file, "symbols_checks.cpp")))
        print_described(address);
    CHECK(ends_with(p.places[0].module, ".exe"));
}

void check_inlined()
{
    check_group("inlined chain");
    void const* const address = inlining_outer();
    frame_places const p = places_of(address);
    struct {
        char const* function;
        int line;
    } const expected[] = {{"inlined_inner", inner_line}, {"inlined_middle", middle_line},
                          {"inlining_outer", outer_line}};
    if (!CHECK(p.count == 3)) {
        print_described(address);
        return;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!CHECK(contains(p.places[i].function, expected[i].function))
            || !CHECK(p.places[i].line == static_cast<size_t>(expected[i].line)))
            print_described(address);
    }
    // The text: the innermost call first, then one line per function it
    // was inlined into.
    char text[2048];
    size_t const length = zelnor_callsnap_describe(address, text, sizeof text);
    CHECK(length == strlen(text));
    char const* const second = strchr(text, '\n');
    CHECK(second != nullptr && strncmp(second + 1, "    inlined into ", 17) == 0
          && contains(second, "inlined_middle"));
    CHECK(contains(text, "inlined_inner") && contains(text, "(symbols_checks"));
    out_text(text);
}

// Every size from 0 to past the end: never a byte past the size, a NUL at
// the cut, and always the whole length.
void check_truncation()
{
    check_group("truncation");
    void const* const address = inlining_outer();
    char whole[2048];
    size_t const length = zelnor_callsnap_describe(address, whole, sizeof whole);
    CHECK(length > 0 && length == strlen(whole) && whole[length - 1] == '\n');
    CHECK(zelnor_callsnap_describe(address, nullptr, 0) == length);
    for (size_t size = 1; size <= length + 2; ++size) {
        char text[2048];
        memset(text, '#', sizeof text);
        size_t const reported = zelnor_callsnap_describe(address, text, size);
        size_t const kept = size - 1 < length ? size - 1 : length;
        if (!CHECK(reported == length) || !CHECK(text[kept] == '\0') || !CHECK(strncmp(text, whole, kept) == 0)
            || !CHECK(text[size] == '#'))
            return;
    }
    // The places' two sizes, asked with nothing to fill.
    size_t needed = 0;
    CHECK(zelnor_callsnap_places(address, nullptr, 0, nullptr, 0, &needed) == 3);
    zelnor_callsnap_place places[3];
    char small[8];
    CHECK(zelnor_callsnap_places(address, places, 3, small, sizeof small, &needed) == 3);
    CHECK(needed > sizeof small && places[0].function == nullptr && places[2].module == nullptr);
    CHECK(places[0].line == static_cast<size_t>(inner_line));
}

void check_nothing_known()
{
    check_group("nothing known");
    void* const page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    struct {
        void const* address;
    } const cases[] = {{nullptr}, {static_cast<char*>(page) + 16}};
    for (auto const& c : cases) {
        char text[64] = "unchanged";
        CHECK(zelnor_callsnap_describe(c.address, text, sizeof text) == 0 && text[0] == '\0');
        size_t needed = 1;
        zelnor_callsnap_place place;
        CHECK(zelnor_callsnap_places(c.address, &place, 1, text, sizeof text, &needed) == 0 && needed == 0);
    }
    VirtualFree(page, 0, MEM_RELEASE);
}

void const* late_address;

void check_late_dll()
{
    check_group("DLL loaded late");
    // The state exists before the load.
    CHECK(zelnor_callsnap_describe(named_function(), nullptr, 0) > 0);
    HMODULE const probe = LoadLibraryA(SYMBOLS_PROBE_DLL);
    if (!CHECK(probe != nullptr))
        return;
    auto const call = reinterpret_cast<probe_fn>(reinterpret_cast<void*>(GetProcAddress(probe, "probe_call")));
    int const* const line = reinterpret_cast<int const*>(GetProcAddress(probe, "probe_line"));
    late_address = call(return_address);
    frame_places const p = places_of(late_address);
    if (CHECK(p.count == 1) && CHECK(p.places[0].function != nullptr)) {
        CHECK(contains(p.places[0].function, "probe_call"));
        CHECK(ends_with(p.places[0].file, "symbols_probe.cpp"));
        CHECK(p.places[0].line == static_cast<size_t>(*line));
        CHECK(ends_with(p.places[0].module, SYMBOLS_PROBE_DLL));
    }
    print_described(late_address);

    check_group("DLL unloaded");
    CHECK(FreeLibrary(probe));
    CHECK(GetModuleHandleA(SYMBOLS_PROBE_DLL) == nullptr);
    char text[64] = "unchanged";
    CHECK(zelnor_callsnap_describe(late_address, text, sizeof text) == 0 && text[0] == '\0');
}

void check_without_pdb()
{
    check_group("module without PDB");
    HMODULE const probe = LoadLibraryA(NOPDB_PROBE_DLL);
    if (!CHECK(probe != nullptr))
        return;
    auto const call = reinterpret_cast<probe_fn>(reinterpret_cast<void*>(GetProcAddress(probe, "probe_call")));
    void const* const address = call(return_address);
    frame_places const p = places_of(address);
    if (CHECK(p.count == 1) && CHECK(p.places[0].function != nullptr)) {
        CHECK(contains(p.places[0].function, "probe_call"));
        CHECK(p.places[0].file[0] == '\0' && p.places[0].line == 0);
        CHECK(ends_with(p.places[0].module, NOPDB_PROBE_DLL));
    }
    print_described(address);
    FreeLibrary(probe);
}

// Eight threads describe the same frames at once, over and over, each from
// a cold cache at first; every answer must equal the one given alone.
struct threads_case {
    void const* addresses[4];
    char expected[4][1024];
    LONG mismatches;
    HANDLE start;
};

DWORD WINAPI describe_many(void* arg)
{
    auto& c = *static_cast<threads_case*>(arg);
    WaitForSingleObject(c.start, INFINITE);
    for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < 4; ++i) {
            char text[1024];
            zelnor_callsnap_describe(c.addresses[i], text, sizeof text);
            if (strcmp(text, c.expected[i]) != 0)
                InterlockedIncrement(&c.mismatches);
        }
    }
    return 0;
}

void check_threads()
{
    check_group("eight threads");
    static threads_case c;
    void const* const addresses[4] = {named_function(), static_function(), lambda_function(), inlining_outer()};
    for (size_t i = 0; i < 4; ++i) {
        c.addresses[i] = addresses[i];
        CHECK(zelnor_callsnap_describe(addresses[i], c.expected[i], sizeof c.expected[i]) > 0);
    }
    c.mismatches = 0;
    c.start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A load and an unload make every thread's first answers cold ones.
    FreeLibrary(LoadLibraryA(SYMBOLS_PROBE_DLL));
    HANDLE threads[8];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, describe_many, &c, 0, nullptr);
    SetEvent(c.start);
    CHECK(WaitForMultipleObjects(8, threads, TRUE, 60000) == WAIT_OBJECT_0);
    for (HANDLE t : threads)
        CloseHandle(t);
    CHECK(c.mismatches == 0);
}

} // namespace

int main()
{
    check_single("named function", named_function, "named_function", &named_line);
    check_single("static function", static_function, "static_function", &static_line);
    // The lambda's own call operator, called through its static invoker,
    // which release builds inline it into.
    check_single("lambda", lambda_function, "operator()", &lambda_line);
    check_inlined();
    check_truncation();
    check_nothing_known();
    check_late_dll();
    check_without_pdb();
    check_threads();
    return check_finish();
}
