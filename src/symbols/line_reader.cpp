// The rows are those libdw makes, in its order: by address, an end of
// sequence before other rows at its address, rows otherwise as written.
// Anything this reader is unsure of leaves the table to libdw, so that both
// always agree.
#include "symbols/line_reader.h"

#include <dwarf.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// What the program needs of the header; the tables go to the line_table.
struct line_header {
    unsigned version = 0;
    unsigned offset_size = 4;
    // Scales the advances of special opcodes, DW_LNS_const_add_pc and DW_LNS_advance_pc;
    // DW_LNS_fixed_advance_pc ignores it.
    uint8_t min_instruction_length = 1;
    int8_t line_base = 0;
    uint8_t line_range = 0;
    uint8_t opcode_base = 0;
    // Points into the section's bytes, with opcode 1's count at index 0, so an opcode's count is
    // at opcode - 1.
    uint8_t const* standard_lengths = nullptr; // opcode_base - 1 of them
    // Both vectors are the caller's, bound by reference, so the header's tables and any file the
    // program defines later land directly in its line_table.
    std::vector<char const*>& directories;
    std::vector<line_file>& files;
};

// A string at `at`, or in `section` at the offset there.
bool read_string(uint8_t const*& at, uint8_t const* end, unsigned form, unsigned offset_size,
                 debug_sections const& sections, char const*& out)
{
    byte_span section;
    uint64_t offset = 0;
    switch (form) {
    case DW_FORM_string: {
        // The nul must lie before `end`. `out` then points at the section's own bytes: nothing is
        // copied, and the name lasts only as long as they do.
        auto const* const nul = static_cast<uint8_t const*>(memchr(at, 0, static_cast<size_t>(end - at)));
        if (nul == nullptr)
            return false;
        out = reinterpret_cast<char const*>(at);
        at = nul + 1;
        return true;
    }
    case DW_FORM_line_strp:
        section = sections.line_str;
        break;
    case DW_FORM_strp:
        section = sections.str;
        break;
    default:
        return false;
    }
    // The offset is offset_size bytes wide, 4 or 8. It must fall inside the section and a nul must
    // follow it there, so that a reader of the C string stays in bounds. An empty section fails
    // the first test before memchr runs.
    if (!read_fixed(at, end, offset_size, offset) || offset >= static_cast<uint64_t>(section.end - section.begin)
        || memchr(section.begin + offset, 0, static_cast<size_t>(section.end - section.begin - offset)) == nullptr)
        return false;
    out = reinterpret_cast<char const*>(section.begin + offset);
    return true;
}

// Steps over a value of an entry format's field that is not kept.
bool skip_field(uint8_t const*& at, uint8_t const* end, unsigned form, unsigned offset_size)
{
    uint64_t value = 0;
    switch (form) {
    case DW_FORM_data1:
        return skip(at, end, 1);
    case DW_FORM_data2:
        return skip(at, end, 2);
    case DW_FORM_data4:
        return skip(at, end, 4);
    case DW_FORM_data8:
        return skip(at, end, 8);
    case DW_FORM_data16:
        return skip(at, end, 16);
    case DW_FORM_udata:
        return skip_leb(at, end);
    case DW_FORM_block:
        // A block carries its own length first: a length of 16 skips 16 bytes after it.
        return read_uleb(at, end, value) && skip(at, end, value);
    case DW_FORM_string: {
        auto const* const nul = static_cast<uint8_t const*>(memchr(at, 0, static_cast<size_t>(end - at)));
        return nul != nullptr && (at = nul + 1, true);
    }
    case DW_FORM_strp:
    case DW_FORM_line_strp:
        return skip(at, end, offset_size);
    // The size of an unknown form is unknown too, so nothing after it could be found; the table is
    // given up.
    default:
        return false;
    }
}

bool read_index(uint8_t const*& at, uint8_t const* end, unsigned form, uint64_t& value)
{
    switch (form) {
    case DW_FORM_data1:
        return read_fixed(at, end, 1, value);
    case DW_FORM_data2:
        return read_fixed(at, end, 2, value);
    case DW_FORM_udata:
        return read_uleb(at, end, value);
    default:
        return false;
    }
}

