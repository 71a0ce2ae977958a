// Runs the fuzz target over files and directories of inputs, so that every
// build replays the corpus with its own compiler and sanitizers.
//
// 64-bit file offsets and inode numbers, or a 32-bit build reads no
// directory entry on a large file system.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);

namespace {

long replay(std::string const& path)
{
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        DIR* const dir = opendir(path.c_str());
        if (dir == nullptr)
            return -1;
        long inputs = 0;
        while (dirent const* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            long const n = replay(path + "/" + entry->d_name);
            if (n < 0) {
                inputs = -1;
                break;
            }
            inputs += n;
        }
        closedir(dir);
        return inputs;
    }
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> const bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    long total = 0;
    for (int i = 1; i < argc; ++i) {
        long const n = replay(argv[i]);
        if (n < 0)
            return 1;
        total += n;
    }
    std::printf("replayed %ld inputs\n", total);
    return total > 0 ? 0 : 1;
}
