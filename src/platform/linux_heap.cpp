// The process heap on Linux: malloc, with the Windows heap's semantics that
// the throw capture relies on (platform.h).
#include "platform/platform.h"

#if CALLSNAP_PLATFORM_LINUX

#include <stdlib.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace platform {

namespace {

// A size header in front of every block gives realloc the old size it needs
// to zero-fill growth, as the Windows heap does.
struct alignas(16) block_header {
    size_t bytes;
};

char process_heap_tag;

} // namespace

void* process_heap() noexcept
{
    return &process_heap_tag;
}

void* heap_alloc(void*, uint32_t flags, size_t bytes) noexcept
{
    if (bytes > SIZE_MAX - sizeof(block_header))
        return nullptr;
    size_t const total = sizeof(block_header) + bytes;
    void* const raw = (flags & heap_zero_memory) != 0 ? calloc(1, total) : malloc(total);
    if (raw == nullptr)
        return nullptr;
    block_header* const header = static_cast<block_header*>(raw);
    header->bytes = bytes;
    return header + 1;
}

void* heap_realloc(void*, uint32_t flags, void* block, size_t bytes) noexcept
{
    if (block == nullptr || bytes > SIZE_MAX - sizeof(block_header))
        return nullptr;
    block_header* const old_header = static_cast<block_header*>(block) - 1;
    size_t const old_bytes = old_header->bytes;
    void* const raw = realloc(old_header, sizeof(block_header) + bytes);
    if (raw == nullptr)
        return nullptr;
    block_header* const header = static_cast<block_header*>(raw);
    header->bytes = bytes;
    if ((flags & heap_zero_memory) != 0 && bytes > old_bytes)
        memset(reinterpret_cast<char*>(header + 1) + old_bytes, 0, bytes - old_bytes);
    return header + 1;
}

void heap_free(void*, uint32_t, void* block) noexcept
{
    if (block != nullptr)
        free(static_cast<block_header*>(block) - 1);
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
