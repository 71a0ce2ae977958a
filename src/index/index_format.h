// The bytes of an index file: a module's units and, for each unit indexed,
// describe's answers by address interval. A file is read as untrusted:
// check_index accepts only a whole, consistent file of the module it names,
// and every lookup after that stays inside what it checked.
//
// Layout (native byte order, every table 8-byte aligned, offsets from the
// file's start):
//   header            magic, versions, build-id, size, checksum, the
//                     identity of the DWARF's file, six table places
//   units             per unit: .debug_info offset, its slice of intervals,
//                     whether it is indexed
//   ranges            every unit range, in the order find_unit searches
//   intervals         per indexed unit, sorted: start address, answer
//   answers           a slice of places
//   places            function, file (string offsets), line
//   strings           NUL-terminated, each once
// Addresses are module-relative: the looked-up pc less the load bias.
#ifndef CALLSNAP_INDEX_INDEX_FORMAT_H
#define CALLSNAP_INDEX_INDEX_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "symbols/resolver.h"

namespace zelnor {
namespace callsnap {
namespace index {

// Raised when the layout changes.
constexpr uint32_t format_version = 2;
// Raised whenever describe would answer differently for the same DWARF
// (naming rules, boundaries), so older files are rebuilt.
constexpr uint32_t naming_version = 1;
constexpr size_t max_build_id = 64;

// Which file the DWARF was read from, as stat tells it: a debug package
// replaced or removed makes the index stale.
struct dwarf_identity {
    std::string path;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};

using answer = std::vector<symbols::source_place>;

struct interval {
    uint64_t start;
    uint32_t answer; // in the file's answers, or dwarf_answer
};

// An interval whose answer the index does not keep: naming there reads the
// DWARF (where libdwfl's own symbol search decides, which costs a pass
// over the whole symbol table for each address: padding between
// functions, labels).
constexpr uint32_t dwarf_answer = 0xffffffffu;

// A file checked by check_index, and what a lookup needs beside it.
struct index_view {
    std::vector<unsigned char> bytes;
    std::vector<uint64_t> reach; // the largest range high of ranges[0..i]
};

// What one process builds or merges before writing a file.
struct unit_entry {
    uint64_t offset = 0; // in .debug_info
    bool indexed = false; // has intervals
    // Filled only up to the start of its last interval, a dwarf_answer one:
    // the next filling goes on from there.
    bool partial = false;
    std::vector<interval> intervals; // sorted by start; answers in index_builder
};

struct range_entry {
    uint64_t low;
    uint64_t high;
    uint32_t unit;
};

struct index_builder {
    std::string build_id;
    dwarf_identity identity;
    std::vector<unit_entry> units;
    std::vector<range_entry> ranges;
    std::vector<answer> answers;
    std::unordered_map<std::string, uint32_t> answer_ids; // by the answer's encoding: each answer once
};

// The answer's id in `builder`, added when new. Throws std::bad_alloc only.
uint32_t add_answer(index_builder& builder, answer const& places);

// The file's bytes. Throws std::bad_alloc only.
std::vector<unsigned char> encode_index(index_builder const& builder);

// Writes the bytes' checksum into their header, as encode_index does (for
// files made by hand: the fuzz target's and the tests').
void seal_index(std::vector<unsigned char>& bytes);

// Whether `view.bytes` is a whole index file for the module with this
// build-id (raw bytes); fills view.reach. Never reads outside the bytes.
// Throws std::bad_alloc only.
bool check_index(index_view& view, std::string const& build_id);

// The identity of the DWARF file that `view` was built from.
dwarf_identity view_identity(index_view const& view);

enum class index_lookup { no_unit, answered, unit_not_indexed };

// Where the module-relative `address` lies, as find_unit would search the
// stored ranges; for an indexed unit, its answer. Throws std::bad_alloc only.
index_lookup lookup_index(index_view const& view, uint64_t address, answer& out);

// The view's contents as a builder, to add units to. Throws std::bad_alloc only.
index_builder builder_from(index_view const& view, std::string const& build_id);

// Adds to `into` the units indexed in `from` that it lacks, when both
// list the same units. Throws std::bad_alloc only.
void merge_units(index_builder& into, index_view const& from);

// Every interval start of every indexed unit (for checks over a whole
// module). Throws std::bad_alloc only.
std::vector<uint64_t> interval_starts(index_view const& view);

} // namespace index
} // namespace callsnap
} // namespace zelnor

#endif
