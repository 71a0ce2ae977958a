// The recipe walk with the thread's stack memo (stack_memo-inl.h): where a
// frame equals one of the previous walk's, the words that walk's steps read
// from there outward are compared in one pass of independent loads, and the
// frames whose steps they still give are taken as they are. Included by
// collect_fasttrace-inl.h, after the plain step.

// --- Checking the previous walk's frames --------------------------------------------

// Nonzero when the word a pair names no longer holds the pair's value.
CALLSNAP_ALWAYS_INLINE uintptr_t changed(memo_pair const& pair)
{
#ifdef CALLSNAP_WALK_SEAM
    if ((pair.address & check_bits) == static_cast<uintptr_t>(walk_seam_memo_unchecked))
        return 0;
#endif
    return load_word(pair.address & ~pair_tag_bits) ^ pair.value;
}

// Checks the steps of frames `at` down to `stop` + 1 of `previous`, innermost
// first. Answers the innermost frame whose step changed, or `stop` when none.
CALLSNAP_ALWAYS_INLINE uint32_t first_changed_step(memo_buffer const& previous, uint32_t at, uint32_t stop)
{
    memo_frame const* const frames = previous.frames;
    memo_pair const* const pairs = previous.pairs;
    uint32_t const bottom = frames[stop].pairs_end;
    uint32_t top = frames[at].pairs_end;
    // Eight words at a time, with no branch between their loads.
    while (top - bottom >= 8) {
        memo_pair const* const p = pairs + top - 8;
        uintptr_t const any = (changed(p[0]) | changed(p[1])) | (changed(p[2]) | changed(p[3]))
            | ((changed(p[4]) | changed(p[5])) | (changed(p[6]) | changed(p[7])));
        if (any != 0)
            break;
        top -= 8;
    }
    for (; top > bottom; --top)
        if (changed(pairs[top - 1]) != 0) {
            uint32_t e = at;
            while (frames[e - 1].pairs_end >= top)
                --e;
            return e;
        }
    return stop;
}

// --- This walk's own frames ------------------------------------------------------------

// One walk's use of the memo: the previous walk's frames it compares with,
// and its own, written from the top of the other buffer downward so that
// they end outermost first.
struct memo_walk {
    stack_memo* memo;
    memo_buffer const* previous;
    uint32_t low;
    uint32_t candidates; // previous frames [low, candidates) not yet passed
    memo_buffer* own;
    uint32_t own_low;       // own frames [own_low, memo_frames)
    uint32_t own_pairs_low; // own pairs [own_pairs_low, memo_pairs)
    bool own_complete;      // every frame so far is kept
    // Set when the walk ended inside the previous frames, reached with no
    // step of its own from there on: they stay, with this walk's own above.
    bool ended_in_previous;
    uint32_t previous_end; // the frame where this walk reached them
    uint32_t taken;        // frames taken from the previous walk
    uint32_t stepped;      // frames this walk worked out itself
    uint32_t runs;         // times it took frames from the previous walk
};

CALLSNAP_ALWAYS_INLINE memo_walk begin_memo_walk(stack_memo* memo)
{
    memo_walk walk = {};
    walk.memo = memo;
    if (memo == nullptr)
        return walk;
    walk.previous = &memo->buffers[memo->current];
    walk.low = memo->low;
    walk.candidates = memo->high;
    walk.own = &memo->buffers[memo->current ^ 1];
    walk.own_low = memo_frames;
    walk.own_pairs_low = memo_pairs;
    walk.own_complete = true;
    return walk;
}

// Keeps a frame, whose step's pairs follow. Once the buffer is full, or a
// recipe has no packed form, the frames kept so far are the innermost.
CALLSNAP_ALWAYS_INLINE void keep_frame(memo_walk& walk, uintptr_t ip, uintptr_t sp, uintptr_t fp, uint64_t recipe)
{
    if (!walk.own_complete)
        return;
    if (walk.own_low == 0 || walk.own_pairs_low < 3 || recipe == 0) {
        walk.own_complete = false;
        return;
    }
    walk.own->frames[--walk.own_low] = {ip, sp, fp, static_cast<uint32_t>(recipe), walk.own_pairs_low};
}

