// Threads that keep starting short-lived threads, each of which throws and
// catches a few times and ends: the traffic an unload must survive.
#ifndef CALLSNAP_TEST_UNLOAD_CHURN_H
#define CALLSNAP_TEST_UNLOAD_CHURN_H

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

// Adds `count` threads to `threads`; they run until `stop` and add every
// throw to `thrown`. The caller joins them.
inline void start_churn(std::vector<std::thread>& threads, int count, std::atomic<bool> const& stop,
                        std::atomic<long>& thrown)
{
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&stop, &thrown] {
            while (!stop) {
                std::thread([&thrown] {
                    for (int i = 0; i < 20; ++i) {
                        try {
                            throw std::runtime_error("worker");
                        } catch (std::exception const&) {
                            ++thrown;
                        }
                    }
                }).join();
            }
        });
    }
}

#endif
