#pragma once
// Runs a body for each index of a list on a bounded number of threads, joined before returning.
#include <cstddef>
#include <functional>
#include <stop_token>

namespace platform {

// Calls body(i, token) for i = 0 … count − 1 on at most max(maxConcurrent, 1) threads. Threads take
// indices in order, so each freed slot goes to the next item. The first exception stops the rest:
// no further item starts, the token passed to running bodies is stopped, and once every thread has
// finished the exception is rethrown. A stop request on `stop` is forwarded to the bodies' token;
// if it leaves items unstarted (and no body failed), CancellationError is raised.
void forEachBounded(std::size_t count, int maxConcurrent, std::stop_token stop,
                    const std::function<void(std::size_t index, std::stop_token token)>& body);

}  // namespace platform