// A version 5 table of directories or files: its entry format, then entries.
bool read_entries(uint8_t const*& at, uint8_t const* end, line_header const& header, debug_sections const& sections,
                  std::vector<line_file>& out)
{
    if (at >= end)
        return false;
    unsigned const fields = *at++;
    // Pairs of content kind and form, read once and applied to each entry. The count is checked
    // against 16 before anything is written to the arrays.
    uint64_t kinds[16], forms[16];
    if (fields > 16)
        return false;
    for (unsigned i = 0; i < fields; ++i)
        if (!read_uleb(at, end, kinds[i]) || !read_uleb(at, end, forms[i]))
            return false;
    uint64_t count = 0;
    // An entry with a path takes at least a byte, so a count above the bytes left cannot be true.
    // Refusing it here also bounds the loop below.
    if (!read_uleb(at, end, count) || count > static_cast<uint64_t>(end - at))
        return false;
    for (uint64_t n = 0; n < count; ++n) {
        // The directory stays 0 when the format has no DW_LNCT_directory_index. The name stays
        // null when it has no DW_LNCT_path, which refuses the table below, as a format of no
        // fields with a nonzero count does.
        line_file entry{nullptr, 0};
        for (unsigned i = 0; i < fields; ++i) {
            unsigned const form = static_cast<unsigned>(forms[i]);
            bool const read = kinds[i] == DW_LNCT_path
                ? read_string(at, end, form, header.offset_size, sections, entry.name)
                : kinds[i] == DW_LNCT_directory_index ? read_index(at, end, form, entry.directory)
                                                       : skip_field(at, end, form, header.offset_size);
            if (!read)
                return false;
        }
        if (entry.name == nullptr)
            return false;
        out.push_back(entry);
    }
    return true;
}

bool read_old_file(uint8_t const*& at, uint8_t const* end, char const* name, line_header& header)
{
    // The name is already read. After it come three LEB128 numbers: the directory index, which is
    // kept, then the modification time and the length, which are only stepped over.
    line_file entry{name, 0};
    if (!read_uleb(at, end, entry.directory) || !skip_leb(at, end) || !skip_leb(at, end))
        return false;
    header.files.push_back(entry);
    return true;
}

// Versions 2 to 4: the directories, then the files, each a list ended by
// an empty name.
bool read_old_tables(uint8_t const*& at, uint8_t const* end, line_header& header)
{
    // The first pass reads directories and the second reads files. They differ only in that a
    // file's name is followed by its numbers.
    for (bool files : {false, true}) {
        for (;;) {
            char const* name = nullptr;
            // DW_FORM_string reads in place, so the offset size and the empty sections passed here
            // are not used.
            if (!read_string(at, end, DW_FORM_string, 4, debug_sections(), name))
                return false;
            // Tested before read_old_file because the empty name that ends the files has no
            // numbers after it.
            if (*name == '\0')
                break;
            if (!files)
                header.directories.push_back(name);
            else if (!read_old_file(at, end, name, header))
                return false;
        }
    }
    return true;
}

