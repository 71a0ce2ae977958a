// The null backend built by mingw-w64: every operation answers zero, empty
// or null. mingw uses the GNU C++ ABI, so this checks the sources build and
// run on Windows, not the MSVC-decorated exports.
#include "check.h"

#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

using namespace zelnor::callsnap;

int main()
{
    check_group("null backend");
    void const* frames[4] = {&frames, &frames, &frames, &frames};
    CHECK(detail::this_thread_frames::collect(frames, 4, 0) == 0);
    CHECK(frames[0] == &frames);
    CHECK(detail::dump(static_cast<char const*>(nullptr), nullptr, 0) == 0);
    CHECK(detail::dump(static_cast<void*>(nullptr), frames, 4) == 0);
    frame f[2];
    CHECK(f[0].name().empty());
    CHECK(f[0].source_file().empty());
    CHECK(f[0].source_line() == 0);
    CHECK(to_string(f[0]).empty());
    CHECK(detail::to_string(f, 2).empty());
    CHECK(zelnor_callsnap_impl_return_nullptr() == nullptr);
    return check_finish();
}
