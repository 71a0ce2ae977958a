// The mapped files come from /proc/self/maps through open and read: the
// loader's list would need its lock, which the interrupted code may hold.
// An object's first mapping (file offset 0) holds its ELF header and
// program headers, and with them the load bias and the build-id note.
#include "symbols/raw_frames.h"

#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// Covers start up to but not including end. The path points into the caller's line buffer, so it
// must not be used once that line is overwritten.
struct mapping {
    uintptr_t start;
    uintptr_t end;
    uintptr_t offset;
    bool readable;
    char const* path; // into the line; empty for an anonymous mapping
};

// Stops at the first character that is not a lower-case hex digit, the terminator included, and
// leaves `at` there for the caller to check; no digits give 0.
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

// Never steps over the terminator, so repeated calls on a short line stay at its end.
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
    // The rest of the line is the path, spaces included, which is why it is not read as one more
    // field.
    m.path = at;
    return true;
}

// What the object whose first mapping is `m` says of itself.
struct object_facts {
    char path[256];
    bool bias_known;
    uintptr_t bias;
    // Up to 20 bytes as two hex digits each, and the terminator.
    char build_id[41];
};

bool inside(mapping const& m, uintptr_t at, uintptr_t size) noexcept
{
    // Compares with the room left instead of adding at + size, which could wrap round for sizes
    // read from a damaged header.
    return at >= m.start && at <= m.end && size <= m.end - at;
}

// Walks the notes one by one until the GNU build-id is found; facts.build_id stays as it was if
// none is.
void read_build_id(mapping const& m, uintptr_t notes, uintptr_t size, object_facts& facts) noexcept
{
    if (!inside(m, notes, size))
        return;
    uintptr_t at = notes;
    while (size - (at - notes) >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        memcpy(&header, reinterpret_cast<void const*>(at), sizeof header);
        uintptr_t const name_at = at + sizeof header;
        // Name and descriptor are each padded to 4 bytes: a name size of 5 takes 8.
        uintptr_t const desc_at = name_at + ((header.n_namesz + 3) & ~3u);
        uintptr_t const next = desc_at + ((header.n_descsz + 3) & ~3u);
        // The whole note must lie in the range before its name or descriptor is read. A sum that
        // wrapped round would give next <= at, and the walk would not move forward.
        if (next > notes + size || next <= at)
            return;
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4
            && memcmp(reinterpret_cast<void const*>(name_at), "GNU", 4) == 0 && header.n_descsz <= 20) {
            auto const bytes = reinterpret_cast<unsigned char const*>(desc_at);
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

// Clears the old facts first, so an early return leaves the new path with nothing known, not with
// the previous object's bias or build-id.
void read_object(mapping const& m, object_facts& facts) noexcept
{
    size_t const length = strnlen(m.path, sizeof facts.path - 1);
    memcpy(facts.path, m.path, length);
    facts.path[length] = '\0';
    facts.bias_known = false;
    facts.build_id[0] = '\0';
    ElfW(Ehdr) header;
    if (!m.readable || !inside(m, m.start, sizeof header))
        return;
    memcpy(&header, reinterpret_cast<void const*>(m.start), sizeof header);
    // The headers are indexed as an array of ElfW(Phdr) below, so the entry size must match and
    // the whole table must lie in this mapping.
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr))
        || !inside(m, m.start + header.e_phoff, header.e_phnum * sizeof(ElfW(Phdr))))
        return;
    auto const headers = reinterpret_cast<ElfW(Phdr) const*>(m.start + header.e_phoff);
    for (size_t i = 0; i < header.e_phnum && !facts.bias_known; ++i) {
        if (headers[i].p_type == PT_LOAD) {
            // File offset 0 is mapped at m.start, so p_vaddr - p_offset is the address the file
            // itself gives that byte. With start, p_vaddr at 0x400000 and p_offset 0, the bias is
            // 0.
            facts.bias = m.start - (headers[i].p_vaddr - headers[i].p_offset);
            facts.bias_known = true;
        }
    }
    // A second pass, because finding a note in memory needs the bias. Notes outside this first
    // mapping are passed over by read_build_id.
    for (size_t i = 0; i < header.e_phnum && facts.bias_known; ++i) {
        if (headers[i].p_type == PT_NOTE)
            read_build_id(m, facts.bias + headers[i].p_vaddr, headers[i].p_filesz, facts);
    }
}

// The mapping `line` describes, for every frame it holds.
void take_line(char const* line, object_facts& object, raw_frame* frames, size_t count) noexcept
{
    mapping m;
    if (!parse_mapping(line, m) || m.path[0] != '/')
        return;
    // The facts outlast this call: later lines of the same file have other offsets and rely on
    // what its offset 0 line left in `object`.
    if (m.offset == 0)
        read_object(m, object);
    // object.path may have been cut to 255 characters, so no more than that are compared.
    bool const same_object = strncmp(object.path, m.path, sizeof object.path - 1) == 0;
    for (size_t i = 0; i < count; ++i) {
        raw_frame& frame = frames[i];
        // A return address follows its call and may be the first byte past the mapping: 0x2000 is
        // looked up as 0x1fff, which 0x1000-0x2000 holds.
        uintptr_t const looked_up = frame.exact ? frame.address : frame.address - 1;
        if (looked_up < m.start || looked_up >= m.end)
            continue;
        size_t const length = strnlen(m.path, sizeof frame.module - 1);
        memcpy(frame.module, m.path, length);
        frame.module[length] = '\0';
        frame.bias_known = same_object && object.bias_known;
        frame.bias = object.bias;
        memcpy(frame.build_id, same_object ? object.build_id : "", same_object ? sizeof frame.build_id : 1);
    }
}

} // namespace

// The caller sets address and exact; the other results are reset here, so they are defined even
// when the open fails.
void find_raw_modules(raw_frame* frames, size_t count) noexcept
{
    for (size_t i = 0; i < count; ++i) {
        frames[i].module[0] = '\0';
        frames[i].bias_known = false;
        frames[i].build_id[0] = '\0';
    }
    int const fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    object_facts object;
    object.path[0] = '\0';
    object.bias_known = false;
    object.build_id[0] = '\0';
    // Lines longer than the buffer (paths past 400 bytes) are cut.
    char line[512];
    // Kept outside the read loop, since a line may begin in one chunk and end in the next.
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
            // A line that did not fit is dropped whole, so no frame gets a shortened path from it.
            if (!cut)
                take_line(line, object, frames, count);
            used = 0;
            cut = false;
        }
    }
    close(fd);
}

// The longest line stays under 400 bytes and fits an empty safe_text; in a fuller one its end,
// newline included, may be lost.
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
        if (frame.bias_known) {
            append(text, "+");
            // Uses the address as it is, without the step back by one used for the lookup.
            append_hex(text, frame.address - frame.bias);
        }
        if (frame.build_id[0] != '\0') {
            append(text, " build-id ");
            append(text, frame.build_id);
        }
    }
    append(text, "\n");
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
