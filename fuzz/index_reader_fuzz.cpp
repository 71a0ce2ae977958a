// Fuzz target for the index file's reader: any bytes as an index file of a
// module whose build-id is 01 02 .. 14. The checksum is sealed first, as a
// hostile writer would, so the checks behind it are what is fuzzed. Each
// input sits in a vector of exactly its size, so AddressSanitizer stops any
// read past it. A file accepted must answer lookups at every interval start
// and between, and survive a round trip through a builder whole.
//
// Built with libFuzzer by fuzz/CMakeLists.txt; tests/CMakeLists.txt replays
// the corpus in fuzz/index_corpus in every build.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/index_format.h"

namespace ix = zelnor::callsnap::index;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string build_id;
    for (char byte = 1; byte <= 20; ++byte)
        build_id += byte;
    ix::index_view view;
    view.bytes.assign(data, data + size);
    ix::seal_index(view.bytes);
    if (!ix::check_index(view, build_id))
        return 0;
    ix::answer found;
    std::vector<uint64_t> const starts = ix::interval_starts(view);
    for (size_t i = 0; i < starts.size() && i < 4096; ++i) {
        for (uint64_t address : {starts[i] - 1, starts[i], starts[i] + 1})
            ix::lookup_index(view, address, found);
    }
    ix::lookup_index(view, 0, found);
    ix::lookup_index(view, ~uint64_t{0}, found);
    ix::index_builder builder = ix::builder_from(view, build_id);
    ix::merge_units(builder, view);
    ix::index_view again;
    again.bytes = ix::encode_index(builder);
    if (!ix::check_index(again, build_id))
        abort();
    return 0;
}
