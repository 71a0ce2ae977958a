// The mapped files come from /proc/self/maps through open and read: the
// loader's list would need its lock, which the interrupted code may hold.
// An object's first mapping (file offset 0) holds its ELF header and
// program headers, and with them the load bias and the build-id note. Only
// the objects that hold a frame are read, and only through read_memory: a
// mapped file may have shrunk since, and touching its lost pages would
// raise SIGBUS inside the report.
#include "reports/raw_frames.h"

#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include "reports/safe_memory.h"

namespace zelnor {
namespace callsnap {
namespace reports {
namespace {

struct mapping {
    uintptr_t start;
    uintptr_t end;
    uintptr_t offset;
    bool readable;
    char const* path; // into the line; empty for an anonymous mapping
};

uintptr_t parse_hex(char const*& at) noexcept
{
    uintptr_t value = 0;
    for (;; ++at) {
        char const c = *at;
        int const digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return value;
        value = value * 16 + static_cast<uintptr_t>(digit);
    }
}

void skip_field(char const*& at) noexcept
{
    while (*at != ' ' && *at != '\0')
        ++at;
    while (*at == ' ')
        ++at;
}

// "start-end perms offset dev inode   path"
bool parse_mapping(char const* line, mapping& m) noexcept
{
    char const* at = line;
    m.start = parse_hex(at);
    if (*at++ != '-')
        return false;
    m.end = parse_hex(at);
    if (*at++ != ' ')
        return false;
    m.readable = *at == 'r';
    skip_field(at);
    m.offset = parse_hex(at);
    skip_field(at);
    skip_field(at); // dev
    skip_field(at); // inode
    m.path = at;
    return true;
}

// The object whose first mapping was seen last, read only once a frame
// lies in one of its mappings.
struct object_facts {
    uintptr_t start;
    uintptr_t end;
    bool readable;
    char path[PATH_MAX];
    bool path_cut;
    bool read;
    bool bias_known;
    uintptr_t bias;
    char build_id[41];
};

bool inside(object_facts const& m, uintptr_t at, uintptr_t size) noexcept
{
    return at >= m.start && at <= m.end && size <= m.end - at;
}

void read_build_id(object_facts& facts, uintptr_t notes, uintptr_t size) noexcept
{
    if (!inside(facts, notes, size))
        return;
    uintptr_t at = notes;
    while (size - (at - notes) >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        if (!read_memory(&header, at, sizeof header))
            return;
        uintptr_t const name_at = at + sizeof header;
        uintptr_t const desc_at = name_at + ((header.n_namesz + 3) & ~3u);
        uintptr_t const next = desc_at + ((header.n_descsz + 3) & ~3u);
        if (next > notes + size || next <= at)
            return;
        char name[4];
        unsigned char bytes[20];
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && header.n_descsz <= sizeof bytes
            && read_memory(name, name_at, sizeof name) && memcmp(name, "GNU", 4) == 0
            && read_memory(bytes, desc_at, header.n_descsz)) {
            for (size_t i = 0; i < header.n_descsz; ++i) {
                facts.build_id[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
                facts.build_id[2 * i + 1] = "0123456789abcdef"[bytes[i] & 15];
            }
            facts.build_id[2 * header.n_descsz] = '\0';
            return;
        }
        at = next;
    }
}

void read_object(object_facts& facts) noexcept
{
    facts.read = true;
    ElfW(Ehdr) header;
    if (!facts.readable || !inside(facts, facts.start, sizeof header)
        || !read_memory(&header, facts.start, sizeof header))
        return;
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr))
        || !inside(facts, facts.start + header.e_phoff, header.e_phnum * sizeof(ElfW(Phdr))))
        return;
    uintptr_t const headers = facts.start + header.e_phoff;
    for (size_t i = 0; i < header.e_phnum && !facts.bias_known; ++i) {
        ElfW(Phdr) program;
        if (!read_memory(&program, headers + i * sizeof program, sizeof program))
            return;
        if (program.p_type == PT_LOAD) {
            facts.bias = facts.start - (program.p_vaddr - program.p_offset);
            facts.bias_known = true;
        }
    }
    for (size_t i = 0; i < header.e_phnum && facts.bias_known; ++i) {
        ElfW(Phdr) program;
        if (!read_memory(&program, headers + i * sizeof program, sizeof program))
            return;
        if (program.p_type == PT_NOTE)
            read_build_id(facts, facts.bias + program.p_vaddr, program.p_filesz);
    }
}

void copy_path(char* to, size_t room, char const* from, bool& cut) noexcept
{
    size_t const length = strnlen(from, room - 1);
    memcpy(to, from, length);
    to[length] = '\0';
    cut = cut || from[length] != '\0';
}

// The mapping `line` describes, for every frame it holds. `line_cut`: the
// line was longer than the buffer, and its path is only the start.
void take_line(char const* line, bool line_cut, object_facts& object, raw_frame* frames, size_t count) noexcept
{
    mapping m;
    // The vDSO has no file, but it is an ELF image in memory: a system call
    // interrupted on i386 lies in it.
    if (!parse_mapping(line, m) || (m.path[0] != '/' && strcmp(m.path, vdso_module) != 0))
        return;
    if (m.offset == 0) {
        object.start = m.start;
        object.end = m.end;
        object.readable = m.readable;
        object.path_cut = line_cut;
        copy_path(object.path, sizeof object.path, m.path, object.path_cut);
        object.read = false;
        object.bias_known = false;
        object.build_id[0] = '\0';
    }
    bool const same_object = strncmp(object.path, m.path, sizeof object.path - 1) == 0;
    for (size_t i = 0; i < count; ++i) {
        raw_frame& frame = frames[i];
        uintptr_t const looked_up = frame.exact ? frame.address : frame.address - 1;
        if (looked_up < m.start || looked_up >= m.end)
            continue;
        if (same_object && !object.read)
            read_object(object);
        frame.module_cut = line_cut;
        copy_path(frame.module, sizeof frame.module, m.path, frame.module_cut);
        frame.bias_known = same_object && object.bias_known;
        frame.bias = object.bias;
        memcpy(frame.build_id, same_object ? object.build_id : "", same_object ? sizeof frame.build_id : 1);
    }
}

} // namespace

