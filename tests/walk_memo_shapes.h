// The random call trees of the memo tests: each level is a frame of one of
// several shapes, chosen by a seeded generator, so every run builds the same
// trees. A level may descend twice, so that walks from neighbouring leaves
// share their outer frames and differ in their inner ones.
#ifndef CALLSNAP_TESTS_WALK_MEMO_SHAPES_H
#define CALLSNAP_TESTS_WALK_MEMO_SHAPES_H

#include <cstdint>
#include <functional>

#include "test_support.h"

struct call_tree {
    uint64_t state;
    int deepest;
    int leaves_left;
    std::function<void()> at_leaf;
    unsigned volatile sink = 0;

    unsigned next()
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>(state >> 33);
    }
};

// Calls a frame of a shape the generator picks, or the leaf below `deepest`.
void continue_descent(call_tree& tree, int depth);

// In walk_memo_shapes_nofp.cpp, built without frame pointers.
void descend_without_frame_pointer(call_tree& tree, int depth);

#endif
