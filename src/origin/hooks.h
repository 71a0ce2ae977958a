// What the hooks give the queries: the release that stands in for a
// recorded exception's destructor, and the exception being handled.
#ifndef ZELNOR_CALLSNAP_ORIGIN_HOOKS_H
#define ZELNOR_CALLSNAP_ORIGIN_HOOKS_H

namespace zelnor {
namespace callsnap {
namespace origin {

// Frees the object's record, then runs the destructor the throw gave.
void release_thrown_object(void* object);

// The thrown object of the exception being handled on this thread, or null.
void const* handled_object() noexcept;

} // namespace origin
} // namespace callsnap
} // namespace zelnor

#endif
