// Fuzz target for the call-frame reader of the fast trace: any bytes as a CIE
// and an FDE, for any machine, at any address. Each entry sits in a buffer
// of exactly its size, so AddressSanitizer stops any read past it. A recipe,
// once given, must not change when other bytes follow each entry's own
// length: the reader reads an entry only as far as its length says.
//
// Input: one byte of flags (bit 0: i386 numbering, else bit 1: aarch64), two bytes giving where
// the CIE ends, two bytes of the address's distance from the function's
// start, then the CIE's bytes and the FDE's.
//
// Built with libFuzzer by fuzz/CMakeLists.txt; tests/CMakeLists.txt replays
// the corpus in fuzz/cfi_corpus in every build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "walk/cfi_reader.h"

using namespace zelnor::callsnap::detail;

namespace {

struct owned_bytes {
    std::unique_ptr<uint8_t[]> data;
    cfi_bytes range;
};

owned_bytes copy_of(uint8_t const* data, size_t size, size_t extra)
{
    owned_bytes out = {std::unique_ptr<uint8_t[]>(new uint8_t[size + extra]), {}};
    std::memcpy(out.data.get(), data, size);
    std::memset(out.data.get() + size, 0x0e, extra); // def_cfa_offset, were it read
    out.range = {out.data.get(), out.data.get() + size + extra};
    return out;
}

// How many bytes the entry at `data` claims, if it has them all.
size_t own_size(uint8_t const* data, size_t size)
{
    if (size < 4)
        return size;
    uint32_t length;
    std::memcpy(&length, data, sizeof length);
    return length <= size - 4 ? 4 + size_t{length} : size;
}

bool same(frame_recipe const& a, frame_recipe const& b)
{
    return a.kind == b.kind && a.cfa == b.cfa && a.cfa_offset == b.cfa_offset && a.ra_offset == b.ra_offset
        && a.fp == b.fp && a.fp_offset == b.fp_offset;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 5)
        return 0;
    cfi_machine const machine = (data[0] & 1) != 0 ? i386_cfi : (data[0] & 2) != 0 ? aarch64_cfi : x86_64_cfi;
    size_t const rest = size - 5;
    size_t const cie_size = (size_t{data[1]} | size_t{data[2]} << 8) % (rest + 1);
    uintptr_t const distance = uintptr_t{data[3]} | uintptr_t{data[4]} << 8;
    uint8_t const* const entries = data + 5;
    uintptr_t const start = 0x40000000;

    owned_bytes const cie = copy_of(entries, cie_size, 0);
    owned_bytes const fde = copy_of(entries + cie_size, rest - cie_size, 0);
    frame_recipe const recipe = read_frame_recipe(fde.range, cie.range, machine, start, start + distance);
    if (recipe.kind == recipe_kind::unwinder_steps)
        return 0;

    owned_bytes const longer_cie = copy_of(entries, own_size(entries, cie_size), 16);
    owned_bytes const longer_fde = copy_of(entries + cie_size, own_size(entries + cie_size, rest - cie_size), 16);
    if (!same(read_frame_recipe(longer_fde.range, longer_cie.range, machine, start, start + distance), recipe)) {
        std::fprintf(stderr, "cfi_reader_fuzz: bytes after the entries changed the recipe\n");
        std::abort();
    }
    return 0;
}
