// What the index's tests share: a private directory per test, one module
// reported alone to a libdwfl session of its own (as callsnap-symbolize
// does), and describe's answers with and without the index.
#ifndef CALLSNAP_TESTS_INDEX_SUPPORT_H
#define CALLSNAP_TESTS_INDEX_SUPPORT_H

#include <gtest/gtest.h>

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "symbols/resolver.h"

namespace index_support {

// A directory made for one test and removed with it; never under $HOME.
struct temporary_directory {
    std::string path;
    temporary_directory();
    ~temporary_directory();
    temporary_directory(temporary_directory const&) = delete;
    temporary_directory& operator=(temporary_directory const&) = delete;
};

// Sets CALLSNAP_INDEX_DIR (or unsets it, for null) for a scope.
struct index_directory_scope {
    std::string saved;
    bool had;
    explicit index_directory_scope(char const* value);
    ~index_directory_scope();
};

// One module reported alone at its linked addresses (load bias 0).
struct module_session {
    Dwfl* dwfl = nullptr;
    Dwfl_Module* module = nullptr;
    explicit module_session(std::string const& path);
    ~module_session();
    module_session(module_session const&) = delete;
    module_session& operator=(module_session const&) = delete;
};

std::string this_program();
// The file a loaded object whose name ends in `base` was mapped from.
std::string loaded_object(char const* base);
// The module's build-id in hex, the index file's name without ".idx".
std::string build_id_hex(Dwfl_Module* module);
std::string build_id_bytes(Dwfl_Module* module);

using answers = std::vector<std::vector<zelnor::callsnap::symbols::source_place>>;

// describe's places at each module address (looked up there: the return
// address is one past it), in a new session with the index at `directory`
// ("off" for none).
answers describe_all(std::string const& path, std::vector<uint64_t> const& addresses, char const* directory);

// Fails the test at the first differences (at most a few), naming them.
void expect_same(answers const& expected, answers const& actual, std::vector<uint64_t> const& addresses,
                 char const* what);

// Addresses of the module worth asking: the start, middle and last byte of
// every sized function, and each byte before a start.
std::vector<uint64_t> function_addresses(std::string const& path);

std::vector<unsigned char> read_file(std::string const& path);
void write_file(std::string const& path, std::vector<unsigned char> const& bytes);

} // namespace index_support

#endif
