// Where index files live and how they are read and written. The directory
// is the user's own cache, which others may try to tamper with: it is used
// only when it is a real directory owned by the user and writable by no one
// else, files are opened relative to it without following links, read only
// when regular files of the user's, and replaced whole by a rename.
#ifndef CALLSNAP_INDEX_INDEX_FILES_H
#define CALLSNAP_INDEX_INDEX_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace index {

// The total size of the index files a directory keeps; past it, the oldest
// go first.
constexpr uint64_t directory_limit = 64ull << 20;
// A file larger than this is no index of ours.
constexpr uint64_t file_limit = 256ull << 20;

// The index directory: $CALLSNAP_INDEX_DIR when set (empty or "off": none),
// else $XDG_CACHE_HOME/callsnap, else $HOME/.cache/callsnap. Empty when
// there is none; only absolute paths count. Throws std::bad_alloc only.
std::string index_directory();

// The file's bytes, when `directory` may be trusted and `name` in it is a
// regular file of the user's, not a link. Throws std::bad_alloc only.
bool read_index_file(std::string const& directory, std::string const& name, std::vector<unsigned char>& out);

// Writes `bytes` as `name` in `directory` (made 0700 when missing, with its
// parents) through a temporary file and a rename, then keeps the directory
// within directory_limit. False, with nothing changed, when the directory
// cannot be trusted or a step fails. Throws std::bad_alloc only.
bool write_index_file(std::string const& directory, std::string const& name, std::vector<unsigned char> const& bytes);

// Removes the oldest index files (by modification time) of the directory
// open at `directory_fd` until the rest total at most `limit`, never `keep`;
// and temporary files left by writers that died long ago. Throws
// std::bad_alloc only.
void keep_within(int directory_fd, uint64_t limit, std::string const& keep);

// The directory opened for use (O_DIRECTORY, not through a link), or -1
// when it is missing or not the user's alone.
int open_trusted_directory(std::string const& directory) noexcept;

} // namespace index
} // namespace callsnap
} // namespace zelnor

#endif