CALLSNAP_ALWAYS_INLINE void keep_pair(memo_walk& walk, uintptr_t address, memo_check check, uintptr_t value)
{
    if (walk.own_complete)
        walk.own->pairs[--walk.own_pairs_low] = {address | (check & pair_tag_bits), value};
}

// The words the step from `before` to `after` read; `return_word` is the
// return address as read, before any signature was stripped.
CALLSNAP_ALWAYS_INLINE void keep_step(memo_walk& walk, frame_registers const& before, frame_registers const& after,
                                      frame_recipe const& recipe, uintptr_t return_word)
{
    keep_pair(walk, after.sp + recipe.ra_offset, check_return_address, return_word);
    if (recipe.cfa == cfa_rule::load_fp_plus)
        keep_pair(walk, before.fp + recipe.cfa_offset, check_saved_cfa, after.sp);
    if (recipe.fp != fp_rule::unchanged)
        keep_pair(walk, (recipe.fp == fp_rule::at_cfa_plus ? after.sp : before.fp) + recipe.fp_offset, check_saved_fp,
                  after.fp);
}

// Keeps previous frames `from` down to `to`, with the steps between them.
void keep_previous(memo_walk& walk, uint32_t from, uint32_t to)
{
    memo_frame const* const frames = walk.previous->frames;
    for (uint32_t i = from;; --i) {
        memo_frame const& f = frames[i];
        keep_frame(walk, f.ip, f.sp, f.fp, f.recipe);
        if (i == to || !walk.own_complete)
            return;
        for (uint32_t p = f.pairs_end; p-- > frames[i - 1].pairs_end;)
            if (walk.own_complete)
                walk.own->pairs[--walk.own_pairs_low] = walk.previous->pairs[p];
    }
}

// --- The walk --------------------------------------------------------------------------

// The previous frame equal to `frame`, or -1. Previous frames lie outermost
// first, so their stack pointers fall from `low` on: each is passed once.
CALLSNAP_ALWAYS_INLINE int32_t previous_frame_at(memo_walk& walk, frame_registers const& frame)
{
    memo_frame const* const frames = walk.previous->frames;
    while (walk.candidates > walk.low && frames[walk.candidates - 1].sp < frame.sp)
        --walk.candidates;
    if (walk.candidates == walk.low)
        return -1;
    memo_frame const& f = frames[walk.candidates - 1];
    return f.sp == frame.sp && f.ip == frame.ip && f.fp == frame.fp ? static_cast<int32_t>(walk.candidates - 1) : -1;
}

enum class memo_result { walk_ended, step_on };

// From previous frame `at`, equal to this walk's frame: reports the frames
// whose steps still give the next. Either the walk ends there, or `frame`
// and `recipe` are left at the last one reported, to be stepped as usual.
CALLSNAP_ALWAYS_INLINE memo_result report_from_previous(memo_walk& walk, uint32_t at, walk_output& output,
                                                        frame_registers& frame, frame_recipe& recipe)
{
    memo_frame const* const frames = walk.previous->frames;
    // Only as many frames as the output still takes are checked.
    size_t const room = output.max - output.stored;
    size_t const wanted = room > SIZE_MAX - output.skip ? SIZE_MAX : output.skip + room;
    uint32_t const stop = at - walk.low < wanted ? walk.low : static_cast<uint32_t>(at + 1 - wanted);
    uint32_t const last = first_changed_step(*walk.previous, at, stop);

    memo_result result = memo_result::step_on;
    uint32_t reported_to = last;
    if (last == stop && stop != walk.low) {
        result = memo_result::walk_ended; // the output is full
    } else if (last == walk.low && frames[last].ip == 0) {
        result = memo_result::walk_ended; // after the outermost frame
        reported_to = last + 1;
    } else if (last == walk.low && frames[last].recipe == outermost_recipe) {
        result = memo_result::walk_ended;
    }
    // Frames at down to reported_to, the skipped ones first.
    size_t count = at + 1 - reported_to;
    size_t const skipped = count < output.skip ? count : output.skip;
    output.skip -= skipped;
    count -= skipped;
    if (count >= output.max - output.stored) {
        count = output.max - output.stored;
        result = memo_result::walk_ended;
    }
    memo_frame const* from = frames + at - skipped;
    void const** to = output.out + output.stored;
    output.stored += count;
    for (; count != 0; --count, --from)
        *to++ = reinterpret_cast<void const*>(from->ip);
    walk.taken += at + 1 - reported_to;
    ++walk.runs;
#ifdef CALLSNAP_WALK_SEAM
    walk_seam_memo_frames += at + 1 - reported_to;
#endif

    if (result == memo_result::walk_ended && walk.own_complete && !walk.ended_in_previous) {
        walk.ended_in_previous = true;
        walk.previous_end = at;
        return result;
    }
    keep_previous(walk, at, last);
    if (result == memo_result::step_on) {
        memo_frame const& f = frames[last];
        frame = {f.ip, f.sp, f.fp};
        recipe = unpack(f.recipe);
        walk.candidates = last; // this frame is passed
    }
    return result;
}

