// The call-frame reader of the fast trace on entries assembled by hand: one
// table, each case with the recipe it must give or the refusal ("the
// unwinder steps"). Every entry is handed over in a buffer of exactly its
// size, so the sanitizer builds see any read past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "walk/cfi_reader.h"

namespace {

using namespace zelnor::callsnap::detail;
using bytes = std::vector<uint8_t>;

// --- Assembling entries ---------------------------------------------------------

bytes operator+(bytes a, bytes const& b)
{
    // The left operand was taken by value, so appending to it leaves the caller's bytes alone and
    // a chain of + reads in the order the bytes will lie in the entry.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the low `size` bytes of the value, least significant first, and drops the rest:
// fixed(300, 2) gives 0x2c 0x01. A size above 8 would shift by more than the value's width, so
// callers stay at 8 or below.
bytes fixed(uint64_t value, unsigned size)
{
    bytes out;
    for (unsigned i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Unsigned LEB128: seven bits to a byte, low bits first, with the top bit set on each byte but the
// last. 300 leaves 0x2c with 2 still to come, so it becomes 0xac 0x02.
bytes uleb(uint64_t value)
{
    bytes out;
    // The test comes after the body so that zero still yields one byte, 0x00. An empty encoding
    // would make the reader take the next field for this one.
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        out.push_back(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
    return out;
}

// Signed LEB128: the reader extends the sign from bit 0x40 of the last byte, so encoding may stop
// only when that bit agrees with what is left of the value.
bytes sleb(int64_t value)
{
    bytes out;
    for (;;) {
        uint8_t const byte = value & 0x7f;
        value >>= 7; // arithmetic
        // -8 gives byte 0x78 and leaves -1, with bit 0x40 set, so one byte is enough. 64 gives
        // byte 0x40 and leaves 0, but the set bit would read back as negative, so a second byte
        // follows: 0xc0 0x00.
        bool const done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        out.push_back(done ? byte : byte | 0x80);
        if (done)
            return out;
    }
}

// The length counts the bytes after itself, not its own four: a body of 18 bytes makes an entry of
// 22.
bytes with_length(bytes const& body)
{
    return fixed(body.size(), 4) + body;
}

// Call frame instructions.
bytes op(cfa_op o, bytes const& operands = {}) { return bytes{code(o)} + operands; }
// The delta shares its byte with the opcode, which keeps the top two bits, so it must stay below
// 64. It counts units of the CIE's code alignment: advance(2) moves 2 bytes on x86-64 but 8 under
// an alignment of 4.
bytes advance(uint8_t delta) { return {static_cast<uint8_t>(code(cfa_op::advance_loc) | delta)}; }
// The column sits in the low six bits of the opcode byte and must stay below 64. The offset is
// multiplied by the CIE's data alignment: offset(6, 2) with -8 says that column 6 is saved at CFA
// - 16.
bytes offset(uint8_t column, uint64_t factored) { return bytes{static_cast<uint8_t>(code(cfa_op::offset) | column)} + uleb(factored); }
// Puts the column back to the rule it had at the end of the CIE's instructions, so what a case
// expects of it depends on the CIE it is paired with.
bytes restore(uint8_t column) { return {static_cast<uint8_t>(code(cfa_op::restore) | column)}; }
// Unlike offset(), this one takes plain bytes: the 8 in def_cfa(7, 8) is not scaled by the data
// alignment. The signed forms in the table are scaled, so sleb(-2) with an alignment of -8 means
// 16.
bytes def_cfa(uint64_t column, uint64_t off) { return op(cfa_op::def_cfa) + uleb(column) + uleb(off); }
// Changes the register only and keeps the offset in force, which is why a prologue that has
// reached SP + 16 goes on with FP + 16.
bytes def_cfa_register(uint64_t column) { return op(cfa_op::def_cfa_register) + uleb(column); }
bytes def_cfa_offset(uint64_t off) { return op(cfa_op::def_cfa_offset) + uleb(off); }
// On the return address column this marks the outermost frame; on the frame pointer's column the
// cases expect the register to count as unchanged.
bytes undefined(uint64_t column) { return op(cfa_op::undefined) + uleb(column); }
// The operands are the column, the block's length and the block. The result of the block is an
// address where the register is saved for `expression`, and the register's value itself for
// `val_expression`.
bytes expression(cfa_op kind, uint64_t column, bytes const& block) { return op(kind) + uleb(column) + uleb(block.size()) + block; }
// Has no column operand, since the block computes the CFA itself.
bytes def_cfa_expression(bytes const& block) { return op(cfa_op::def_cfa_expression) + uleb(block.size()) + block; }
// Pushes the register's value plus a signed offset that is not scaled. The column is added to the
// opcode, and there are 32 such opcodes, so it must stay below 32.
bytes breg(uint8_t column, int64_t off) { return bytes{static_cast<uint8_t>(code(dwarf_op::breg0) + column)} + sleb(off); }
bytes const remember = op(cfa_op::remember_state);
bytes const restore_state = op(cfa_op::restore_state);
bytes const deref = {code(dwarf_op::deref)};

// Zero times gives no bytes. The cases use it to fill the reader's store of remembered states
// exactly, and then by one too many.
bytes repeated(bytes const& b, int times)
{
    bytes out;
    for (int i = 0; i < times; ++i)
        out = out + b;
    return out;
}

// The cases fill this by position, so the order of the members is part of how the table reads; a
// member added in the middle would shift the values of each CIE written out there.
struct cie_fields {
    // Also decides how cie_entry() writes the return address column.
    uint8_t version;
    std::string augmentation;
    uint64_t code_align;
    // The factor for saved-register offsets. It is negative because registers are saved below the
    // CFA, which keeps the factored numbers small and positive.
    int64_t data_align;
    uint64_t ra_column;
    bytes augmentation_data; // after its length, for a 'z' string
    bytes instructions;
};

// Lays the fields out in the order of an .eh_frame CIE. No padding is added, so the length ends
// right after the last instruction and a case can tell to the byte where reading must stop.
bytes cie_entry(cie_fields const& f)
{
    // The four zero bytes are the id that marks a CIE; an FDE has a nonzero distance to its CIE in
    // the same place.
    bytes body = fixed(0, 4) + bytes{f.version};
    // The string is written without a terminator of its own, so the zero is added by hand; with an
    // empty augmentation it is the only byte.
    body = body + bytes(f.augmentation.begin(), f.augmentation.end()) + bytes{0};
    body = body + uleb(f.code_align) + sleb(f.data_align);
    // Version 1 stores the return address column as a plain byte, later versions as LEB128. For
    // columns below 128, as in the table, both give the same byte.
    body = body + (f.version == 1 ? bytes{static_cast<uint8_t>(f.ra_column)} : uleb(f.ra_column));
    // Only a 'z' string announces a length and data. For any other string the data is left out, so
    // the cases for "", "eh", "S" and "R" pass an empty list.
    if (!f.augmentation.empty() && f.augmentation[0] == 'z')
        body = body + uleb(f.augmentation_data.size()) + f.augmentation_data;
    return with_length(body + f.instructions);
}

// What compilers emit for x86-64 and i386: addresses as 4-byte offsets from
// themselves, and at a function's entry CFA = SP + one word, the return
// address just below it.
cie_fields x86_64_fields(bytes const& extra = {})
{
    // Columns 7 and 16 are rsp and the return address, giving CFA = SP + 8 and the return address
    // at CFA - 8. `extra` comes last, so it can override these rules, and what it sets becomes the
    // state that a restore in the FDE goes back to.
    return {1, "zR", 1, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1) + extra};
}

cie_fields i386_fields(bytes const& extra = {})
{
    // i386 numbers its registers differently: 4 is esp, 5 is ebp and 8 is the return address. With
    // a data alignment of -4, offset(8, 1) is CFA - 4.
    return {1, "zR", 1, -4, 8, {0x1b}, def_cfa(4, 4) + offset(8, 1) + extra};
}

// AArch64: instructions of 4 bytes, at a function's entry CFA = SP and the
// return address in x30 (unsaved).
cie_fields aarch64_fields(bytes const& extra = {})
{
    // No rule saves column 30, so an FDE without one of its own leaves the return address in the
    // register, and the case has to expect the unwinder. The code alignment of 4 makes each
    // advance count whole instructions.
    return {1, "zR", 4, -8, 30, {0x1b}, def_cfa(31, 0) + extra};
}

bytes x86_64_cie(bytes const& extra = {})
{
    return cie_entry(x86_64_fields(extra));
}

bytes i386_cie(bytes const& extra = {})
{
    return cie_entry(i386_fields(extra));
}

// An FDE for a 'z' CIE with 4-byte addresses.
bytes fde_entry(bytes const& instructions, bytes const& augmentation_data = {})
{
    bytes const addresses = fixed(0x1234, 4) + fixed(0x1000, 4); // the reader skips them
    // The 0x40 only has to be nonzero to mark an FDE: read() hands the CIE over separately, so
    // nothing follows the distance. The augmentation length is written even when it is 0, so this
    // layout fits 'z' CIEs only; cases without 'z' put their FDE together by hand.
    return with_length(fixed(0x40, 4) + addresses + uleb(augmentation_data.size()) + augmentation_data + instructions);
}

// Overwrites the length field alone and leaves the body as it is, so the entry claims more or
// fewer bytes than it has. The entry needs at least four bytes.
bytes set_length(bytes entry, uint32_t length)
{
    for (unsigned i = 0; i < 4; ++i)
        entry[i] = static_cast<uint8_t>(length >> (8 * i));
    return entry;
}

// Keeps the front of the entry with its old length field. The size must not exceed the entry's,
// because resize() would then pad it with zeros instead of cutting.
bytes cut(bytes entry, size_t size)
{
    entry.resize(size);
    return entry;
}

// A 64-bit entry: 0xffffffff, then the length in 8 bytes.
bytes as_64_bit(bytes const& entry)
{
    // Leaves out the old 4-byte length, so that the new one counts the same body: an entry of 22
    // bytes gets the length 18 and grows to 30.
    bytes const body(entry.begin() + 4, entry.end());
    return fixed(0xffffffff, 4) + fixed(body.size(), 8) + body;
}

// --- Recipes ------------------------------------------------------------------

frame_recipe step(cfa_rule cfa, intptr_t cfa_offset, intptr_t ra_offset, fp_rule fp = fp_rule::unchanged,
                  intptr_t fp_offset = 0)
{
    // Offsets carry their sign here: a return address one word below the CFA is -8 on x86-64. When
    // the frame pointer is unchanged its offset stays at the default 0.
    return {recipe_kind::step, cfa, cfa_offset, ra_offset, fp, fp_offset};
}

// The CFA and frame pointer fields are fillers: describe() returns before it looks at them.
frame_recipe const outermost = {recipe_kind::outermost, cfa_rule::sp_plus, 0, 0, fp_rule::unchanged, 0};
frame_recipe const unwinder = no_recipe;

// Puts the sign in words of its own so that failures read as formulas: -8 becomes " - 8" and 0
// becomes " + 0".
std::string signed_offset(intptr_t offset)
{
    return offset < 0 ? " - " + std::to_string(-offset) : " + " + std::to_string(offset);
}

// The tests compare these strings instead of the structs, so a field that is not printed is not
// compared either. fp_frame below reads "CFA = FP + 16, RA at CFA - 8, FP at CFA - 16".
std::string describe(frame_recipe const& r)
{
    // Both early returns keep the offsets out of the text, since they mean nothing when no step is
    // taken.
    if (r.kind == recipe_kind::outermost)
        return "outermost";
    if (r.kind == recipe_kind::unwinder_steps)
        return "the unwinder steps";
    // The last branch stands for the loaded CFA, the word found at FP plus the offset; brackets
    // mark the load, so "[FP - 8]" cannot be mistaken for "FP - 8".
    std::string out = r.cfa == cfa_rule::sp_plus ? "CFA = SP" + signed_offset(r.cfa_offset)
        : r.cfa == cfa_rule::fp_plus             ? "CFA = FP" + signed_offset(r.cfa_offset)
                                                 : "CFA = [FP" + signed_offset(r.cfa_offset) + "]";
    out += ", RA at CFA" + signed_offset(r.ra_offset);
    // An unchanged frame pointer adds nothing to the text, which leaves its offset out of the
    // comparison.
    if (r.fp == fp_rule::at_cfa_plus)
        out += ", FP at CFA" + signed_offset(r.fp_offset);
    else if (r.fp == fp_rule::at_fp_plus)
        out += ", FP at FP" + signed_offset(r.fp_offset);
    return out;
}

// --- The table ------------------------------------------------------------------

constexpr uintptr_t function_start = 0x401000;

// One row of the table. The two entries are complete, with their length fields, and are kept apart
// so that either can be malformed while the other stays well formed.
struct reader_case {
    char const* name;
    cfi_machine machine;
    bytes cie;
    bytes fde;
    // A rule holds from the address its advance reaches, so rows often come in pairs, one byte
    // before it and right at it.
    uintptr_t pc; // from the function's start
    // Compared through describe(), so `unwinder` stands for any refusal and does not tell which
    // check in the reader made it.
    frame_recipe expected;
};

// Builds the shared pieces first and then the rows. A prologue named here is used at several
// addresses, so a change to its advances moves the boundaries those rows depend on.
std::vector<reader_case> reader_cases()
{
    cfi_machine const x64 = x86_64_cfi;
    cfi_machine const x86 = i386_cfi;
    // push rbp / mov rsp, rbp, and the same for i386.
    bytes const x64_frame = advance(1) + def_cfa_offset(16) + offset(6, 2) + advance(3) + def_cfa_register(6);
    // The push is one byte and the mov two, so the frame pointer rule holds from address 3. On
    // x86-64 the mov has three bytes and the rule holds from 4, which is why a row at 3 there
    // still expects SP.
    bytes const x86_frame = advance(1) + def_cfa_offset(8) + offset(5, 2) + advance(2) + def_cfa_register(5);
    // What a function that realigns its stack describes once its frame pointer is set.
    bytes const x64_realigned = def_cfa(10, 0) + expression(cfa_op::expression, 6, breg(6, 0)) + def_cfa_expression(breg(6, -8) + deref);
    // The first def_cfa is replaced by the expression after it. What remains is the CFA loaded
    // from [ebp - 4] and the caller's ebp saved at ebp + 0, hence load_fp_plus with -4 and
    // at_fp_plus with 0.
    bytes const x86_realigned = def_cfa(1, 0) + expression(cfa_op::expression, 5, breg(5, 0)) + def_cfa_expression(breg(5, -4) + deref);
    // One byte of encoding and four of pointer, the data for the 'P' of a "zPLR" string; the
    // encodings for 'L' and 'R' follow it in the row.
    bytes const personality = {0x9b, 0x10, 0, 0, 0}; // indirect pcrel sdata4
    bytes const x64_cie = x86_64_cie();
    cfi_machine const a64 = aarch64_cfi;
    bytes const a64_cie = cie_entry(aarch64_fields());
    // stp x29, x30, [sp, -32]! / mov x29, sp, as GCC builds a frame record,
    // and with the return address signed first (paciasp).
    bytes const a64_frame = advance(1) + def_cfa_offset(32) + offset(29, 4) + offset(30, 3) + advance(1);
    // Signing adds one instruction in front, so each rule of a64_frame holds 4 bytes later: the
    // unsigned frame is read at 8 and this one at 12.
    bytes const a64_signed = advance(1) + op(cfa_op::negate_ra_state) + a64_frame;
    // With a data alignment of -8, offset(29, 4) is CFA - 32 and offset(30, 3) is CFA - 24. The
    // signed function expects the same recipe, as signing does not change where the address is
    // saved.
    auto const a64_record = step(cfa_rule::sp_plus, 32, -24, fp_rule::at_cfa_plus, -32);
    bytes const x86_cie = i386_cie();
    // The CFA offset stays 16 from the push, and the move only swaps SP for FP; the saved rbp is
    // at CFA - 16, below the return address.
    auto const fp_frame = step(cfa_rule::fp_plus, 16, -8, fp_rule::at_cfa_plus, -16);
    // What the x86-64 CIE alone gives. Rows whose FDE must have no effect at the address, or must
    // undo its own changes, expect exactly this.
    auto const sp8 = step(cfa_rule::sp_plus, 8, -8);
    // The trace of a def_cfa_offset(16) that was reached: rows use it against sp8 to show on which
    // side of an advance the address fell.
    auto const sp16 = step(cfa_rule::sp_plus, 16, -8);

    // Advances add up from the function's start and are scaled first. With a code alignment of 4,
    // advance(2) reaches 8, so address 7 still has the old rule; a CIE's advance(4) followed by
    // the FDE's also reaches 8. Rules placed at the reached address apply to it, and instructions
    // beyond the address are not read, so an unknown opcode there does no harm. Where a row
    // changes one thing in an otherwise good entry, keep the rest well formed, or the refusal
    // could come from elsewhere.
    return {
        // Register numbering and the usual prologue.
        {"x86-64 entry", x64, x64_cie, fde_entry({}), 0, sp8},
        {"i386 entry", x86, x86_cie, fde_entry({}), 0, step(cfa_rule::sp_plus, 4, -4)},
        {"x86-64 before the push", x64, x64_cie, fde_entry(x64_frame), 0, sp8},
        {"x86-64 after the push", x64, x64_cie, fde_entry(x64_frame), 3, step(cfa_rule::sp_plus, 16, -8, fp_rule::at_cfa_plus, -16)},
        {"x86-64 frame pointer set", x64, x64_cie, fde_entry(x64_frame), 4, fp_frame},
        {"i386 frame pointer set", x86, x86_cie, fde_entry(x86_frame), 3, step(cfa_rule::fp_plus, 8, -4, fp_rule::at_cfa_plus, -8)},
        {"x86-64: r5 is rdi, no frame pointer", x64, x64_cie, fde_entry(def_cfa_register(5)), 0, unwinder},
        {"i386: r6 is esi, no frame pointer", x86, x86_cie, fde_entry(def_cfa_register(6)), 0, unwinder},
        {"i386: a saved esi is no saved ebp", x86, x86_cie, fde_entry(offset(6, 2)), 0, step(cfa_rule::sp_plus, 4, -4)},
        {"x86-64: the i386 return column", x64, cie_entry({1, "zR", 1, -8, 8, {0x1b}, def_cfa(7, 8) + offset(8, 1)}), fde_entry({}), 0, unwinder},

        // AArch64: x29, x30 and sp, a return address signed or not.
        {"aarch64 entry: the return address still in x30", a64, a64_cie, fde_entry(a64_frame), 0, unwinder},
        {"aarch64 frame record", a64, a64_cie, fde_entry(a64_frame), 8, a64_record},
        {"aarch64 advance in 4-byte steps, before", a64, a64_cie, fde_entry(advance(1) + def_cfa_offset(32) + offset(30, 3)), 3, unwinder},
        {"aarch64 advance in 4-byte steps, at", a64, a64_cie, fde_entry(advance(1) + def_cfa_offset(32) + offset(30, 3)), 4,
         step(cfa_rule::sp_plus, 32, -24)},
        {"aarch64 CFA from x29", a64, a64_cie, fde_entry(a64_frame + def_cfa_register(29)), 8,
         step(cfa_rule::fp_plus, 32, -24, fp_rule::at_cfa_plus, -32)},
        {"aarch64: x28 is no frame pointer", a64, a64_cie, fde_entry(a64_frame + def_cfa_register(28)), 8, unwinder},
        {"aarch64 signed return address", a64, a64_cie, fde_entry(a64_signed), 12, a64_record},
        {"aarch64 signed with the B key", a64, cie_entry({1, "zRB", 4, -8, 30, {0x1b}, def_cfa(31, 0)}), fde_entry(a64_frame), 8, a64_record},
        {"negate_ra_state is no x86 instruction", x64, x64_cie, fde_entry(op(cfa_op::negate_ra_state)), 0, unwinder},
        {"the B key is no x86 augmentation", x64, cie_entry({1, "zRB", 1, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"aarch64 after an epilogue, its state restored", a64, a64_cie,
         fde_entry(a64_frame + remember + restore(30) + restore(29) + def_cfa_offset(0) + advance(1) + restore_state), 12, a64_record},
        {"aarch64 in the epilogue", a64, a64_cie,
         fde_entry(a64_frame + remember + restore(30) + restore(29) + def_cfa_offset(0) + advance(1) + restore_state), 8, unwinder},
        {"aarch64 undefined return address", a64, a64_cie, fde_entry(undefined(30)), 0, outermost},
        {"aarch64 return address in another register", a64, a64_cie, fde_entry(op(cfa_op::in_register, {30, 19})), 0, unwinder},
        {"aarch64 return address kept in x30", a64, a64_cie, fde_entry(a64_frame + op(cfa_op::same_value, {30})), 8, unwinder},

        // Each advance form, just before and at the location it reaches.
        {"advance_loc1, before", x64, x64_cie, fde_entry(op(cfa_op::advance_loc1, {10}) + def_cfa_offset(16)), 9, sp8},
        {"advance_loc1, at", x64, x64_cie, fde_entry(op(cfa_op::advance_loc1, {10}) + def_cfa_offset(16)), 10, sp16},
        {"advance_loc2, before", x64, x64_cie, fde_entry(op(cfa_op::advance_loc2) + fixed(300, 2) + def_cfa_offset(16)), 299, sp8},
        {"advance_loc2, at", x64, x64_cie, fde_entry(op(cfa_op::advance_loc2) + fixed(300, 2) + def_cfa_offset(16)), 300, sp16},
        {"advance_loc4, before", x64, x64_cie, fde_entry(op(cfa_op::advance_loc4) + fixed(70000, 4) + def_cfa_offset(16)), 69999, sp8},
        {"advance_loc4, at", x64, x64_cie, fde_entry(op(cfa_op::advance_loc4) + fixed(70000, 4) + def_cfa_offset(16)), 70000, sp16},
        {"advance scaled by the code alignment", x64, cie_entry({1, "zR", 4, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1)}),
         fde_entry(advance(2) + def_cfa_offset(16)), 7, sp8},
        {"set_loc is not followed", x64, x64_cie, fde_entry(op(cfa_op::set_loc) + fixed(0x401010, 4) + def_cfa_offset(16)), 0x20, unwinder},
        {"instructions past the address are not read", x64, x64_cie, fde_entry(advance(1) + bytes{0x3f}), 0, sp8},
        {"an unknown instruction before the address", x64, x64_cie, fde_entry(advance(1) + bytes{0x3f}), 1, unwinder},
        {"a CIE's advance carries into the FDE", x64, x86_64_cie(advance(4)), fde_entry(advance(4) + def_cfa_offset(16)), 7, sp8},

        // Remembered states.
        {"restore_state", x64, x64_cie, fde_entry(remember + def_cfa_offset(32) + offset(6, 4) + advance(1) + restore_state), 1, sp8},
        {"before restore_state", x64, x64_cie, fde_entry(remember + def_cfa_offset(32) + offset(6, 4) + advance(1) + restore_state), 0,
         step(cfa_rule::sp_plus, 32, -8, fp_rule::at_cfa_plus, -32)},
        {"nested to the limit", x64, x64_cie,
         fde_entry(repeated(remember, cfi_reading::remembered_states) + def_cfa_offset(16) + repeated(restore_state, cfi_reading::remembered_states)), 0, sp8},
        {"nested past the limit", x64, x64_cie,
         fde_entry(repeated(remember, cfi_reading::remembered_states + 1)), 0, unwinder},
        {"restore_state with nothing remembered", x64, x64_cie, fde_entry(restore_state), 0, unwinder},
        {"remembered in the CIE, restored in the FDE", x64, x86_64_cie(remember), fde_entry(restore_state), 0, unwinder},

        // Ways to define the CFA.
        {"def_cfa_sf", x64, x64_cie, fde_entry(offset(6, 2) + op(cfa_op::def_cfa_sf, {6}) + sleb(-2)), 0, fp_frame},
        {"def_cfa_offset_sf", x64, x64_cie, fde_entry(op(cfa_op::def_cfa_offset_sf) + sleb(-2)), 0, sp16},
        {"the CFA from another register", x64, x64_cie, fde_entry(def_cfa(3, 16)), 0, unwinder},
        {"no CFA rule", x64, cie_entry({1, "zR", 1, -8, 16, {0x1b}, offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"only an offset for the CFA", x64, cie_entry({1, "zR", 1, -8, 16, {0x1b}, offset(16, 1)}), fde_entry(def_cfa_offset(8)), 0, unwinder},
        {"x86-64 realigned stack", x64, x64_cie, fde_entry(x64_realigned), 0, step(cfa_rule::load_fp_plus, -8, -8, fp_rule::at_fp_plus, 0)},
        {"i386 realigned stack", x86, x86_cie, fde_entry(x86_realigned), 0, step(cfa_rule::load_fp_plus, -4, -4, fp_rule::at_fp_plus, 0)},
        {"def_cfa_offset keeps a loaded CFA", x64, x64_cie, fde_entry(x64_realigned + def_cfa_offset(64)), 0,
         step(cfa_rule::load_fp_plus, -8, -8, fp_rule::at_fp_plus, 0)},
        {"def_cfa_register after an expression", x64, x64_cie, fde_entry(def_cfa_offset(16) + def_cfa_expression(breg(6, -8) + deref) + def_cfa_register(6)), 0,
         step(cfa_rule::fp_plus, 16, -8)},
        {"an expression without deref", x64, x64_cie, fde_entry(def_cfa_expression(breg(6, 16))), 0, unwinder},
        {"an expression on the stack pointer", x64, x64_cie, fde_entry(def_cfa_expression(breg(7, 8) + deref)), 0, unwinder},
        {"an expression with more after it", x64, x64_cie, fde_entry(def_cfa_expression(breg(6, -8) + deref + deref)), 0, unwinder},

        // restore.
        {"restore to unsaved", x64, x64_cie, fde_entry(offset(6, 2) + advance(1) + restore(6)), 1, sp8},
        {"restore_extended to unsaved", x64, x64_cie, fde_entry(offset(6, 2) + advance(1) + op(cfa_op::restore_extended, {6})), 1, sp8},
        {"restore where the CIE saves the frame pointer", x64, x86_64_cie(offset(6, 2)), fde_entry(restore(6)), 0, unwinder},
        {"restore where the CIE leaves the stack pointer undefined", x64, x86_64_cie(undefined(7)), fde_entry(restore(3)), 0, unwinder},
        {"the CIE leaves the stack pointer undefined", x64, x86_64_cie(undefined(7)), fde_entry({}), 0, sp8},
        {"restore of the return address", x64, x64_cie, fde_entry(restore(16)), 0, unwinder},
        {"i386 restore of the return address", x86, x86_cie, fde_entry(restore(8)), 0, unwinder},

        // Register rules.
        {"offset_extended", x64, x64_cie, fde_entry(op(cfa_op::offset_extended, {6, 2})), 0, step(cfa_rule::sp_plus, 8, -8, fp_rule::at_cfa_plus, -16)},
        {"offset_extended_sf", x64, x64_cie, fde_entry(op(cfa_op::offset_extended_sf, {6}) + sleb(2)), 0, step(cfa_rule::sp_plus, 8, -8, fp_rule::at_cfa_plus, -16)},
        {"val_offset of the frame pointer", x64, x64_cie, fde_entry(op(cfa_op::val_offset, {6, 2})), 0, unwinder},
        {"val_offset_sf of the frame pointer", x64, x64_cie, fde_entry(op(cfa_op::val_offset_sf, {6}) + sleb(-2)), 0, unwinder},
        {"val_offset of another register", x64, x64_cie, fde_entry(op(cfa_op::val_offset, {3, 2})), 0, sp8},
        {"the frame pointer in another register", x64, x64_cie, fde_entry(op(cfa_op::in_register, {6, 3})), 0, unwinder},
        {"another register in the frame pointer", x64, x64_cie, fde_entry(op(cfa_op::in_register, {3, 6})), 0, sp8},
        {"the return address in a register", x64, x64_cie, fde_entry(op(cfa_op::in_register, {16, 0})), 0, unwinder},
        {"val_expression of the frame pointer", x64, x64_cie, fde_entry(expression(cfa_op::val_expression, 6, breg(6, 0))), 0, unwinder},
        {"the frame pointer by another expression", x64, x64_cie, fde_entry(expression(cfa_op::expression, 6, breg(7, 0))), 0, unwinder},
        {"the stack pointer saved", x64, x64_cie, fde_entry(offset(7, 2)), 0, unwinder},
        {"undefined frame pointer stays", x64, x64_cie, fde_entry(undefined(6)), 0, sp8},
        {"same_value after a save", x64, x64_cie, fde_entry(offset(6, 2) + op(cfa_op::same_value, {6})), 0, sp8},
        {"x86-64 undefined return address", x64, x64_cie, fde_entry(undefined(16)), 0, outermost},
        {"i386 undefined return address", x86, x86_cie, fde_entry(undefined(8)), 0, outermost},
        {"return address not where a word below the CFA", x64, x64_cie, fde_entry(offset(16, 2)), 0, step(cfa_rule::sp_plus, 8, -16)},
        {"GNU_args_size", x64, x64_cie, fde_entry(op(cfa_op::gnu_args_size, {16}) + def_cfa_offset(16)), 0, sp16},
        {"GNU_negative_offset_extended", x64, x64_cie, fde_entry(op(cfa_op::gnu_negative_offset_extended, {6, 2})), 0, unwinder},

        // Augmentations and versions.
        {"personality and LSDA", x64, cie_entry({1, "zPLR", 1, -8, 16, personality + bytes{0x1b, 0x1b}, def_cfa(7, 8) + offset(16, 1)}),
         fde_entry(def_cfa_offset(16), fixed(0x2000, 4)), 0, sp16},
        {"signal frame", x64, cie_entry({1, "zRS", 1, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"unknown augmentation", x64, cie_entry({1, "zRX", 1, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"augmentation without z", x64, cie_entry({1, "eh", 1, -8, 16, {}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"a lone S: a signal frame without z", x64, cie_entry({1, "S", 1, -8, 16, {}, def_cfa(7, 8) + offset(16, 1)}),
         with_length(fixed(0x40, 4) + fixed(0x401000, 8) + fixed(0x100, 8)), 0, unwinder},
        {"a lone R, L or P without z", x64, cie_entry({1, "R", 1, -8, 16, {}, def_cfa(7, 8) + offset(16, 1)}),
         with_length(fixed(0x40, 4) + fixed(0x401000, 8) + fixed(0x100, 8)), 0, unwinder},
        {"no augmentation, x86-64 absolute addresses", x64, cie_entry({1, "", 1, -8, 16, {}, def_cfa(7, 8) + offset(16, 1)}),
         with_length(fixed(0x40, 4) + fixed(0x401000, 8) + fixed(0x100, 8) + def_cfa_offset(16)), 0, sp16},
        {"no augmentation, i386 absolute addresses", x86, cie_entry({1, "", 1, -4, 8, {}, def_cfa(4, 4) + offset(8, 1)}),
         with_length(fixed(0x40, 4) + fixed(0x401000, 4) + fixed(0x100, 4) + def_cfa_offset(8)), 0, step(cfa_rule::sp_plus, 8, -4)},
        {"version 3", x64, cie_entry({3, "zR", 1, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, sp8},
        {"version 4", x64, cie_entry({4, "zR", 1, -8, 16, {0x1b}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"addresses in LEB128", x64, cie_entry({1, "zR", 1, -8, 16, {0x01}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},
        {"aligned addresses", x64, cie_entry({1, "zR", 1, -8, 16, {0x50}, def_cfa(7, 8) + offset(16, 1)}), fde_entry({}), 0, unwinder},

        // Lengths.
        {"FDE longer than its bytes", x64, x64_cie, set_length(fde_entry(def_cfa_offset(16)), 64), 0, unwinder},
        {"CIE longer than its bytes", x64, set_length(x64_cie, 64), fde_entry({}), 0, unwinder},
        {"FDE cut inside an instruction", x64, x64_cie, fde_entry(op(cfa_op::def_cfa_offset)), 0, unwinder},
        {"FDE cut inside an expression", x64, x64_cie, fde_entry(op(cfa_op::def_cfa_expression, {3, 0x76})), 0, unwinder},
        {"FDE augmentation length past the end", x64, x64_cie, with_length(fixed(0x40, 4) + fixed(0, 8) + uleb(9) + bytes{1, 2}), 0, unwinder},
        {"CIE cut inside its augmentation", x64, with_length(fixed(0, 4) + bytes{1, 'z', 'R'}), fde_entry({}), 0, unwinder},
        {"CIE without its augmentation data", x64, with_length(fixed(0, 4) + bytes{1, 'z', 'R', 0, 1, 0x78, 16, 5, 0x1b}), fde_entry({}), 0, unwinder},
        {"fewer bytes than a length", x64, x64_cie, bytes{8, 0}, 0, unwinder},
        {"no bytes", x64, x64_cie, bytes{}, 0, unwinder},
        {"64-bit FDE", x64, x64_cie, as_64_bit(fde_entry({})), 0, unwinder},
        {"64-bit CIE", x64, as_64_bit(x64_cie), fde_entry({}), 0, unwinder},
        {"end marker as the FDE", x64, x64_cie, fixed(0, 4) + fde_entry({}), 0, unwinder},
        {"a CIE as the FDE", x64, x64_cie, x64_cie, 0, unwinder},
        {"an FDE as the CIE", x64, fde_entry({}), fde_entry({}), 0, unwinder},
        {"bytes after the entry are not read", x64, x64_cie + bytes{0xff, 0xff}, fde_entry(def_cfa_offset(16)) + bytes{0x01, 0x0e}, 0, sp16},
        {"a number longer than a word", x64, x64_cie, fde_entry(op(cfa_op::def_cfa_offset) + bytes(10, 0x80) + bytes{0}), 0, unwinder},
        {"i386: a number longer than a word", x86, x86_cie, fde_entry(op(cfa_op::def_cfa_offset) + bytes(5, 0x80) + bytes{0}), 0, unwinder},
        {"i386: a number as long as a word", x86, x86_cie, fde_entry(op(cfa_op::def_cfa_offset) + bytes{0x88, 0x80, 0x80, 0x80, 0}), 0, step(cfa_rule::sp_plus, 8, -4)},
    };
}

// A buffer of exactly the entry's size, so that a sanitizer sees a read past it.
struct exact_copy {
    // Allocated at exactly the entry's size, because a vector may have spare capacity that would
    // hide a read just past the end.
    std::unique_ptr<uint8_t[]> data;
    // Points into `data`, so it is valid only as long as this object lives.
    cfi_bytes range;

    // An empty entry still gets a non-null pointer from new[], with both ends of the range equal:
    // the reader sees no bytes, not a null range.
    explicit exact_copy(bytes const& b) : data(new uint8_t[b.size()])
    {
        std::copy(b.begin(), b.end(), data.get());
        range = {data.get(), data.get() + b.size()};
    }
};

// Takes the CIE first, as the rows do, while the reader takes the FDE's range first; both are of
// the same type, so the compiler would not notice a swap.
frame_recipe read(cfi_machine const& machine, bytes const& cie, bytes const& fde, uintptr_t pc)
{
    // Named locals keep both buffers alive through the call; the recipe is returned by value and
    // needs neither afterwards.
    exact_copy const c(cie);
    exact_copy const f(fde);
    // The function's start is passed along with the absolute address because the reader does not
    // take it from the FDE, whose address fields here are fillers.
    return read_frame_recipe(f.range, c.range, machine, function_start, function_start + pc);
}

TEST(CfiReader, GivesTheRecipeOrRefusesForEachCase)
{
    // EXPECT lets the loop run on after a mismatch, so one run names each failing row instead of
    // only the first.
    for (reader_case const& c : reader_cases())
        EXPECT_EQ(describe(read(c.machine, c.cie, c.fde, c.pc)), describe(c.expected)) << c.name;
}

// Any cut of an entry leaves its length field running past the bytes: each
// one is refused, and none is read past.
TEST(CfiReader, RefusesEveryCutOfAnEntry)
{
    // Uses the longest augmentation, with a personality pointer and an LSDA encoding, so that the
    // cuts also fall inside the string, its data and the pointer.
    bytes const cie = cie_entry({1, "zPLR", 1, -8, 16, bytes{0x9b, 0x10, 0, 0, 0, 0x1b, 0x1b}, def_cfa(7, 8) + offset(16, 1)});
    // Address 4 is where the second advance lands (1 + 3), so each instruction takes effect. The
    // last two replace the earlier CFA and frame pointer rules, which leaves a CFA loaded from [FP
    // - 8] and the frame pointer saved at FP + 0.
    bytes const fde = fde_entry(advance(1) + def_cfa_offset(16) + offset(6, 2) + advance(3) + def_cfa_register(6)
                                    + def_cfa_expression(breg(6, -8) + deref) + expression(cfa_op::expression, 6, breg(6, 0)),
                                fixed(0x2000, 4));
    // The whole entries must give a recipe first. Were they refused for some other reason, both
    // loops below would pass without testing a cut, so a failure here ends the test.
    ASSERT_EQ(describe(read(x86_64_cfi, cie, fde, 4)), describe(step(cfa_rule::load_fp_plus, -8, -8, fp_rule::at_fp_plus, 0)));
    // Runs from no bytes to one short of the whole. Below size 4 even the length field is
    // incomplete; from 4 on it is intact and claims more than the buffer holds.
    for (size_t size = 0; size < fde.size(); ++size)
        EXPECT_EQ(describe(read(x86_64_cfi, cie, cut(fde, size), 4)), describe(unwinder)) << "FDE cut to " << size;
    // The same for the CIE, with the FDE whole again, so that a refusal can only come from the cut
    // CIE.
    for (size_t size = 0; size < cie.size(); ++size)
        EXPECT_EQ(describe(read(x86_64_cfi, cut(cie, size), fde, 4)), describe(unwinder)) << "CIE cut to " << size;
}

} // namespace
