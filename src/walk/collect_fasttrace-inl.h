// collect() on x86 Linux through a cache of frame recipes.
//
// The unwinder re-reads the call frame information of every frame on every
// walk. On x86 nearly every frame steps the same simple way: the caller's
// frame address (CFA) is the stack or frame pointer plus a constant (or, in a
// function that realigns its stack, a word read below the frame pointer),
// the return address lies just below the CFA, and the caller's frame pointer
// is either unchanged or saved at a fixed slot. Such a recipe is worked out
// once per return address, from the frame description the unwinder itself
// finds (_Unwind_Find_FDE of the static libgcc: lock-free), and kept in a
// fixed table of atomic words. A walk then reads a few words per frame.
//
// Any frame the recipes cannot describe (signal frames, other expressions,
// unusual register rules, no frame description) sends the whole walk to the
// unwinder, so the addresses are always the unwinder's. No allocation, no
// lock, no system call.
//
// Limit: a recipe stays cached after its library is unloaded. Code with other
// frame information mapped later at the very same addresses would be stepped
// with the old recipe; the walk then still reads only words within a frame's
// reach above the stack pointer, and gives way to the unwinder when the
// recipe points anywhere else.
#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace detail {

// Bases of the encoded pointers of a frame description; `func` is the start
// of the function it covers.
struct fde_bases {
    void* text;
    void* data;
    void* func;
};

} // namespace detail
} // namespace callsnap
} // namespace zelnor

extern "C" void const* _Unwind_Find_FDE(void* pc, zelnor::callsnap::detail::fde_bases* bases);

