// What the first trace of a fresh process costs to name: 50 frames in one
// module, each in a function of its own (a spread over the module's symbol
// table), named by the symbolising library's first call in a new process
// (the library loaded already, nothing of the module's debug information
// read yet). Three modules: this program, libc (with its separate debug
// file, Debian's libc6-dbg) and libstdc++'s debug build (Debian's
// libstdc++6-12-dbg, loaded through LD_LIBRARY_PATH). Each run is a process
// of its own; the table takes the median, beside one addr2line call on the
// same 50 addresses, also a fresh process. Each case runs three ways: without
// the on-disk index (CALLSNAP_INDEX_DIR=off); with an empty index directory,
// so the process also indexes the units it reads; and with the index a
// previous process left, the ratio beside it against the first way.
// Usage: first_trace_bench [RUNS]; first_trace_bench --child CASE (one run).
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zelnor/callsnap/frame.h"

namespace {

namespace cs = zelnor::callsnap;

constexpr size_t trace_frames = 50;
char const debug_libstdcxx_dir[] = "/usr/lib/x86_64-linux-gnu/debug";

using trace_text_fn = std::string (*)(cs::frame const*, size_t);
char const* const trace_text_symbol = sizeof(size_t) == 8
    ? "_ZN6zelnor8callsnap6detail9to_stringB5cxx11EPKNS0_5frameEm"
    : "_ZN6zelnor8callsnap6detail9to_stringB5cxx11EPKNS0_5frameEj";

struct bench_case {
    char const* name;
    char const* module;  // how the loader names it ("" for the program)
    char const* package; // what to install when its debug information is missing
    double goal_ms;      // without the index
    double seen_goal_ms; // from an index earlier processes filled
};

bench_case const cases[] = {
    {"own", "", nullptr, 2, 2},
    {"libc", "libc.so.6", "libc6-dbg", 40, 5},
    {"libstdc++ debug build", "libstdc++.so.6", "libstdc++6-12-dbg", 5, 5},
};

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct module_found {
    char const* wanted;
    std::string path;
    uintptr_t bias = 0;
};

int find_module(dl_phdr_info* info, size_t, void* data)
{
    auto& found = *static_cast<module_found*>(data);
    char const* const name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    char const* const base = strrchr(name, '/') != nullptr ? strrchr(name, '/') + 1 : name;
    if (found.wanted[0] == '\0' ? name[0] != '\0' : strcmp(base, found.wanted) != 0)
        return 0;
    if (name[0] == '\0') {
        char program[4096];
        ssize_t const n = readlink("/proc/self/exe", program, sizeof program - 1);
        found.path.assign(program, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        found.path = name;
    }
    found.bias = info->dlpi_addr;
    return 1;
}

// The middle of 50 functions spread evenly over the module's symbol table
// (.symtab, else .dynsym), in its own numbering.
std::vector<uintptr_t> spread_functions(std::string const& path)
{
    std::vector<std::pair<uintptr_t, uintptr_t>> functions; // start, size
    elf_version(EV_CURRENT);
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Elf* const elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    for (Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (Elf_Scn* section = nullptr; elf != nullptr && functions.empty()
             && (section = elf_nextscn(elf, section)) != nullptr;) {
            GElf_Shdr header;
            if (gelf_getshdr(section, &header) == nullptr || header.sh_type != wanted || header.sh_entsize == 0)
                continue;
            Elf_Data* const data = elf_getdata(section, nullptr);
            for (size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; ++i) {
                GElf_Sym symbol;
                if (gelf_getsym(data, static_cast<int>(i), &symbol) != nullptr
                    && GELF_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_shndx != SHN_UNDEF
                    && symbol.st_size >= 8)
                    functions.emplace_back(symbol.st_value, symbol.st_size);
            }
        }
    }
    if (elf != nullptr)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    std::sort(functions.begin(), functions.end());
    functions.erase(std::unique(functions.begin(), functions.end(),
                                [](auto const& a, auto const& b) { return a.first == b.first; }),
                    functions.end());
    std::vector<uintptr_t> out;
    for (size_t i = 0; i < trace_frames && functions.size() >= trace_frames; ++i) {
        auto const& f = functions[i * functions.size() / trace_frames];
        out.push_back(f.first + f.second / 2);
    }
    return out;
}

// The program's own frames: a real trace through 50 functions of its own
// (one instantiation per level), in the program's numbering.
std::vector<uintptr_t> own_offsets;

template <int level>
__attribute__((noinline)) void descend(uintptr_t bias)
{
    if constexpr (level == 0) {
        void* frames[trace_frames + 1];
        int const n = backtrace(frames, static_cast<int>(trace_frames + 1));
        for (int i = 1; i < n; ++i) // not this frame's own call of backtrace
            own_offsets.push_back(reinterpret_cast<uintptr_t>(frames[i]) - bias);
    } else {
        descend<level - 1>(bias);
    }
    __asm__ __volatile__("" ::: "memory"); // a frame of its own, no tail call
}

std::vector<uintptr_t> own_trace(uintptr_t bias)
{
    descend<trace_frames + 4>(bias);
    return own_offsets;
}

// One run: prints "<ms> <frames with a file> <module path>" and the 50 offsets.
int child(char const* name)
{
    bench_case const* chosen = nullptr;
    for (bench_case const& c : cases)
        chosen = strcmp(c.name, name) == 0 ? &c : chosen;
    if (chosen == nullptr)
        return 2;
    module_found module{chosen->module, std::string(), 0};
    dl_iterate_phdr(find_module, &module);
    std::vector<uintptr_t> const offsets = module.path.empty() ? std::vector<uintptr_t>()
        : chosen->module[0] == '\0'                             ? own_trace(module.bias)
                                                                : spread_functions(module.path);
    if (offsets.size() != trace_frames) {
        printf("none\n");
        return 0;
    }
    std::vector<cs::frame> trace;
    for (uintptr_t offset : offsets)
        trace.emplace_back(reinterpret_cast<void const*>(module.bias + offset));

    void* const handle = dlopen(SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto const text = handle == nullptr ? nullptr : reinterpret_cast<trace_text_fn>(dlsym(handle, trace_text_symbol));
    if (text == nullptr)
        return 3;
    double const start = now_ms();
    std::string const out = text(trace.data(), trace.size());
    double const ms = now_ms() - start;
    size_t with_file = 0; // frame lines (not "inlined into" lines) with a file
    for (size_t at = 0; at < out.size();) {
        size_t const end = std::min(out.find('\n', at), out.size());
        with_file += out[at] == '#' && out.substr(at, end - at).find(" at ") != std::string::npos;
        at = end + 1;
    }
    printf("%.3f %zu %s\n", ms, with_file, module.path.c_str());
    for (uintptr_t offset : offsets)
        printf(" 0x%jx", static_cast<uintmax_t>(offset));
    printf("\n");
    return 0;
}

struct run_result {
    double ms = -1;
    size_t with_file = 0;
    std::string module;
    std::string offsets;
};

std::string read_all(FILE* pipe)
{
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    return text;
}

// A hash of the files in `directory` (an index directory: no subdirectories).
size_t directory_contents(std::string const& directory)
{
    std::string all;
    if (DIR* const listing = opendir(directory.c_str())) {
        while (dirent const* const entry = readdir(listing)) {
            if (entry->d_name[0] == '.')
                continue;
            if (FILE* const file = fopen((directory + "/" + entry->d_name).c_str(), "rb")) {
                all += entry->d_name;
                all += read_all(file);
                fclose(file);
            }
        }
        closedir(listing);
    }
    return std::hash<std::string>()(all);
}


run_result run_child(char const* self, bench_case const& c, std::string const& index_dir)
{
    std::string command = "CALLSNAP_INDEX_DIR='" + index_dir + "' ";
    if (strcmp(c.module, "libstdc++.so.6") == 0)
        command += std::string("LD_LIBRARY_PATH=") + debug_libstdcxx_dir + " ";
    command += "'" + std::string(self) + "' --child '" + c.name + "'";
    run_result result;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::string const text = read_all(pipe);
    if (pclose(pipe) != 0)
        return result;
    char module[4096];
    if (sscanf(text.c_str(), "%lf %zu %4095s", &result.ms, &result.with_file, module) != 3) {
        result.ms = -1;
        return result;
    }
    result.module = module;
    size_t const newline = text.find('\n');
    result.offsets = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    if (!result.offsets.empty() && result.offsets.back() == '\n')
        result.offsets.pop_back();
    return result;
}

double addr2line_ms(run_result const& r)
{
    std::string const command = "addr2line -f -C -i -e '" + r.module + "'" + r.offsets + " >/dev/null 2>&1";
    double const start = now_ms();
    int const status = system(command.c_str());
    double const ms = now_ms() - start;
    return status == 0 ? ms : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--child") == 0)
        return child(argv[2]);
    int const runs = argc > 1 ? std::max(1, atoi(argv[1])) : 11;
    char self[4096];
    ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    bool const have_addr2line = system("command -v addr2line >/dev/null 2>&1") == 0;

    printf("The first trace of a fresh process: %zu frames in %zu functions of one module, named by the\n"
           "process's first call (median of %d processes), and one addr2line call on the same addresses\n\n",
           trace_frames, trace_frames, runs);
    printf("%-24s %12s %8s %14s %10s\n", "case", "first trace", "goal", "addr2line", "ratio");
    bool all_met = true;
    char scratch[] = "/tmp/callsnap-first-trace-XXXXXX";
    if (mkdtemp(scratch) == nullptr)
        return 1;
    std::string const root = scratch;
    std::vector<std::pair<std::string, std::string>> index_rows; // the other two ways, printed after
    for (bench_case const& c : cases) {
        std::vector<double> ours, theirs;
        run_result first;
        for (int i = 0; i < runs; ++i) {
            run_result const r = run_child(self, c, "off");
            if (r.ms < 0)
                break;
            if (i == 0)
                first = r;
            ours.push_back(r.ms);
            if (have_addr2line)
                theirs.push_back(addr2line_ms(r));
        }
        if (ours.empty()) {
            printf("%-24s skipped: the module or its symbol table was not found\n", c.name);
            continue;
        }
        if (strcmp(c.module, "libstdc++.so.6") == 0 && first.module.rfind(debug_libstdcxx_dir, 0) != 0) {
            printf("%-24s skipped: %s is not installed (no %s/libstdc++.so.6)\n", c.name, c.package,
                   debug_libstdcxx_dir);
            continue;
        }
        if (c.package != nullptr && first.with_file == 0) {
            printf("%-24s skipped: no debug information for %s (install %s)\n", c.name, first.module.c_str(),
                   c.package);
            continue;
        }
        double const mine = median(ours), peer = median(theirs);
        all_met = all_met && mine <= c.goal_ms;
        printf("%-24s %9.2f ms %5.0f ms", c.name, mine, c.goal_ms);
        if (peer > 0)
            printf(" %11.2f ms %9.1fx", peer, peer / mine);
        printf("   (%zu of %zu frames with a file)\n", first.with_file, trace_frames);

        // Filling: each run in an empty directory of its own. Then one
        // index filled by runs in turn (each, as it ends, for at most as
        // long as it spent naming) until it stops changing, read by the
        // runs after it.
        std::vector<double> filling, indexed;
        std::string const kept = root + "/kept-" + std::to_string(&c - cases);
        for (int i = 0; i < runs; ++i) {
            std::string const fresh = root + "/fresh-" + std::to_string(&c - cases) + "-" + std::to_string(i);
            run_result const r = run_child(self, c, fresh);
            if (r.ms >= 0)
                filling.push_back(r.ms);
        }
        int filled_by = 0;
        for (size_t contents = 0; filled_by < 100;) {
            run_child(self, c, kept);
            ++filled_by;
            size_t const now = directory_contents(kept);
            if (now == contents)
                break;
            contents = now;
        }
        for (int i = 0; i < runs; ++i) {
            run_result const r = run_child(self, c, kept);
            if (r.ms >= 0)
                indexed.push_back(r.ms);
        }
        char row[256];
        double const seen = median(indexed);
        all_met = all_met && seen <= c.seen_goal_ms;
        snprintf(row, sizeof row, "%-24s %9.2f ms %9.2f ms %5.0f ms %9.1fx %8d", c.name, median(filling), seen,
                 c.seen_goal_ms, mine / seen, filled_by);
        index_rows.emplace_back(c.name, row);
    }
    if (!index_rows.empty()) {
        printf("\nWith the on-disk index: 'filling' is a first process's trace, with an empty index\n"
               "directory (it fills the units its frames lie in as it ends, for at most as long as it\n"
               "spent naming); 'indexed' reads an index filled so by the processes shown; the ratio\n"
               "is the first trace without the index over with it\n\n");
        printf("%-24s %12s %12s %8s %10s %8s\n", "case", "filling", "indexed", "goal", "ratio", "fillers");
        for (auto const& row : index_rows)
            printf("%s\n", row.second.c_str());
    }
    system(("rm -rf '" + root + "'").c_str());
    printf("\n%s\n", all_met ? "Every first trace measured is within its goal."
                             : "A first trace is over its goal.");
    return 0;
}
