// The reader of call frame information behind the fast trace: from the bytes
// of one frame description entry (FDE) and its common information entry
// (CIE), the recipe that steps a frame stopped at a given address, or the
// answer that the unwinder must step it.
//
// A pure function: it reads the two byte ranges it is given and nothing else,
// so it can be tested and fuzzed on entries assembled by hand. It follows
// libgcc's unwinder rule for rule wherever it answers with a recipe; anything
// it cannot follow exactly (signal frames, expressions other than the
// realigning form, registers kept in other registers, state nested deeper than
// `remembered_states`, 64-bit entries, unknown augmentations and opcodes,
// truncated entries) is left to the unwinder.
#ifndef ZELNOR_CALLSNAP_WALK_CFI_READER_H
#define ZELNOR_CALLSNAP_WALK_CFI_READER_H

#include <stddef.h>
#include <stdint.h>

#include "walk/cfi_codes.h"

namespace zelnor {
namespace callsnap {
namespace detail {

struct cfi_bytes {
    uint8_t const* begin;
    uint8_t const* end;
};

// Where the CFA comes from. A function that realigns its stack keeps the
// incoming stack pointer in a slot below its frame pointer: its CFA is read
// from FP + offset.
enum class cfa_rule : uint8_t { sp_plus, fp_plus, load_fp_plus };

// Where the caller's frame pointer comes from.
enum class fp_rule : uint8_t { unchanged, at_cfa_plus, at_fp_plus };

enum class recipe_kind : uint8_t {
    step,          // the fields below step the frame
    outermost,     // the return address is undefined: the walk ends here
    unwinder_steps // no recipe: the unwinder must step this frame
};

struct frame_recipe {
    recipe_kind kind;
    cfa_rule cfa;
    intptr_t cfa_offset;
    intptr_t ra_offset; // the return address lies at CFA + ra_offset
    fp_rule fp;
    intptr_t fp_offset; // from the CFA or the frame pointer, as `fp` says
};

constexpr frame_recipe no_recipe = {recipe_kind::unwinder_steps, cfa_rule::sp_plus, 0, 0, fp_rule::unchanged, 0};

namespace cfi_reading {

// A position in a byte range. Reading past the end yields zeros and clears
// `ok`, so a truncated entry is noticed once, after the fact.
struct cursor {
    uint8_t const* at;
    uint8_t const* end;
    bool ok;
};

inline size_t left(cursor const& r)
{
    return static_cast<size_t>(r.end - r.at);
}

inline uint8_t read_u8(cursor& r)
{
    if (r.at >= r.end) {
        r.ok = false;
        return 0;
    }
    return *r.at++;
}

inline uint64_t read_fixed(cursor& r, unsigned bytes)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) // little-endian
        value |= uint64_t{read_u8(r)} << (8 * i);
    return value;
}

// A LEB128 number: its bits and the last byte. A number longer than the
// machine's word is refused: the unwinder reads such numbers into a word, and
// what it makes of the excess bits is its own.
struct leb128 {
    uint64_t value;
    unsigned shift;
    uint8_t last;
};

inline leb128 read_leb128(cursor& r, cfi_machine const& machine)
{
    leb128 number = {0, 0, 0};
    do {
        if (number.shift >= 8 * machine.address_size) {
            r.ok = false;
            break;
        }
        number.last = read_u8(r);
        number.value |= uint64_t{number.last & 0x7fu} << number.shift;
        number.shift += 7;
    } while ((number.last & 0x80) != 0 && r.ok);
    return number;
}

inline uint64_t read_uleb(cursor& r, cfi_machine const& machine)
{
    return read_leb128(r, machine).value;
}

// The two's complement bits of a signed LEB128 number.
inline uint64_t read_sleb(cursor& r, cfi_machine const& machine)
{
    leb128 number = read_leb128(r, machine);
    if (number.shift < 64 && (number.last & 0x40) != 0)
        number.value |= ~uint64_t{0} << number.shift;
    return number.value;
}

// Offsets are kept in a word, as the unwinder keeps them: products wrap.
inline intptr_t word_of(uint64_t bits)
{
    return static_cast<intptr_t>(static_cast<uintptr_t>(bits));
}

// The size of a pointer in the given encoding; 0 for one the unwinder cannot
// size (LEB128 forms), for the aligned form (never produced on x86) and for
// unknown forms.
inline unsigned fixed_encoded_size(uint8_t encoding, cfi_machine const& machine)
{
    if ((encoding & 0x70) == 0x50)
        return 0;
    switch (encoding & 0x0f) {
    case 0x00: return machine.address_size; // absolute
    case 0x02: case 0x0a: return 2;
    case 0x03: case 0x0b: return 4;
    case 0x04: case 0x0c: return 8;
    default: return 0;
    }
}

// Steps over one pointer in the given encoding (the personality routine's).
inline void skip_encoded(cursor& r, uint8_t encoding, cfi_machine const& machine)
{
    if (encoding == 0xff) // omitted
        return;
    unsigned const size = fixed_encoded_size(encoding, machine);
    if (size != 0)
        read_fixed(r, size);
    else if ((encoding & 0x70) != 0x50 && (encoding & 0x0f) == 0x01)
        read_uleb(r, machine);
    else if ((encoding & 0x70) != 0x50 && (encoding & 0x0f) == 0x09)
        read_sleb(r, machine);
    else
        r.ok = false;
}

// The bytes after an entry's length and identifier. False for the end
// marker (length 0), a 64-bit entry (length 0xffffffff: libgcc reads
// .eh_frame with 32-bit lengths only), a length that runs past the bytes
// given, and an identifier of the other kind of entry (0 marks a CIE; an
// FDE holds the distance back to its CIE).
inline bool entry_body(cfi_bytes entry, bool is_cie, cursor& body)
{
    cursor r = {entry.begin, entry.end, true};
    uint64_t const length = read_fixed(r, 4);
    if (!r.ok || length == 0 || length == 0xffffffff || length > left(r))
        return false;
    r.end = r.at + length;
    uint64_t const id = read_fixed(r, 4);
    if (!r.ok || (id == 0) != is_cie)
        return false;
    body = r;
    return true;
}

struct cie_info {
    uint64_t code_align;
    uint64_t data_align; // the two's complement bits of a signed factor
    uint8_t fde_encoding;
    bool has_augmentation_data; // 'z'
    cursor initial_instructions;
};

// Reads the common information entry; false for anything unusual (signal
// frames among them).
inline bool read_cie(cfi_bytes entry, cfi_machine const& machine, cie_info& info)
{
    cursor r;
    if (!entry_body(entry, true, r))
        return false;
    uint8_t const version = read_u8(r);
    if (version != 1 && version != 3)
        return false;
    cursor augmentation = {r.at, r.at, true};
    while (read_u8(r) != 0 && r.ok) {
    }
    if (!r.ok)
        return false;
    augmentation.end = r.at - 1;
    info.code_align = read_uleb(r, machine);
    info.data_align = read_sleb(r, machine);
    uint64_t const ra_column = version == 1 ? read_u8(r) : read_uleb(r, machine);
    if (ra_column != machine.ra_column)
        return false;
    info.fde_encoding = 0; // absolute
    // Any string must start with 'z': without it there is no length to skip
    // what the letters describe ("eh" of old compilers, a lone "S").
    bool const plain = augmentation.at == augmentation.end;
    info.has_augmentation_data = !plain && read_u8(augmentation) == 'z';
    if (!plain && !info.has_augmentation_data)
        return false;
    if (info.has_augmentation_data) {
        uint64_t const data_length = read_uleb(r, machine);
        if (!r.ok || data_length > left(r))
            return false;
        cursor data = {r.at, r.at + data_length, true};
        while (augmentation.at != augmentation.end) {
            switch (read_u8(augmentation)) {
            case 'R': info.fde_encoding = read_u8(data); break;
            case 'L': read_u8(data); break;
            case 'P': skip_encoded(data, read_u8(data), machine); break;
            case 'B': // signed with the B key: stripped all the same
                if (!machine.signs_return_addresses)
                    return false;
                break;
            default: return false; // 'S' (signal frame) and the unknown
            }
        }
        if (!data.ok)
            return false;
        r.at += data_length;
    }
    info.initial_instructions = r;
    return r.ok;
}

// How one register is recovered, as far as a recipe can follow it.
enum class rule_kind : uint8_t { unchanged, undefined, saved, saved_from_fp, other };

struct register_rule {
    rule_kind kind;
    intptr_t offset; // from the CFA (`saved`) or the frame pointer (`saved_from_fp`)
};

struct cfa_state {
    enum : uint8_t { register_plus, loaded, other } cfa_kind;
    uint64_t cfa_register;
    intptr_t cfa_offset;
    intptr_t loaded_offset; // kept apart: a def_cfa_offset does not touch it
    register_rule ra;
    register_rule fp;
    register_rule sp;
};

// The one expression form a recipe follows: the frame pointer plus an
// offset, then, when `dereferenced`, the word stored there.
inline bool read_fp_expression(cursor block, bool dereferenced, cfi_machine const& machine, intptr_t& offset)
{
    if (read_u8(block) != code(dwarf_op::breg0) + machine.fp_column)
        return false;
    offset = word_of(read_sleb(block, machine));
    if (dereferenced && read_u8(block) != code(dwarf_op::deref))
        return false;
    return block.ok && block.at == block.end;
}

// Steps over an expression block, handing out its bytes.
inline bool take_block(cursor& r, cfi_machine const& machine, cursor& block)
{
    uint64_t const length = read_uleb(r, machine);
    if (!r.ok || length > left(r))
        return false;
    block = {r.at, r.at + length, true};
    r.at += length;
    return true;
}

inline void set_rule(cfa_state& state, uint64_t column, cfi_machine const& machine, register_rule rule)
{
    if (column == machine.ra_column)
        state.ra = rule;
    else if (column == machine.fp_column)
        state.fp = rule;
    else if (column == machine.sp_column)
        state.sp = rule;
}

// Deeper nesting is left to the unwinder, whose stack of states has no limit.
constexpr int remembered_states = 8;

// The program being run: where it has got to in the code, and the address
// whose rules are wanted. The unwinder runs the CIE's instructions and then
// the FDE's from one location, which the first may already have advanced.
struct cfa_program {
    uintptr_t location;
    uintptr_t target;
};

// The unwinder makes a restored register unsaved, where DWARF gives it back
// the CIE's rule: the two agree where the CIE set no rule for it. A restore
// is refused where they may differ: of the return address when the CIE
// saves it (x86, where the call pushed it), of any register when the CIE
// sets the frame or stack pointer's rule.
struct restore_limits {
    bool return_address;
    bool any;
};

inline bool restore_refused(uint64_t column, cfi_machine const& machine, restore_limits limits)
{
    return limits.any || (limits.return_address && column == machine.ra_column);
}

// Runs call frame instructions over `state` for the code from
// `program.location` up to and including `program.target`. False on anything
// a recipe does not cover.
inline bool run_cfa_program(cursor r, cie_info const& cie, cfi_machine const& machine, restore_limits limits,
                            cfa_program& program, cfa_state& state)
{
    cfa_state remembered[remembered_states];
    int depth = 0;
    register_rule const other = {rule_kind::other, 0};
    auto const factored = [&cie](uint64_t n) { return word_of(n * cie.data_align); };
    while (r.at < r.end && r.ok && program.location <= program.target) {
        uint8_t const byte = read_u8(r);
        uint8_t const low = byte & ~primary_mask;
        switch (static_cast<cfa_op>(byte & primary_mask)) {
        case cfa_op::advance_loc:
            program.location += low * cie.code_align;
            continue;
        case cfa_op::offset:
            set_rule(state, low, machine, {rule_kind::saved, factored(read_uleb(r, machine))});
            continue;
        case cfa_op::restore:
            if (restore_refused(low, machine, limits))
                return false;
            set_rule(state, low, machine, {rule_kind::unchanged, 0});
            continue;
        default: break;
        }
        cfa_op const op = static_cast<cfa_op>(byte);
        switch (op) {
        case cfa_op::nop: break;
        case cfa_op::advance_loc1: program.location += read_fixed(r, 1) * cie.code_align; break;
        case cfa_op::advance_loc2: program.location += read_fixed(r, 2) * cie.code_align; break;
        case cfa_op::advance_loc4: program.location += read_fixed(r, 4) * cie.code_align; break;
        case cfa_op::offset_extended: {
            uint64_t const column = read_uleb(r, machine);
            set_rule(state, column, machine, {rule_kind::saved, factored(read_uleb(r, machine))});
            break;
        }
        case cfa_op::offset_extended_sf: {
            uint64_t const column = read_uleb(r, machine);
            set_rule(state, column, machine, {rule_kind::saved, factored(read_sleb(r, machine))});
            break;
        }
        case cfa_op::restore_extended: {
            uint64_t const column = read_uleb(r, machine);
            if (restore_refused(column, machine, limits))
                return false;
            set_rule(state, column, machine, {rule_kind::unchanged, 0});
            break;
        }
        case cfa_op::undefined: set_rule(state, read_uleb(r, machine), machine, {rule_kind::undefined, 0}); break;
        case cfa_op::same_value: set_rule(state, read_uleb(r, machine), machine, {rule_kind::unchanged, 0}); break;
        case cfa_op::in_register: {
            uint64_t const column = read_uleb(r, machine);
            read_uleb(r, machine);
            set_rule(state, column, machine, other);
            break;
        }
        case cfa_op::val_offset:
        case cfa_op::val_offset_sf: {
            uint64_t const column = read_uleb(r, machine);
            if (op == cfa_op::val_offset)
                read_uleb(r, machine);
            else
                read_sleb(r, machine);
            set_rule(state, column, machine, other);
            break;
        }
        case cfa_op::expression:
        case cfa_op::val_expression: {
            uint64_t const column = read_uleb(r, machine);
            cursor block;
            if (!take_block(r, machine, block))
                return false;
            register_rule rule = other;
            if (op == cfa_op::expression && read_fp_expression(block, false, machine, rule.offset))
                rule.kind = rule_kind::saved_from_fp;
            set_rule(state, column, machine, rule);
            break;
        }
        case cfa_op::remember_state:
            if (depth == remembered_states)
                return false;
            remembered[depth++] = state;
            break;
        case cfa_op::restore_state:
            if (depth == 0)
                return false;
            state = remembered[--depth];
            break;
        case cfa_op::def_cfa:
            state.cfa_register = read_uleb(r, machine);
            state.cfa_offset = word_of(read_uleb(r, machine));
            state.cfa_kind = cfa_state::register_plus;
            break;
        case cfa_op::def_cfa_sf:
            state.cfa_register = read_uleb(r, machine);
            state.cfa_offset = factored(read_sleb(r, machine));
            state.cfa_kind = cfa_state::register_plus;
            break;
        case cfa_op::def_cfa_register:
            state.cfa_register = read_uleb(r, machine);
            state.cfa_kind = cfa_state::register_plus;
            break;
        case cfa_op::def_cfa_offset: state.cfa_offset = word_of(read_uleb(r, machine)); break;
        case cfa_op::def_cfa_offset_sf: state.cfa_offset = factored(read_sleb(r, machine)); break;
        case cfa_op::def_cfa_expression: {
            cursor block;
            if (!take_block(r, machine, block))
                return false;
            state.cfa_kind = read_fp_expression(block, true, machine, state.loaded_offset) ? cfa_state::loaded
                                                                                            : cfa_state::other;
            break;
        }
        case cfa_op::gnu_args_size: read_uleb(r, machine); break; // no bearing on the caller's registers
        case cfa_op::negate_ra_state:
            // The walk strips every return address it reads on a machine
            // that signs them, signed or not, so the state is not kept.
            if (!machine.signs_return_addresses)
                return false;
            break;
        default: return false; // set_loc, gnu_negative_offset_extended, vendor codes
        }
    }
    return r.ok;
}

// The recipe that the final state describes.
inline frame_recipe recipe_of(cfa_state const& state, cfi_machine const& machine)
{
    frame_recipe recipe = no_recipe;
    if (state.ra.kind == rule_kind::undefined) {
        recipe.kind = recipe_kind::outermost;
        return recipe;
    }
    if (state.ra.kind != rule_kind::saved || state.fp.kind == rule_kind::other
        || (state.sp.kind != rule_kind::unchanged && state.sp.kind != rule_kind::undefined))
        return no_recipe;
    if (state.cfa_kind == cfa_state::loaded)
        recipe.cfa = cfa_rule::load_fp_plus;
    else if (state.cfa_kind == cfa_state::register_plus && state.cfa_register == machine.sp_column)
        recipe.cfa = cfa_rule::sp_plus;
    else if (state.cfa_kind == cfa_state::register_plus && state.cfa_register == machine.fp_column)
        recipe.cfa = cfa_rule::fp_plus;
    else
        return no_recipe;
    recipe.kind = recipe_kind::step;
    recipe.cfa_offset = recipe.cfa == cfa_rule::load_fp_plus ? state.loaded_offset : state.cfa_offset;
    recipe.ra_offset = state.ra.offset;
    // An undefined frame pointer is left as it is, as the unwinder does.
    recipe.fp = state.fp.kind == rule_kind::saved ? fp_rule::at_cfa_plus
        : state.fp.kind == rule_kind::saved_from_fp ? fp_rule::at_fp_plus
                                                    : fp_rule::unchanged;
    recipe.fp_offset = recipe.fp == fp_rule::unchanged ? 0 : state.fp.offset;
    return recipe;
}

} // namespace cfi_reading

// The recipe for a frame stopped at `pc` in the function that starts at
// `function_start`, from the bytes of the function's FDE and of its CIE. Each
// range starts at its entry's length field and may run on past the entry.
// The FDE's address fields are not read: `function_start` is where the
// unwinder found it to begin.
inline frame_recipe read_frame_recipe(cfi_bytes fde, cfi_bytes cie, cfi_machine const& machine,
                                      uintptr_t function_start, uintptr_t pc)
{
    using namespace cfi_reading;
    cie_info info;
    cursor r;
    if (!read_cie(cie, machine, info) || !entry_body(fde, false, r))
        return no_recipe;
    unsigned const address_size = fixed_encoded_size(info.fde_encoding, machine);
    if (address_size == 0 || 2 * address_size > left(r))
        return no_recipe;
    r.at += 2 * address_size; // the function's start and length
    if (info.has_augmentation_data) {
        uint64_t const data_length = read_uleb(r, machine);
        if (!r.ok || data_length > left(r))
            return no_recipe;
        r.at += data_length;
    }

    // No CFA rule until the instructions give one, as in the unwinder.
    register_rule const unchanged = {rule_kind::unchanged, 0};
    cfa_state state = {cfa_state::other, 0, 0, 0, unchanged, unchanged, unchanged};
    cfa_program program = {function_start, pc};
    if (!run_cfa_program(info.initial_instructions, info, machine, {true, false}, program, state))
        return no_recipe;
    restore_limits const limits = {state.ra.kind != rule_kind::unchanged,
                                   state.fp.kind != rule_kind::unchanged || state.sp.kind != rule_kind::unchanged};
    if (!run_cfa_program(r, info, machine, limits, program, state))
        return no_recipe;
    return recipe_of(state, machine);
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
