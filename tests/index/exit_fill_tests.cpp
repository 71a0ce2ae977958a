// The index as a program meets it: a process that names a trace fills the
// index as it ends, and the next process names the same frames from it
// alike. Each process is a child forked before this one names anything,
// with the index directory and the fill bound of its own environment.
#include <gtest/gtest.h>
#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zelnor/callsnap/stacktrace.h"

namespace {

struct temporary_directory {
    std::string path;
    temporary_directory()
    {
        char name[] = "/tmp/callsnap-index-exit-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~temporary_directory()
    {
        if (!path.empty())
            nftw(path.c_str(), [](char const* at, struct stat const*, int, FTW*) { return remove(at); }, 8,
                 FTW_DEPTH | FTW_PHYS);
    }
};

std::vector<unsigned char> read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<unsigned char>{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

__attribute__((noinline)) std::string named_here()
{
    std::string text = to_string(zelnor::callsnap::stacktrace::current());
    __asm__ __volatile__("" ::: "memory"); // a frame of its own, no tail call
    return text;
}

// The trace a child names with `directory` as its index directory.
std::string trace_of_child(char const* directory)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return "(no pipe)";
    pid_t const child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        setenv("CALLSNAP_INDEX_DIR", directory, 1);
        setenv("CALLSNAP_INDEX_FILL", "all", 1); // not bounded by how long naming took
        std::string const text = named_here();
        ssize_t const written = write(pipe_ends[1], text.data(), text.size());
        close(pipe_ends[1]);
        exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1); // the library's end fills the index
    }
    close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "(the child failed)";
}

std::vector<std::string> index_files(std::string const& directory)
{
    std::vector<std::string> names;
    if (DIR* const listing = opendir(directory.c_str())) {
        while (dirent const* const entry = readdir(listing)) {
            if (strstr(entry->d_name, ".idx") != nullptr)
                names.push_back(entry->d_name);
        }
        closedir(listing);
    }
    return names;
}

TEST(IndexAtExit, AProcessFillsItAndTheNextNamesFromItAlike)
{
    temporary_directory const directory;
    ASSERT_FALSE(directory.path.empty());
    // Without the index, filling it, from it: the same call site each time.
    std::vector<std::string> traces;
    std::vector<std::vector<unsigned char>> after_filling;
    for (char const* chosen : {"off", directory.path.c_str(), directory.path.c_str()}) {
        traces.push_back(trace_of_child(chosen));
        if (traces.size() == 2) {
            for (std::string const& name : index_files(directory.path))
                after_filling.push_back(read_file(directory.path + "/" + name));
        }
    }
    ASSERT_NE(traces[0].find("named_here"), std::string::npos) << traces[0];
    EXPECT_FALSE(after_filling.empty()) << "the first process wrote no index";
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_EQ(traces[0], traces[2]);
    std::vector<std::vector<unsigned char>> after_reading;
    for (std::string const& name : index_files(directory.path))
        after_reading.push_back(read_file(directory.path + "/" + name));
    EXPECT_EQ(after_filling, after_reading) << "the second process found its units indexed already";
}

} // namespace
