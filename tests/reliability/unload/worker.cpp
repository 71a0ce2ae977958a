// C++ code the launcher loads first and keeps: its threads throw and end for
// as long as the launcher cycles the throw-capture library, without using it.
// Loading it first also brings libstdc++ in, so that libstdc++ binds its own
// throws to itself and never pins the throw-capture library.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "behaviour.h"
#include "churn.h"

namespace {

std::atomic<bool> stopping{false};
std::atomic<long> thrown{0};
std::vector<std::thread>* throwers = nullptr;

} // namespace

extern "C" __attribute__((visibility("default"))) void worker_start(int threads)
{
    throwers = new std::vector<std::thread>;
    start_churn(*throwers, threads, stopping, thrown);
}

extern "C" __attribute__((visibility("default"))) long worker_stop(void)
{
    stopping = true;
    for (std::thread& t : *throwers)
        t.join();
    delete throwers;
    throwers = nullptr;
    return thrown.load();
}

// Copies the fingerprint into `out`; returns its length.
extern "C" __attribute__((visibility("default"))) size_t worker_behaviour(char* out, size_t size)
{
    std::string const text = behaviour::fingerprint();
    std::strncpy(out, text.c_str(), size);
    out[size - 1] = '\0';
    return text.size();
}