void find_raw_modules(raw_frame* frames, size_t count) noexcept
{
    for (size_t i = 0; i < count; ++i) {
        frames[i].module[0] = '\0';
        frames[i].module_cut = false;
        frames[i].bias_known = false;
        frames[i].build_id[0] = '\0';
    }
    int const fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Static: a report runs on a small alternate stack, and one at a time.
    static object_facts object;
    object.path[0] = '\0';
    object.read = true;
    object.bias_known = false;
    object.build_id[0] = '\0';
    // Room for a whole path and the fields before it; a longer line keeps
    // its start, marked as cut.
    static char line[PATH_MAX + 256];
    size_t used = 0;
    bool cut = false;
    char chunk[1024];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (used < sizeof line - 1)
                    line[used++] = chunk[i];
                else
                    cut = true;
                continue;
            }
            line[used] = '\0';
            take_line(line, cut, object, frames, count);
            used = 0;
            cut = false;
        }
    }
    close(fd);
}

void append_raw_line(safe_text& text, size_t number, raw_frame const& frame) noexcept
{
    append(text, "#");
    append_decimal(text, number);
    append(text, " ");
    append_hex(text, frame.address, static_cast<int>(2 * sizeof(void*)));
    if (frame.exact)
        append(text, " pc");
    if (frame.module[0] != '\0') {
        append(text, " ");
        append(text, frame.module);
        if (frame.module_cut)
            append(text, cut_path_marker);
        if (frame.bias_known) {
            append(text, "+");
            append_hex(text, frame.address - frame.bias);
        }
        if (frame.build_id[0] != '\0') {
            append(text, " build-id ");
            append(text, frame.build_id);
        }
    }
    append(text, "\n");
}

void write_raw_line(int fd, safe_text& text, size_t number, raw_frame const& frame) noexcept
{
    if (text.size > sizeof text.data - raw_line_room)
        write_out(fd, text);
    append_raw_line(text, number, frame);
}

} // namespace reports
} // namespace callsnap
} // namespace zelnor