// The header up to the program; `at` is left at the program's start and
// `end` at the table's end.
bool read_header(uint8_t const*& at, uint8_t const*& end, char const* compile_dir, debug_sections const& sections,
                 line_header& header)
{
    uint64_t length = 0, version = 0, header_length = 0;
    if (!read_fixed(at, end, 4, length))
        return false;
    // This value marks 64-bit DWARF: the real length follows in 8 bytes, and offsets in the header
    // and its strings are 8 bytes as well. The other values from 0xfffffff0 up are reserved.
    if (length == 0xffffffff) {
        header.offset_size = 8;
        if (!read_fixed(at, end, 8, length))
            return false;
    } else if (length >= 0xfffffff0) {
        return false;
    }
    if (length > static_cast<uint64_t>(end - at))
        return false;
    // From here on `end` is this table's end instead of the section's, so the program cannot run
    // into the next unit's table.
    end = at + length;
    if (!read_fixed(at, end, 2, version) || version < 2 || version > 5)
        return false;
    header.version = static_cast<unsigned>(version);
    if (version >= 5 && !skip(at, end, 2)) // address and segment selector sizes
        return false;
    if (!read_fixed(at, end, header.offset_size, header_length) || header_length > static_cast<uint64_t>(end - at))
        return false;
    // header_length counts from just after itself, so this is where the program starts. It also
    // bounds each header read below.
    uint8_t const* const program = at + header_length;
    // max_ops starts at 1 because headers before version 4 do not have the field.
    uint64_t min_length = 0, max_ops = 1, is_stmt = 0, line_base = 0, line_range = 0, opcode_base = 0;
    if (!read_fixed(at, program, 1, min_length) || (version >= 4 && !read_fixed(at, program, 1, max_ops))
        || !read_fixed(at, program, 1, is_stmt) || !read_fixed(at, program, 1, line_base)
        || !read_fixed(at, program, 1, line_range) || !read_fixed(at, program, 1, opcode_base))
        return false;
    // Several operations per instruction (VLIW) are left to libdw.
    if (max_ops != 1 || line_range == 0 || opcode_base == 0 || opcode_base - 1 > static_cast<uint64_t>(program - at))
        return false;
    header.min_instruction_length = static_cast<uint8_t>(min_length);
    // Read as an unsigned byte but meant as signed: 0xfb becomes -5.
    header.line_base = static_cast<int8_t>(line_base);
    header.line_range = static_cast<uint8_t>(line_range);
    header.opcode_base = static_cast<uint8_t>(opcode_base);
    header.standard_lengths = at;
    // The standard opcodes' operand counts as the format fixes them; a
    // header that says otherwise is left to libdw.
    static uint8_t const standard_operands[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
    // Checks only the opcodes this header has: an opcode_base of 10 compares 9 counts, and 13
    // compares all 12. Opcodes past the twelfth may have any count, which run_program uses to skip
    // their operands.
    for (size_t i = 0; i + 1 < opcode_base && i < sizeof standard_operands; ++i)
        if (at[i] != standard_operands[i])
            return false;
    at += opcode_base - 1;
    if (version >= 5) {
        std::vector<line_file> directories;
        if (!read_entries(at, program, header, sections, directories)
            || !read_entries(at, program, header, sections, header.files))
            return false;
        // Only the names are kept. A version 5 table lists its own directory 0, so `compile_dir`
        // is not used for it.
        for (line_file const& directory : directories)
            header.directories.push_back(directory.name);
    } else {
        // Directory 0 is the compile directory and file 0 is none, as
        // libdw numbers them.
        header.directories.push_back(compile_dir);
        header.files.push_back({nullptr, 0});
        if (!read_old_tables(at, program, header))
            return false;
    }
    // Set from header_length instead of left where the tables ended, so any extra header bytes
    // after them are stepped over.
    at = program;
    return true;
}

// The registers that rows need, with the values each sequence starts from. Column, statement and
// block flags are not tracked, since line_row has no place for them.
struct program_state {
    Dwarf_Addr address = 0;
    uint64_t file = 1;
    uint32_t line = 1;
};

// What each special opcode adds to the address and the line, worked out
// once per program: most rows are one special opcode, and the division the
// encoding asks for would be most of a row's cost.
struct special_steps {
    // Indexed by the opcode itself; entries below opcode_base are never filled. With opcode_base
    // at least 1 the largest step is 254 * 255 = 64770, which fits 16 bits, and line steps lie
    // between -128 and 381.
    uint16_t address[256];
    int16_t line[256];
};

void work_out_steps(line_header const& header, special_steps& steps)
{
    for (unsigned opcode = header.opcode_base; opcode < 256; ++opcode) {
        unsigned const adjusted = opcode - header.opcode_base;
        // With opcode_base 13, line_range 14, line_base -5 and a minimum length of 1, opcode 75
        // adjusts to 62: 62 / 14 adds 4 to the address, and the remainder 6 adds -5 + 6 = 1 to the
        // line.
        steps.address[opcode] = static_cast<uint16_t>(adjusted / header.line_range * header.min_instruction_length);
        steps.line[opcode] = static_cast<int16_t>(header.line_base + static_cast<int>(adjusted % header.line_range));
    }
}

// Runs the program, giving `take` each row.
template <typename Take>
bool run_program(uint8_t const* at, uint8_t const* end, line_header& header, Take const& take)
{
    program_state state;
    special_steps steps;
    work_out_steps(header, steps);
    // DW_LNS_const_add_pc advances the address as opcode 255 would, but leaves the line alone and
    // makes no row. opcode_base is at most 255, so this entry is always filled.
    uint64_t const const_add = steps.address[255];
    while (at < end) {
        uint8_t const opcode = *at++;
        uint64_t value = 0;
        int64_t delta = 0;
        // Tested before the switch because opcode_base decides what is special: with a base of 10,
        // opcodes 10 to 12 are special opcodes, not the standard ones of those numbers.
        if (opcode >= header.opcode_base) {
            state.address += steps.address[opcode];
            // The line is unsigned and wraps, so a negative step converted to uint32_t subtracts:
            // 10 plus the converted -3 is 7.
            state.line += static_cast<uint32_t>(steps.line[opcode]);
            if (!take(state, false))
                return false;
            continue;
        }
        switch (opcode) {
        case 0: {
            uint64_t length = 0;
            // The length includes the operation's own byte, so 0 cannot be valid.
            if (!read_uleb(at, end, length) || length == 0 || length > static_cast<uint64_t>(end - at))
                return false;
            uint8_t const* const next = at + length;
            switch (*at++) {
            case DW_LNE_end_sequence:
                if (!take(state, true))
                    return false;
                state = program_state();
                break;
            case DW_LNE_set_address:
                // The address takes whatever the length leaves after the operation byte: a length
                // of 9 means 8 bytes. A length of 1 leaves no address and is refused.
                if (!read_fixed(at, next, static_cast<unsigned>(length - 1), state.address) || length - 1 == 0)
                    return false;
                break;
            // Adds to the file table while the program runs, so read_line_program checks the
            // directories only after the program is done.
            case DW_LNE_define_file: {
                char const* name = nullptr;
                if (header.version >= 5 || !read_string(at, next, DW_FORM_string, 4, debug_sections(), name)
                    || !read_old_file(at, next, name, header))
                    return false;
                break;
            }
            default: // discriminators and vendor operations
                break;
            }
            // Taken from the length whatever the case above read, so unknown operations and unread
            // operands are passed over.
            at = next;
            break;
        }
        case DW_LNS_copy:
            if (!take(state, false))
                return false;
            break;
        case DW_LNS_advance_pc:
            if (!read_uleb(at, end, value))
                return false;
            state.address += value * header.min_instruction_length;
            break;
        case DW_LNS_advance_line:
            if (!read_sleb(at, end, delta))
                return false;
            state.line += static_cast<uint32_t>(delta);
            break;
        case DW_LNS_set_file:
            if (!read_uleb(at, end, state.file))
                return false;
            break;
        case DW_LNS_const_add_pc:
            state.address += const_add;
            break;
        case DW_LNS_set_column:
        case DW_LNS_set_isa:
            if (!skip_leb(at, end))
                return false;
            break;
        case DW_LNS_fixed_advance_pc:
            if (!read_fixed(at, end, 2, value))
                return false;
            // Added as written, without min_instruction_length, unlike DW_LNS_advance_pc.
            state.address += value;
            break;
        // These take no operands and change only state that rows do not keep.
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
        case DW_LNS_set_prologue_end:
        case DW_LNS_set_epilogue_begin:
            break;
        default: // opcodes of later versions: their operands skipped
            for (unsigned i = header.standard_lengths[opcode - 1]; i > 0; --i)
                if (!skip_leb(at, end))
                    return false;
            break;
        }
    }
    return true;
}

// libdw's order of rows.
bool precedes(line_row const& a, line_row const& b)
{
    // Where one sequence ends at 0x20 and another starts there, the end sorts first, so a search
    // for 0x20 lands on the starting row. Two ordinary rows at one address compare equal, which
    // leaves their order to the stable sort.
    return a.address < b.address || (a.address == b.address && a.file == end_of_sequence && b.file != end_of_sequence);
}

} // namespace

