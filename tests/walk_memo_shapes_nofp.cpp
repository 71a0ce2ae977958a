// Frames of the memo tests' random call trees that the walker can only step
// through their frame descriptions: built without frame pointers, so that
// the compiler may keep data in the frame-pointer register across the call.
#include "walk_memo_shapes.h"

TEST_NOINLINE void descend_without_frame_pointer(call_tree& tree, int depth)
{
    // Enough values live across the call that every callee-saved register,
    // the frame pointer's among them, holds one.
    unsigned a = tree.next(), b = a * 3u, c = a ^ 0x55u, d = a + 7u, e = a * a, f = b ^ c, g = d + e;
    continue_descent(tree, depth);
    tree.sink += a + b * c + d * e + f * g;
    TEST_NO_TAIL_CALL();
}