// Makes this walk's frames the memo.
CALLSNAP_ALWAYS_INLINE void keep_memo_walk(memo_walk& walk)
{
    stack_memo& memo = *walk.memo;
    if (walk.ended_in_previous) {
        memo_frame const& end = walk.previous->frames[walk.previous_end];
        uint32_t const frames_top = walk.previous_end + 1;
        uint32_t const own_frames = memo_frames - walk.own_low;
        uint32_t const own_pairs = memo_pairs - walk.own_pairs_low;
        // The fewer frames move: this walk's own above the previous ones, or
        // those below this walk's.
        if (own_frames <= frames_top - walk.low && frames_top + own_frames <= memo_frames
            && end.pairs_end + own_pairs <= memo_pairs) {
            memo_buffer& current = memo.buffers[memo.current];
            uint32_t const shift = end.pairs_end - walk.own_pairs_low;
            for (uint32_t i = 0; i < own_frames; ++i) {
                current.frames[frames_top + i] = walk.own->frames[walk.own_low + i];
                current.frames[frames_top + i].pairs_end += shift;
            }
            for (uint32_t i = 0; i < own_pairs; ++i)
                current.pairs[end.pairs_end + i] = walk.own->pairs[walk.own_pairs_low + i];
            memo.high = frames_top + own_frames;
            return;
        }
        keep_previous(walk, walk.previous_end, walk.low); // as many as fit
    }
    memo.current ^= 1;
    memo.low = walk.own_low;
    memo.high = memo_frames;
}

// Walks from `frame` with the recipes and, `with_memo`, the memo. Returns -1
// when the unwinder must walk. Two copies, so that a walk without the memo
// carries none of its tests.
template <bool with_memo>
CALLSNAP_ALWAYS_INLINE size_t walk_with_memo(stack_memo* memo, frame_registers frame, walk_output& output)
{
    memo_walk walk = begin_memo_walk(memo);
    for (;;) {
        frame_recipe recipe;
        int32_t const at = with_memo ? previous_frame_at(walk, frame) : -1;
        if (at >= 0) {
            if (report_from_previous(walk, static_cast<uint32_t>(at), output, frame, recipe)
                == memo_result::walk_ended)
                break;
        } else {
            // Worked out before the frame is reported, as the unwinder does.
            uint64_t packed;
            recipe = recipe_for(frame.ip, packed);
            if (recipe.kind == recipe_kind::unwinder_steps)
                return static_cast<size_t>(-1);
            if (with_memo) {
                keep_frame(walk, frame.ip, frame.sp, frame.fp, packed);
                ++walk.stepped;
            }
            if (!report(output, frame.ip) || recipe.kind == recipe_kind::outermost)
                break;
        }
        frame_registers const before = frame;
        uintptr_t return_word;
        if (!step(frame, recipe, return_word))
            return static_cast<size_t>(-1);
        if (with_memo)
            keep_step(walk, before, frame, recipe, return_word);
        if (frame.ip == 0) { // the unwinder's marker after the outermost frame
            if (with_memo)
                keep_frame(walk, frame.ip, frame.sp, frame.fp, outermost_recipe);
            break;
        }
    }
    if (with_memo) {
        keep_memo_walk(walk);
        count_memo_walk(walk.memo, walk.taken, walk.stepped, walk.runs);
    }
    return output.stored;
}
