/*
 * Spreads the indices over worker threads that pull from one shared counter. The mutex guards that
 * counter and the first failure, and either a failure or a stop ends further pulls. Once the
 * threads are joined, the caller's thread turns the outcome into a return or a throw.
 */
#include "platform/concurrency/BoundedForEach.hpp"

#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

void forEachBounded(std::size_t count, int maxConcurrent, std::stop_token stop,
                    const std::function<void(std::size_t, std::stop_token)>& body) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source cancel;
#pragma GCC diagnostic pop
    std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
    std::mutex mutex;
    std::size_t next = 0;
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (failure || cancel.stop_requested() || next == count) return;
                index = next++;
            }
            try {
                body(index, cancel.get_token());
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                cancel.request_stop();
                return;
            }
        }
    };
    // With count 3, a limit of 8 gives 3 workers and a limit of 0 gives 1; count 0 starts none.
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(maxConcurrent, 1)), count);
    {
        // Leaving this scope joins the threads, so failure and next can be read below without the
        // mutex.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    }
    if (failure) std::rethrow_exception(failure);
    if (next < count) throw CancellationError();
}

}  // namespace platform