bool read_line_table(Dwarf_Die* unit, debug_sections const& sections, line_table& out, pass_for const* only_for)
{
    Dwarf_Attribute attribute;
    Dwarf_Word offset = 0;
    // A unit with no DW_AT_stmt_list fails here too, since libdw passes the missing attribute on
    // as an error.
    if (dwarf_formudata(dwarf_attr(unit, DW_AT_stmt_list, &attribute), &offset) != 0)
        return false;
    char const* const compile_dir = dwarf_formstring(dwarf_attr(unit, DW_AT_comp_dir, &attribute));
    return read_line_program(sections, offset, compile_dir, out, only_for);
}

bool read_line_program(debug_sections const& sections, uint64_t offset, char const* compile_dir, line_table& out,
                       pass_for const* only_for)
{
    if (only_for != nullptr && (only_for->count == 0 || only_for->count > max_pass_addresses))
        return false;
    if (!sections.usable || sections.line.begin == nullptr
        || offset >= static_cast<uint64_t>(sections.line.end - sections.line.begin))
        return false;
    uint8_t const* at = sections.line.begin + offset;
    uint8_t const* end = sections.line.end;
    // `out` should come in empty: rows number files and directories from 0, while the header
    // appends to these vectors. After a false return it may hold part of a table and is not to be
    // used.
    line_header header{0, 4, 1, 0, 0, 0, nullptr, out.directories, out.files};
    if (!read_header(at, end, compile_dir, sections, header))
        return false;
    auto const row_of = [](program_state const& state, bool ends, line_row& row) {
        // A file number is 64 bits wide and is cut to 32 here. Numbers from no_row up are refused
        // so that none can pass for one of the two markers; an end of sequence needs no file
        // number.
        row = {state.address, ends ? end_of_sequence : static_cast<uint32_t>(state.file), state.line};
        return ends || state.file < no_row;
    };
    line_row row{};
    bool const ran = only_for == nullptr
        ? run_program(at, end, header, [&](program_state const& state, bool ends) {
              return row_of(state, ends, row) && (out.rows.push_back(row), true);
          })
        // For each address, the last row at or below it in the sorted
        // order: no later row at a lower address, nor an end of sequence
        // after another row at the same address.
        : (out.rows.assign(only_for->count, line_row{0, no_row, 0}),
           run_program(at, end, header, [&](program_state const& state, bool ends) {
               if (!row_of(state, ends, row))
                   return false;
               uint64_t const* const addresses = only_for->addresses;
               // The addresses must be in ascending order. A row can answer for each address at or
               // above its own: with addresses 0x10, 0x20 and 0x30, a row at 0x18 is offered to
               // the last two.
               for (size_t i = std::lower_bound(addresses, addresses + only_for->count, row.address) - addresses;
                    i < only_for->count; ++i) {
                   // A tie goes to the later row, as the last of equals in the stable sort would.
                   // An end of sequence at the kept ordinary row's address precedes it, so the
                   // kept row stays.
                   if (out.rows[i].file == no_row || !precedes(row, out.rows[i]))
                       out.rows[i] = row;
               }
               return true;
           }));
    if (!ran)
        return false;
    // Lets row_answer index the directories without a check. The nameless file 0 of older versions
    // is exempt, as it is never looked up.
    for (line_file const& file : out.files)
        if (file.name != nullptr && file.directory >= out.directories.size())
            return false; // libdw refuses the whole table
    // The sort must be stable, because covering_row takes the last of the rows at one address and
    // that has to be the last one written. A table already in order skips the sort. In a pass the
    // rows match the addresses by index and must not move.
    if (only_for == nullptr && !std::is_sorted(out.rows.begin(), out.rows.end(), precedes))
        std::stable_sort(out.rows.begin(), out.rows.end(), precedes);
    return true;
}

