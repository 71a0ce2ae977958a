// Fuzz target for callsnap-symbolize's line parsers: any text as a report
// line and as a maps line. Each line sits in a string of exactly its size,
// so AddressSanitizer stops any read past it. What the parser gives must
// hold together: a frame names an absolute module, the vDSO or none, a bare address
// has its "0x" (other words are text), a build-id is whole bytes of
// lowercase hex, and a malformed line says why.
//
// Built with libFuzzer by fuzz/CMakeLists.txt; tests/CMakeLists.txt replays
// the corpus in fuzz/symbolize_corpus in every build.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report_line.h"

using namespace callsnap_symbolize;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    report_line const line = parse_report_line(text);
    switch (line.kind) {
    case line_kind::frame:
        if (!line.module.empty() && line.module[0] != '/' && line.module != "[vdso]")
            abort();
        if (!line.numbered) {
            size_t const first = text.find_first_not_of(" \t");
            if (first == std::string::npos || (text.compare(first, 2, "0x") != 0 && text.compare(first, 2, "0X") != 0))
                abort();
        }
        if (line.build_id.size() % 2 != 0 || line.build_id.find_first_not_of("0123456789abcdef") != std::string::npos)
            abort();
        break;
    case line_kind::malformed:
        if (line.error.empty())
            abort();
        break;
    case line_kind::other:
    case line_kind::named:
        break;
    }
    maps_line mapping;
    if (parse_maps_line(text, mapping) && mapping.end < mapping.start)
        abort();
    return 0;
}
