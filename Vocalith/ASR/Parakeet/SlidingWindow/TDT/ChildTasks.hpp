#pragma once
// A bounded set of child threads whose results are awaited in completion order. The group's stop
// source follows the caller's token; a failing child stops and joins its siblings before its
// error reaches the caller. Destroying the group stops and joins whatever still runs.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace vocalith {

class ChildTasks {
public:
    explicit ChildTasks(std::stop_token parent);
    ~ChildTasks();
    ChildTasks(const ChildTasks&) = delete;
    ChildTasks& operator=(const ChildTasks&) = delete;

    // Runs body(token) on a new thread under the caller's id.
    void start(size_t id, std::function<void(std::stop_token)> body);
    // The id of the next child to finish, none when no child runs. A child's error is rethrown
    // here after every other child has been stopped and joined.
    std::optional<size_t> next();
    size_t running() const { return threads_.size(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    void stopAndJoinAll();

    std::stop_source source_;
    std::stop_callback<std::function<void()>> chain_;
    std::mutex lock_;
    std::condition_variable finished_;
    std::deque<std::pair<size_t, std::exception_ptr>> done_;
    std::map<size_t, std::jthread> threads_;
};

}  // namespace vocalith