bool covering_row(line_table const& table, Dwarf_Addr address, std::string& file, int& line)
{
    // Needs the full sorted table, not the rows of a pass. With rows at 0x10 and 0x18, address
    // 0x14 finds 0x18 as the first row above it and answers from 0x10. An address below the first
    // row has no answer.
    auto const after = std::upper_bound(table.rows.begin(), table.rows.end(), address,
                                        [](Dwarf_Addr a, line_row const& row) { return a < row.address; });
    return after != table.rows.begin() && row_answer(table, *(after - 1), file, line);
}

bool row_answer(line_table const& table, line_row const& row, std::string& file, int& line)
{
    // The size test also catches end_of_sequence and no_row, the two largest 32-bit numbers,
    // before they are used as an index.
    if (row.file >= table.files.size() || table.files[row.file].name == nullptr)
        return false; // an end of sequence, no row, or one dwarf_linesrc has no name for
    line_file const& entry = table.files[row.file];
    char const* const directory = table.directories[entry.directory];
    // An absolute name stands alone, as does one whose directory is unknown. Otherwise the two are
    // joined as they are: "src" and "a.c" give "src/a.c", with no compile directory put before a
    // relative one.
    if (entry.name[0] == '/' || directory == nullptr)
        file = entry.name;
    else
        file = std::string(directory) + "/" + entry.name;
    line = static_cast<int>(row.line);
    return true;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
