// A program of a user's: a task on another thread throws, the main thread
// catches it from future.get() and asks where it was first thrown, which must
// be the task's function. Exits 0 when it is.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>

#include <zelnor/callsnap/origin.h>

extern "C" __attribute__((noinline)) void consumer_task()
{
    throw std::runtime_error("from the task");
}

int main()
{
    try {
        std::async(std::launch::async, consumer_task).get();
    } catch (std::exception const&) {
        std::vector<zelnor::callsnap::frame> const trace = zelnor::callsnap::origin_of(std::current_exception());
        for (size_t i = 0; i < trace.size(); ++i) {
            Dl_info info{};
            if (dladdr(static_cast<char const*>(trace[i].address) - 1, &info) != 0 && info.dli_sname != nullptr
                && std::strcmp(info.dli_sname, "consumer_task") == 0) {
                std::printf("origin shows consumer_task at frame %zu, %zu hop(s)\n", i,
                            zelnor::callsnap::hops_of(std::current_exception()).size());
                return 0;
            }
        }
        std::printf("%s\n", trace.empty() ? "no origin recorded" : "origin without consumer_task");
        return 1;
    }
    return 2;
}