namespace zelnor {
namespace callsnap {
namespace detail {

#ifdef CALLSNAP_WALK_SEAM
// Test programs that compile the walker in can send every walk to the
// unwinder, to compare, and see how often the recipes gave way to it.
thread_local bool walk_seam_unwinder_only = false;
thread_local size_t walk_seam_fallbacks = 0;
#endif

namespace {

constexpr uintptr_t word = sizeof(void*);

// DWARF register numbers of the registers a recipe follows.
#if defined(__x86_64__)
constexpr unsigned fp_column = 6; // rbp
constexpr unsigned sp_column = 7; // rsp
#else
constexpr unsigned fp_column = 5; // ebp
constexpr unsigned sp_column = 4; // esp
#endif

// --- Recipes --------------------------------------------------------------------

// Where the CFA comes from. A function that realigns its stack keeps the
// incoming stack pointer in a slot below its frame pointer: its CFA is read
// from FP + offset.
enum class cfa_rule : uint8_t { sp_plus, fp_plus, load_fp_plus };

// Where the caller's frame pointer comes from.
enum class fp_rule : uint8_t { unchanged, at_cfa_plus, at_fp_plus };

struct frame_recipe {
    bool outermost; // the return address is undefined: the walk ends here
    cfa_rule cfa;
    intptr_t cfa_offset;
    intptr_t ra_offset; // the return address lies at CFA + ra_offset
    fp_rule fp;
    intptr_t fp_offset;
};

// How one register is recovered, as far as a recipe can follow it.
enum class rule_kind : uint8_t { unchanged, undefined, saved, saved_from_fp, other };

struct register_rule {
    rule_kind kind;
    intptr_t offset; // from the CFA (`saved`) or the frame pointer (`saved_from_fp`)
};

struct cfa_state {
    enum : uint8_t { register_plus, loaded, other } cfa_kind;
    unsigned cfa_register;
    intptr_t cfa_offset;
    intptr_t loaded_offset; // kept apart: a def_cfa_offset does not touch it
    register_rule ra;
    register_rule fp;
    register_rule sp;
};

struct cfi_reader {
    uint8_t const* at;
    uint8_t const* end;
    bool ok;
};

uint8_t read_u8(cfi_reader& r)
{
    if (r.at >= r.end) {
        r.ok = false;
        return 0;
    }
    return *r.at++;
}

uint64_t read_fixed(cfi_reader& r, unsigned bytes)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) // little-endian
        value |= uint64_t{read_u8(r)} << (8 * i);
    return value;
}

// A LEB128 number: its bits, how many were read, and the last byte.
struct leb128 {
    uint64_t value;
    unsigned shift;
    uint8_t last;
};

leb128 read_leb128(cfi_reader& r)
{
    leb128 number = {0, 0, 0};
    do {
        number.last = read_u8(r);
        if (number.shift < 64)
            number.value |= uint64_t{number.last & 0x7fu} << number.shift;
        number.shift += 7;
    } while ((number.last & 0x80) != 0 && r.ok);
    return number;
}

uint64_t read_uleb(cfi_reader& r)
{
    return read_leb128(r).value;
}

int64_t read_sleb(cfi_reader& r)
{
    leb128 number = read_leb128(r);
    if (number.shift < 64 && (number.last & 0x40) != 0)
        number.value |= ~uint64_t{0} << number.shift;
    return static_cast<int64_t>(number.value);
}

// Steps over one pointer in the given encoding; only its size matters here.
void skip_encoded(cfi_reader& r, uint8_t encoding)
{
    if (encoding == 0xff) // omitted
        return;
    if ((encoding & 0x70) == 0x50) { // aligned: not produced on x86
        r.ok = false;
        return;
    }
    switch (encoding & 0x0f) {
    case 0x00: read_fixed(r, word); break; // absolute
    case 0x01: read_uleb(r); break;
    case 0x09: read_sleb(r); break;
    case 0x02: case 0x0a: read_fixed(r, 2); break;
    case 0x03: case 0x0b: read_fixed(r, 4); break;
    case 0x04: case 0x0c: read_fixed(r, 8); break;
    default: r.ok = false;
    }
}

struct cie_info {
    uint64_t code_align;
    int64_t data_align;
    uint64_t ra_column;
    uint8_t fde_encoding;
    bool has_augmentation_data; // 'z'
    cfi_reader initial_instructions;
};

// Reads the common information entry; false for anything unusual (signal
// frames among them).
bool read_cie(uint8_t const* cie, cie_info& info)
{
    cfi_reader r = {cie, cie + 8, true};
    uint64_t const length = read_fixed(r, 4);
    if (length == 0 || length == 0xffffffff || read_fixed(r, 4) != 0)
        return false;
    r.end = cie + 4 + length;
    uint8_t const version = read_u8(r);
    if (version != 1 && version != 3)
        return false;
    char const* const augmentation = reinterpret_cast<char const*>(r.at);
    while (read_u8(r) != 0 && r.ok) {
    }
    info.code_align = read_uleb(r);
    info.data_align = read_sleb(r);
    info.ra_column = version == 1 ? read_u8(r) : read_uleb(r);
    info.fde_encoding = 0; // absolute
    info.has_augmentation_data = augmentation[0] == 'z';
    if (augmentation[0] != 0 && !info.has_augmentation_data)
        return false;
    if (info.has_augmentation_data) {
        uint64_t const data_length = read_uleb(r);
        if (!r.ok || data_length > static_cast<uint64_t>(r.end - r.at))
            return false;
        cfi_reader data = {r.at, r.at + data_length, true};
        for (char const* letter = augmentation + 1; *letter != 0; ++letter) {
            switch (*letter) {
            case 'R': info.fde_encoding = read_u8(data); break;
            case 'L': read_u8(data); break;
            case 'P': skip_encoded(data, read_u8(data)); break;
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

// The one expression form a recipe follows: the frame pointer plus an
// offset, then, when `dereferenced`, the word stored there.
bool read_fp_expression(cfi_reader block, bool dereferenced, intptr_t& offset)
{
    if (read_u8(block) != 0x70 + fp_column) // DW_OP_breg<fp>
        return false;
    offset = static_cast<intptr_t>(read_sleb(block));
    if (dereferenced && read_u8(block) != 0x06) // DW_OP_deref
        return false;
    return block.ok && block.at == block.end;
}

void set_rule(cfa_state& state, uint64_t column, uint64_t ra_column, register_rule rule)
{
    if (column == ra_column)
        state.ra = rule;
    else if (column == fp_column)
        state.fp = rule;
    else if (column == sp_column)
        state.sp = rule;
}

constexpr int remembered_states = 8;

// Runs call frame instructions over `state` for the code from `location` up to
// and including `target`. False on anything a recipe does not cover.
bool run_cfa_program(cfi_reader r, cie_info const& cie, uintptr_t location, uintptr_t target,
                     bool cie_sets_fp_or_sp, cfa_state& state)
{
    cfa_state remembered[remembered_states];
    int depth = 0;
    uint64_t const ra = cie.ra_column;
    register_rule const other = {rule_kind::other, 0};
    while (r.at < r.end && r.ok && location <= target) {
        uint8_t const op = read_u8(r);
        uint8_t const low = op & 0x3f;
        switch (op & 0xc0) {
        case 0x40: // advance_loc
            location += low * cie.code_align;
            continue;
        case 0x80: // offset
            set_rule(state, low, ra, {rule_kind::saved, static_cast<intptr_t>(read_uleb(r) * cie.data_align)});
            continue;
        case 0xc0: // restore: the unwinder makes the register unsaved
            if (low == ra || cie_sets_fp_or_sp)
                return false;
            set_rule(state, low, ra, {rule_kind::unchanged, 0});
            continue;
        }
        switch (op) {
        case 0x00: break; // nop
        case 0x02: location += read_fixed(r, 1) * cie.code_align; break;
        case 0x03: location += read_fixed(r, 2) * cie.code_align; break;
        case 0x04: location += read_fixed(r, 4) * cie.code_align; break;
        case 0x05: { // offset_extended
            uint64_t const column = read_uleb(r);
            set_rule(state, column, ra, {rule_kind::saved, static_cast<intptr_t>(read_uleb(r) * cie.data_align)});
            break;
        }
        case 0x11: { // offset_extended_sf
            uint64_t const column = read_uleb(r);
            set_rule(state, column, ra, {rule_kind::saved, static_cast<intptr_t>(read_sleb(r) * cie.data_align)});
            break;
        }
        case 0x06: { // restore_extended
            uint64_t const column = read_uleb(r);
            if (column == ra || cie_sets_fp_or_sp)
                return false;
            set_rule(state, column, ra, {rule_kind::unchanged, 0});
            break;
        }
        case 0x07: set_rule(state, read_uleb(r), ra, {rule_kind::undefined, 0}); break;
        case 0x08: set_rule(state, read_uleb(r), ra, {rule_kind::unchanged, 0}); break; // same_value
        case 0x09: { // register
            uint64_t const column = read_uleb(r);
            read_uleb(r);
            set_rule(state, column, ra, other);
            break;
        }
        case 0x14: case 0x15: { // val_offset(_sf)
            uint64_t const column = read_uleb(r);
            if (op == 0x14)
                read_uleb(r);
            else
                read_sleb(r);
            set_rule(state, column, ra, other);
            break;
        }
        case 0x10: case 0x16: { // expression, val_expression
            uint64_t const column = read_uleb(r);
            uint64_t const length = read_uleb(r);
            if (!r.ok || length > static_cast<uint64_t>(r.end - r.at))
                return false;
            cfi_reader const block = {r.at, r.at + length, true};
            r.at += length;
            register_rule rule = other;
            if (op == 0x10 && read_fp_expression(block, false, rule.offset))
                rule.kind = rule_kind::saved_from_fp;
            set_rule(state, column, ra, rule);
            break;
        }
        case 0x0a: // remember_state
            if (depth == remembered_states)
                return false;
            remembered[depth++] = state;
            break;
        case 0x0b: // restore_state
            if (depth == 0)
                return false;
            state = remembered[--depth];
            break;
        case 0x0c: // def_cfa
            state.cfa_register = static_cast<unsigned>(read_uleb(r));
            state.cfa_offset = static_cast<intptr_t>(read_uleb(r));
            state.cfa_kind = cfa_state::register_plus;
            break;
        case 0x12: // def_cfa_sf
            state.cfa_register = static_cast<unsigned>(read_uleb(r));
            state.cfa_offset = static_cast<intptr_t>(read_sleb(r) * cie.data_align);
            state.cfa_kind = cfa_state::register_plus;
            break;
        case 0x0d: // def_cfa_register
            state.cfa_register = static_cast<unsigned>(read_uleb(r));
            state.cfa_kind = cfa_state::register_plus;
            break;
        case 0x0e: state.cfa_offset = static_cast<intptr_t>(read_uleb(r)); break; // def_cfa_offset
        case 0x13: state.cfa_offset = static_cast<intptr_t>(read_sleb(r) * cie.data_align); break;
        case 0x0f: { // def_cfa_expression
            uint64_t const length = read_uleb(r);
            if (!r.ok || length > static_cast<uint64_t>(r.end - r.at))
                return false;
            cfi_reader const block = {r.at, r.at + length, true};
            r.at += length;
            state.cfa_kind = read_fp_expression(block, true, state.loaded_offset) ? cfa_state::loaded : cfa_state::other;
            break;
        }
        case 0x2e: read_uleb(r); break; // GNU_args_size: no bearing on the caller's registers
        default: return false; // set_loc, GNU_negative_offset_extended, vendor codes
        }
    }
    return r.ok;
}

// Works out the recipe for the frame whose return address is `ip`, as the
// unwinder would step it. False where the unwinder must step.
bool read_recipe(uintptr_t ip, frame_recipe& recipe)
{
    fde_bases bases;
    // The call lies before the return address, which may already belong to
    // the next function.
    auto const fde = static_cast<uint8_t const*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ip - 1), &bases));
    if (fde == nullptr)
        return false; // perhaps a signal frame, which the unwinder recognises by its code
    cfi_reader r = {fde, fde + 8, true};
    uint64_t const length = read_fixed(r, 4);
    if (length == 0xffffffff)
        return false;
    r.end = fde + 4 + length;
    uint8_t const* const cie_pointer = r.at;
    auto const cie = cie_pointer - read_fixed(r, 4);

    cie_info info;
    if (!read_cie(cie, info))
        return false;
    skip_encoded(r, info.fde_encoding);          // start
    skip_encoded(r, info.fde_encoding & 0x0f);   // length
    if (info.has_augmentation_data) {
        uint64_t const data_length = read_uleb(r);
        if (!r.ok || data_length > static_cast<uint64_t>(r.end - r.at))
            return false;
        r.at += data_length;
    }
    if (!r.ok)
        return false;

    uintptr_t const start = reinterpret_cast<uintptr_t>(bases.func);
    register_rule const unchanged = {rule_kind::unchanged, 0};
    cfa_state state = {cfa_state::register_plus, sp_column, 0, 0, unchanged, unchanged, unchanged};
    if (!run_cfa_program(info.initial_instructions, info, start, ip - 1, false, state))
        return false;
    bool const cie_sets_fp_or_sp = state.fp.kind != rule_kind::unchanged || state.sp.kind != rule_kind::unchanged;
    if (!run_cfa_program(r, info, start, ip - 1, cie_sets_fp_or_sp, state))
        return false;

    recipe = frame_recipe{};
    if (state.ra.kind == rule_kind::undefined) {
        recipe.outermost = true;
        return true;
    }
    if (state.ra.kind != rule_kind::saved || state.fp.kind == rule_kind::other
        || (state.sp.kind != rule_kind::unchanged && state.sp.kind != rule_kind::undefined))
        return false;
    if (state.cfa_kind == cfa_state::loaded)
        recipe.cfa = cfa_rule::load_fp_plus;
    else if (state.cfa_kind == cfa_state::register_plus && state.cfa_register == sp_column)
        recipe.cfa = cfa_rule::sp_plus;
    else if (state.cfa_kind == cfa_state::register_plus && state.cfa_register == fp_column)
        recipe.cfa = cfa_rule::fp_plus;
    else
        return false;
    recipe.cfa_offset = recipe.cfa == cfa_rule::load_fp_plus ? state.loaded_offset : state.cfa_offset;
    recipe.ra_offset = state.ra.offset;
    // An undefined frame pointer is left as it is, as the unwinder does.
    recipe.fp = state.fp.kind == rule_kind::saved ? fp_rule::at_cfa_plus
        : state.fp.kind == rule_kind::saved_from_fp ? fp_rule::at_fp_plus : fp_rule::unchanged;
    recipe.fp_offset = state.fp.offset;
    return true;
}

// --- The cache ------------------------------------------------------------------

// One word per slot: the return address in the low 47 bits (every x86 user
// code address below the 5-level paging hint), the packed recipe above it.
// A slot is written whole, so racing writers and readers see either word.
//
// Packed recipe, 17 bits. Bits 0-1: the CFA rule, with 3 for the two
// recipes that need no other field: outermost, or the unwinder must step
// this frame. Bits 6-16: the CFA offset in words, below the frame pointer
// for a loaded CFA. Bits 2-5: k, where the caller's frame pointer lies: 0
// unchanged, else CFA - k words; with a loaded CFA it must lie at FP + 0,
// and k is 0. The return address lies at CFA - 1 word.
constexpr unsigned address_bits = 47;
constexpr uint64_t address_mask = (uint64_t{1} << address_bits) - 1;
constexpr uint64_t special_rule = 3;
constexpr uint64_t outermost_recipe = special_rule;
constexpr uint64_t needs_unwinder = special_rule | 1u << 2;
constexpr unsigned fp_slot_shift = 2;
constexpr uint64_t fp_slot_limit = 16;
constexpr unsigned cfa_words_shift = 6;
constexpr uint64_t cfa_words_limit = 1u << 11;

constexpr unsigned slot_bits = 12;
std::atomic<uint64_t> recipe_slots[1u << slot_bits];
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the recipe cache must not lock");

std::atomic<uint64_t>& slot_for(uintptr_t ip)
{
    uint64_t const mixed = uint64_t{ip} * 0x9e3779b97f4a7c15u;
    return recipe_slots[mixed >> (64 - slot_bits)];
}

// The packed form of a recipe, or 0 if it does not fit.
uint64_t pack(frame_recipe const& recipe)
{
    intptr_t const w = static_cast<intptr_t>(word);
    if (recipe.outermost)
        return outermost_recipe;
    bool const loaded = recipe.cfa == cfa_rule::load_fp_plus;
    intptr_t const cfa_words = (loaded ? -recipe.cfa_offset : recipe.cfa_offset) / w;
    if (recipe.ra_offset != -w || recipe.cfa_offset % w != 0 || cfa_words < 0
        || static_cast<uint64_t>(cfa_words) >= cfa_words_limit)
        return 0;
    uint64_t fp_slot = 0;
    if (loaded) {
        if (recipe.fp != fp_rule::at_fp_plus || recipe.fp_offset != 0)
            return 0;
    } else if (recipe.fp == fp_rule::at_fp_plus) {
        return 0;
    } else if (recipe.fp == fp_rule::at_cfa_plus) {
        if (recipe.fp_offset >= 0 || recipe.fp_offset % w != 0 || -recipe.fp_offset / w >= static_cast<intptr_t>(fp_slot_limit))
            return 0;
        fp_slot = static_cast<uint64_t>(-recipe.fp_offset / w);
    }
    return static_cast<uint64_t>(recipe.cfa) | fp_slot << fp_slot_shift
        | static_cast<uint64_t>(cfa_words) << cfa_words_shift;
}

frame_recipe unpack(uint64_t packed)
{
    intptr_t const w = static_cast<intptr_t>(word);
    frame_recipe recipe = {};
    if (packed == outermost_recipe) {
        recipe.outermost = true;
        return recipe;
    }
    recipe.cfa = static_cast<cfa_rule>(packed & 3);
    intptr_t const cfa_words = static_cast<intptr_t>(packed >> cfa_words_shift);
    intptr_t const fp_slot = static_cast<intptr_t>((packed >> fp_slot_shift) % fp_slot_limit);
    recipe.ra_offset = -w;
    if (recipe.cfa == cfa_rule::load_fp_plus) {
        recipe.cfa_offset = -cfa_words * w;
        recipe.fp = fp_rule::at_fp_plus;
        recipe.fp_offset = 0;
    } else {
        recipe.cfa_offset = cfa_words * w;
        recipe.fp = fp_slot == 0 ? fp_rule::unchanged : fp_rule::at_cfa_plus;
        recipe.fp_offset = -fp_slot * w;
    }
    return recipe;
}

// The recipe for `ip` from the cache, worked out and kept on a miss. False
// where the unwinder must step the frame.
bool recipe_for(uintptr_t ip, frame_recipe& recipe)
{
    bool const cacheable = ip <= address_mask;
    std::atomic<uint64_t>& slot = slot_for(ip);
    if (cacheable) {
        uint64_t const entry = slot.load(std::memory_order_relaxed);
        if ((entry & address_mask) == ip) {
            uint64_t const packed = entry >> address_bits;
            if (packed == needs_unwinder)
                return false;
            recipe = unpack(packed);
            return true;
        }
    }
    bool const known = read_recipe(ip, recipe);
    uint64_t const packed = known ? pack(recipe) : needs_unwinder;
    if (cacheable && packed != 0)
        slot.store(ip | packed << address_bits, std::memory_order_relaxed);
    return known;
}

// --- The walk -------------------------------------------------------------------

// The registers a recipe reads, in the frame whose return address is `ip`.
struct frame_registers {
    uintptr_t ip;
    uintptr_t sp;
    uintptr_t fp;
};

uintptr_t load_word(uintptr_t address)
{
    return *reinterpret_cast<uintptr_t const*>(address);
}

// A caller's frame lies above its callee's, and no frame this walk steps
// is larger than this; bigger ones are left to the unwinder.
constexpr uintptr_t largest_frame_bytes = uintptr_t{1} << 20;

bool on_stack_above(uintptr_t address, uintptr_t sp)
{
    return address >= sp && address - sp <= largest_frame_bytes;
}

// Walks from `frame` with the recipes. Returns -1 when the unwinder must walk.
size_t walk_with_recipes(frame_registers frame, void const** out, size_t max, size_t skip)
{
    size_t stored = 0;
    for (;;) {
        // Worked out before the frame is reported, as the unwinder does.
        frame_recipe recipe;
        if (!recipe_for(frame.ip, recipe))
            return static_cast<size_t>(-1);
        if (skip != 0)
            --skip;
        else {
            out[stored++] = reinterpret_cast<void const*>(frame.ip);
            if (stored == max)
                return stored;
        }
        if (recipe.outermost)
            return stored;
        // Every word read lies just above this frame's stack pointer. A
        // recipe that points elsewhere (one left over from an unloaded
        // library, say) hands the walk to the unwinder instead of reading.
        bool const needs_fp = recipe.cfa != cfa_rule::sp_plus || recipe.fp == fp_rule::at_fp_plus;
        if (needs_fp && !on_stack_above(frame.fp, frame.sp))
            return static_cast<size_t>(-1);
        uintptr_t const cfa = recipe.cfa == cfa_rule::sp_plus ? frame.sp + recipe.cfa_offset
            : recipe.cfa == cfa_rule::fp_plus                 ? frame.fp + recipe.cfa_offset
                                                               : load_word(frame.fp + recipe.cfa_offset);
        if (cfa == frame.sp || !on_stack_above(cfa, frame.sp))
            return static_cast<size_t>(-1);
        frame.ip = load_word(cfa + recipe.ra_offset);
        if (recipe.fp != fp_rule::unchanged)
            frame.fp = load_word((recipe.fp == fp_rule::at_cfa_plus ? cfa : frame.fp) + recipe.fp_offset);
        frame.sp = cfa;
        if (frame.ip == 0) // the unwinder's marker after the outermost frame
            return stored;
    }
}

// Called by collect alone, and starts in collect's frame: the return address
// into collect is the first frame, as it is the unwinder's first one when
// collect calls it. Built with frame pointers (the whole library is), so this
// frame holds collect's frame pointer at its base, and collect's stack pointer
// is this frame's CFA. The unwinder, started here, first reports this frame:
// one more to skip.
CALLSNAP_NOINLINE size_t walk(void const** out, size_t max, size_t skip) noexcept
{
    if (max == 0)
        return 0;
#ifdef CALLSNAP_WALK_SEAM
    if (!walk_seam_unwinder_only) {
#endif
        frame_registers const collect_frame = {
            reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
            reinterpret_cast<uintptr_t>(__builtin_dwarf_cfa()),
            load_word(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))),
        };
        size_t const stored = walk_with_recipes(collect_frame, out, max, skip);
        if (stored != static_cast<size_t>(-1))
            return stored;
#ifdef CALLSNAP_WALK_SEAM
        ++walk_seam_fallbacks;
    }
#endif
    return collect_with_unwinder(out, max, skip == static_cast<size_t>(-1) ? skip : skip + 1);
}

} // namespace

// One call, not a jump, so this frame stays on the stack for the walk.
CALLSNAP_NOINLINE size_t this_thread_frames::collect(void const** out, size_t max, size_t skip) noexcept
{
    size_t const stored = walk(out, max, skip);
    CALLSNAP_NO_TAIL_CALL();
    return stored;
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor
