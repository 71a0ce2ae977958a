// A flame graph in the manner of the usual ones: stacks merged frame by
// frame from the outermost, the root at the bottom, each frame as wide as
// the throws that passed through it, a tooltip with its count.
#include <stdlib.h>
#include <string.h>

#include "profile/id_map.h"
#include "profile/writers.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

constexpr double image_width = 1200;
constexpr double side_margin = 10;
constexpr double row_height = 16;
constexpr double title_height = 40;
constexpr double bottom_margin = 10;
constexpr double char_width = 7; // of 12-pixel monospace text

// Nodes link by index and not by pointer, since the array may move when it grows. With index + 1
// in the links, a zeroed link means the end of a list.
struct flame_node {
    uint32_t name; // in the pool
    uint64_t count;
    uint32_t first_child; // index + 1; 0: none
    uint32_t next_sibling;
};

struct flame_tree {
    flame_node* nodes;
    size_t count;
    size_t capacity;
    string_pool names;
    bool failed;
};

// Returns 0 on failure, which is also the root's index, so callers have to look at tree.failed.
uint32_t add_node(flame_tree& tree, uint32_t name) noexcept
{
    if (tree.count == tree.capacity) {
        size_t const capacity = tree.capacity == 0 ? 256 : tree.capacity * 2;
        flame_node* const grown = static_cast<flame_node*>(realloc(tree.nodes, capacity * sizeof(flame_node)));
        if (grown == nullptr) {
            tree.failed = true;
            return 0;
        }
        tree.nodes = grown;
        tree.capacity = capacity;
    }
    tree.nodes[tree.count] = flame_node{name, 0, 0, 0};
    return static_cast<uint32_t>(tree.count++);
}

// The child of `parent` named `name`, made when there is none.
uint32_t child_of(flame_tree& tree, uint32_t parent, uint32_t name) noexcept
{
    // This holds the last sibling's index + 1, so a new child goes to the end of the list and
    // children stay in the order they were first seen.
    uint32_t last = 0;
    for (uint32_t at = tree.nodes[parent].first_child; at != 0; at = tree.nodes[at - 1].next_sibling) {
        if (tree.nodes[at - 1].name == name)
            return at - 1;
        last = at;
    }
    uint32_t const child = add_node(tree, name);
    if (tree.failed)
        return 0;
    if (last == 0)
        tree.nodes[parent].first_child = child + 1;
    else
        tree.nodes[last - 1].next_sibling = child + 1;
    return child;
}

// Adds the throws to the root, which must exist at index 0, and to each node on the path. After
// main, f with 3 throws and main, g with 2, the root and main hold 5, f 3 and g 2.
void add_stack(flame_tree& tree, char const* const* stack, size_t count, uint64_t throws) noexcept
{
    uint32_t at = 0;
    tree.nodes[0].count += throws;
    for (size_t i = 0; i < count && !tree.failed; ++i) {
        at = child_of(tree, at, intern(tree.names, stack[i]));
        if (!tree.failed)
            tree.nodes[at].count += throws;
    }
}

size_t depth_of(flame_tree const& tree, uint32_t node) noexcept
{
    size_t deepest = 0;
    for (uint32_t at = tree.nodes[node].first_child; at != 0; at = tree.nodes[at - 1].next_sibling) {
        size_t const d = depth_of(tree, at - 1);
        deepest = d > deepest ? d : deepest;
    }
    return deepest + 1;
}

// Warm colours, fixed per name, so that a frame keeps its colour across
// graphs.
void put_colour(text_buffer& out, char const* name) noexcept
{
    // This is the 32-bit FNV-1a hash. The channels start at different bits of it and stay within
    // 205 to 254 for red, 0 to 199 for green and 0 to 54 for blue.
    uint32_t h = 2166136261u;
    for (char const* c = name; *c != '\0'; ++c)
        h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    put(out, "rgb(");
    put_decimal(out, 205 + h % 50);
    put_char(out, ',');
    put_decimal(out, (h >> 8) % 200);
    put_char(out, ',');
    put_decimal(out, (h >> 16) % 55);
    put_char(out, ')');
}

// The name cut to `chars` characters, ending in ".." when cut; nothing when
// not even three fit.
void put_label(text_buffer& out, char const* name, size_t chars) noexcept
{
    size_t const length = strlen(name);
    if (chars < 3)
        return;
    if (length <= chars) {
        put_xml(out, name);
        return;
    }
    // Cutting comes before escaping, so an escaped character is never split. With room for 10
    // characters, 8 of the name and the two dots remain.
    char* const cut = strndup(name, chars - 2);
    if (cut == nullptr)
        return;
    put_xml(out, cut);
    put(out, "..");
    free(cut);
}

struct layout {
    double scale; // pixels per throw
    double bottom; // the root row's top edge
    uint64_t total;
};

// Draws a node, then its subtree above it. The offset counts throws, not pixels: with 4 throws in
// all the scale is 295, so 2 throws at offset 1 start at x 305 and are 590 wide.
void put_node(text_buffer& out, flame_tree const& tree, layout const& at, uint32_t node, uint64_t offset,
              size_t depth) noexcept
{
    flame_node const& n = tree.nodes[node];
    double const x = side_margin + offset * at.scale;
    double const width = n.count * at.scale;
    // Children are no wider than their parent, so the whole subtree can be skipped. The caller
    // still moves its offset past it, and later siblings keep their place.
    if (width < 0.1)
        return;
    double const y = at.bottom - depth * row_height;
    char const* const name = tree.names.strings[n.name];
    put(out, "<g><title>");
    put_xml(out, name);
    put(out, " (");
    put_decimal(out, n.count);
    put(out, n.count == 1 ? " throw, " : " throws, ");
    put_fixed(out, at.total > 0 ? 100.0 * n.count / at.total : 0.0, 2);
    put(out, "%)</title><rect x=\"");
    put_fixed(out, x, 1);
    put(out, "\" y=\"");
    put_fixed(out, y, 1);
    put(out, "\" width=\"");
    put_fixed(out, width, 1);
    put(out, "\" height=\"");
    put_fixed(out, row_height - 1, 1);
    put(out, "\" rx=\"2\" fill=\"");
    put_colour(out, name);
    put(out, "\"/><text x=\"");
    put_fixed(out, x + 3, 1);
    put(out, "\" y=\"");
    put_fixed(out, y + row_height - 4.5, 1);
    put(out, "\">");
    // Three pixels stay free on each side; a width of 100 leaves 94, or 13 characters. The test
    // keeps a negative number out of the size_t.
    put_label(out, name, width > 6 ? static_cast<size_t>((width - 6) / char_width) : 0);
    put(out, "</text></g>\n");
    // Children stand side by side from the parent's left edge; throws whose stack ended at the
    // parent leave a gap on the right.
    uint64_t child_offset = offset;
    for (uint32_t c = n.first_child; c != 0; c = tree.nodes[c - 1].next_sibling) {
        put_node(out, tree, at, c - 1, child_offset, depth + 1);
        child_offset += tree.nodes[c - 1].count;
    }
}

} // namespace

void write_svg(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept
{
    flame_tree tree = {};
    // The root must be added first, as add_stack and put_node start from index 0.
    add_node(tree, intern(tree.names, "all"));
    for (size_t s = 0; s < profile.site_count && !tree.failed; ++s) {
        size_t count = 0;
        char const** const stack = stack_names(names, profile.sites[s], &count);
        if (stack == nullptr) {
            tree.failed = true;
            break;
        }
        add_stack(tree, stack, count, profile.sites[s].count);
        free(stack);
    }
    // These throws enter as a stack of one frame, so they get a bar beside the outermost frames
    // and a share of the total.
    if (profile.not_counted > 0 && !tree.failed) {
        char const* const lost = "[not counted: table full]";
        add_stack(tree, &lost, 1, profile.not_counted);
    }
    if (tree.failed || tree.names.failed) {
        out.failed = true;
    } else {
        size_t const rows = depth_of(tree, 0);
        double const height = title_height + rows * row_height + bottom_margin;
        // All throws share the 1180 pixels between the margins. With none, the scale is 0 and
        // put_node draws nothing. For 3 rows the height is 98, the root's top edge is at 72 and
        // the highest row's at 40, right below the title.
        layout const at = {tree.nodes[0].count > 0 ? (image_width - 2 * side_margin) / tree.nodes[0].count : 0,
                           height - bottom_margin - row_height, tree.nodes[0].count};
        put(out, "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                 "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"");
        put_decimal(out, static_cast<uint64_t>(image_width));
        put(out, "\" height=\"");
        put_decimal(out, static_cast<uint64_t>(height));
        put(out, "\" viewBox=\"0 0 ");
        put_decimal(out, static_cast<uint64_t>(image_width));
        put_char(out, ' ');
        put_decimal(out, static_cast<uint64_t>(height));
        put(out, "\" font-family=\"monospace\" font-size=\"12\">\n"
                 "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#f8f8f0\"/>\n"
                 "<text x=\"600\" y=\"24\" text-anchor=\"middle\" font-size=\"17\">Exceptions thrown: ");
        put_decimal(out, profile.total_throws);
        put(out, profile.total_throws == 1 ? " throw, " : " throws, ");
        put_decimal(out, profile.site_count);
        put(out, profile.site_count == 1 ? " throw site" : " throw sites");
        put(out, "</text>\n");
        put_node(out, tree, at, 0, 0, 0);
        put(out, "</svg>\n");
    }
    free(tree.nodes);
    release(tree.names);
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
