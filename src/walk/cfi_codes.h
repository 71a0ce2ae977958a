// The names of call frame information: the instructions the reader follows
// (cfi_reader.h) and its tests assemble, the two expression operations it
// recognises, and per machine the DWARF numbers of the registers a recipe
// follows. A new machine is one more cfi_machine here.
#ifndef ZELNOR_CALLSNAP_WALK_CFI_CODES_H
#define ZELNOR_CALLSNAP_WALK_CFI_CODES_H

#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace detail {

// Call frame instructions. The first three carry their operand in the low
// six bits (`primary_mask` separates it); the rest are whole bytes.
enum class cfa_op : uint8_t {
    advance_loc = 0x40,
    offset = 0x80,
    restore = 0xc0,
    nop = 0x00,
    set_loc = 0x01,
    advance_loc1 = 0x02,
    advance_loc2 = 0x03,
    advance_loc4 = 0x04,
    offset_extended = 0x05,
    restore_extended = 0x06,
    undefined = 0x07,
    same_value = 0x08,
    in_register = 0x09, // DW_CFA_register
    remember_state = 0x0a,
    restore_state = 0x0b,
    def_cfa = 0x0c,
    def_cfa_register = 0x0d,
    def_cfa_offset = 0x0e,
    def_cfa_expression = 0x0f,
    expression = 0x10,
    offset_extended_sf = 0x11,
    def_cfa_sf = 0x12,
    def_cfa_offset_sf = 0x13,
    val_offset = 0x14,
    val_offset_sf = 0x15,
    val_expression = 0x16,
    // AArch64: the return address's signing state flips (GNU_window_save on
    // SPARC, which no machine here is).
    negate_ra_state = 0x2d,
    gnu_args_size = 0x2e,
    gnu_negative_offset_extended = 0x2f,
};
constexpr uint8_t primary_mask = 0xc0;

// The expression operations of the one form a recipe follows.
enum class dwarf_op : uint8_t {
    deref = 0x06,
    breg0 = 0x70, // breg<n> is breg0 + n
};

// The registers a recipe follows and the size of an address, for the
// machine the entries describe.
struct cfi_machine {
    unsigned fp_column;
    unsigned sp_column;
    unsigned ra_column;
    unsigned address_size;
    // Return addresses may be signed (negate_ra_state, the 'B' key
    // augmentation): the walk strips them as it reads them.
    bool signs_return_addresses;
};

constexpr cfi_machine x86_64_cfi = {6, 7, 16, 8, false};  // rbp, rsp, rip
constexpr cfi_machine i386_cfi = {5, 4, 8, 4, false};     // ebp, esp, eip
constexpr cfi_machine aarch64_cfi = {29, 31, 30, 8, true}; // x29, sp, x30

constexpr uint8_t code(cfa_op op)
{
    return static_cast<uint8_t>(op);
}

constexpr uint8_t code(dwarf_op op)
{
    return static_cast<uint8_t>(op);
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
