// Index files on disk. A file is read into memory with read(), not mapped:
// files are small (a unit's intervals, a few KiB; a whole libc, a few MiB)
// and each is read once per process, while a mapping of a file that
// another process truncates would fault (SIGBUS) inside a lookup.
#include "index/index_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace zelnor {
namespace callsnap {
namespace index {
namespace {

constexpr char index_suffix[] = ".idx";
constexpr char temporary_marker[] = ".idx.tmp.";
// A temporary file this old belongs to a writer that died.
constexpr time_t temporary_age_s = 600;

bool ends_with(char const* name, char const* end)
{
    size_t const length = strlen(name), end_length = strlen(end);
    return length > end_length && strcmp(name + length - end_length, end) == 0;
}

struct descriptor {
    int fd;
    explicit descriptor(int opened) noexcept : fd(opened) {}
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    descriptor(descriptor const&) = delete;
    descriptor& operator=(descriptor const&) = delete;
};

// mkdir -p with mode 0700 for what it makes; what exists is left as it is
// (the last part is checked when opened).
void make_directories(std::string const& directory)
{
    for (size_t slash = directory.find('/', 1); ; slash = directory.find('/', slash + 1)) {
        std::string const part = directory.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}

bool write_all(int fd, std::vector<unsigned char> const& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// O_CREAT|O_EXCL|O_NOFOLLOW under a name no other writer takes: nothing
// that was there (a link another user planted) is opened.
int create_temporary(int directory_fd, std::string const& name, std::string& temporary)
{
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        temporary = "." + name.substr(0, name.size() - (sizeof index_suffix - 1)) + temporary_marker
            + std::to_string(getpid()) + "." + std::to_string(++counter) + "." + std::to_string(now.tv_nsec);
        int const fd = openat(directory_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

std::string index_directory()
{
    if (char const* const chosen = getenv("CALLSNAP_INDEX_DIR"))
        return chosen[0] == '/' ? std::string(chosen) : std::string(); // "", "off", relative: none
    char const* const cache = getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/')
        return std::string(cache) + "/callsnap";
    char const* const home = getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.cache/callsnap";
    return std::string();
}

int open_trusted_directory(std::string const& directory) noexcept
{
    int const fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_index_file(std::string const& directory, std::string const& name, std::vector<unsigned char>& out)
{
    out.clear();
    descriptor const dir(open_trusted_directory(directory));
    if (dir.fd < 0)
        return false;
    descriptor const file(openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()
        || info.st_size <= 0 || static_cast<uint64_t>(info.st_size) > file_limit)
        return false;
    out.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t const n = read(file.fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // shrank while read: the check of its size refuses it
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

bool write_index_file(std::string const& directory, std::string const& name, std::vector<unsigned char> const& bytes)
{
    if (directory.empty() || directory[0] != '/')
        return false;
    make_directories(directory);
    descriptor const dir(open_trusted_directory(directory));
    if (dir.fd < 0)
        return false;
    std::string temporary;
    int const fd = create_temporary(dir.fd, name, temporary);
    if (fd < 0)
        return false;
    bool written = write_all(fd, bytes);
    written = close(fd) == 0 && written;
    // rename replaces whatever the name held (a link too) without
    // following it: the last writer's whole file wins.
    if (!written || renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
        unlinkat(dir.fd, temporary.c_str(), 0);
        return false;
    }
    keep_within(dir.fd, directory_limit, name);
    return true;
}

void keep_within(int directory_fd, uint64_t limit, std::string const& keep)
{
    struct index_file {
        std::string name;
        uint64_t size;
        timespec mtime;
    };
    int const listing_fd = dup(directory_fd);
    if (listing_fd < 0)
        return;
    DIR* const listing = fdopendir(listing_fd);
    if (listing == nullptr) {
        close(listing_fd);
        return;
    }
    std::vector<index_file> files;
    uint64_t total = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    while (dirent const* entry = readdir(listing)) {
        bool const temporary = strstr(entry->d_name, temporary_marker) != nullptr;
        if (!temporary && !ends_with(entry->d_name, index_suffix))
            continue;
        struct stat info;
        if (fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != geteuid())
            continue;
        if (temporary) {
            if (now.tv_sec - info.st_mtim.tv_sec > temporary_age_s)
                unlinkat(directory_fd, entry->d_name, 0);
            continue;
        }
        total += static_cast<uint64_t>(info.st_size);
        files.push_back({entry->d_name, static_cast<uint64_t>(info.st_size), info.st_mtim});
    }
    closedir(listing);
    std::sort(files.begin(), files.end(), [](index_file const& a, index_file const& b) {
        return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec
            : a.mtime.tv_nsec != b.mtime.tv_nsec ? a.mtime.tv_nsec < b.mtime.tv_nsec
                                                 : a.name < b.name;
    });
    for (index_file const& file : files) {
        if (total <= limit)
            break;
        if (file.name == keep)
            continue;
        if (unlinkat(directory_fd, file.name.c_str(), 0) == 0)
            total -= file.size;
    }
}

} // namespace index
} // namespace callsnap
} // namespace zelnor
