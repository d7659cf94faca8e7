#pragma once
// The platform's asynchronous stream: an unbounded channel with one consumer. The producer sends
// values without waiting and finishes the channel, normally or with an error; the consumer takes
// the values in order, then the end or the error. A termination hook runs once, when the producer
// finishes or the consumer stops, whichever comes first, outside the channel's lock.
#include "platform/concurrency/Cancellation.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

enum class ChannelTermination {
    finished,  // the producer finished the channel (normally or with an error)
    cancelled  // the consumer stopped taking values
};

template <class T>
class Channel {
public:
    using TerminationHook = std::function<void(ChannelTermination)>;

    // Producer: queues the value; false (the value dropped) once the channel has terminated.
    bool send(T value) {
        {
            std::lock_guard guard(lock_);
            if (terminated_) return false;
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
        return true;
    }

    // Producer: ends the channel after the values already sent; a null error ends it normally.
    // Does nothing once the channel has terminated.
    void finish(std::exception_ptr error = nullptr) { terminate(ChannelTermination::finished, std::move(error)); }

    // Consumer: stops taking values. Buffered values are dropped, later sends are refused and
    // next() gives none. Does nothing once the channel has terminated.
    void cancel() { terminate(ChannelTermination::cancelled, nullptr); }

    // Consumer: waits for the next value; none after a normal end or a cancel; rethrows the
    // producer's error once the values sent before it have been taken.
    std::optional<T> next() { return next(std::stop_token{}); }

    // The same; a stop request while waiting (or before) cancels the channel and raises
    // CancellationError.
    std::optional<T> next(std::stop_token stop) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, stop, [&] { return !values_.empty() || terminated_; });
        if (!values_.empty()) {
            T value = std::move(values_.front());
            values_.pop_front();
            return value;
        }
        if (!terminated_) {
            guard.unlock();
            cancel();
            throw CancellationError();
        }
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    // Installs the hook, replacing an earlier one that has not run; runs it at once (on this
    // thread) when the channel has already terminated.
    void onTermination(TerminationHook hook) {
        std::unique_lock guard(lock_);
        if (!terminated_) {
            hook_ = std::move(hook);
            return;
        }
        const ChannelTermination how = termination_;
        guard.unlock();
        if (hook) hook(how);
    }

    bool isTerminated() const {
        std::lock_guard guard(lock_);
        return terminated_;
    }

private:
    void terminate(ChannelTermination how, std::exception_ptr error) {
        TerminationHook hook;
        {
            std::lock_guard guard(lock_);
            if (terminated_) return;
            terminated_ = true;
            termination_ = how;
            error_ = std::move(error);
            if (how == ChannelTermination::cancelled) values_.clear();
            hook = std::exchange(hook_, nullptr);
        }
        changed_.notify_all();
        if (hook) hook(how);
    }

    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<T> values_;
    bool terminated_ = false;
    ChannelTermination termination_ = ChannelTermination::finished;
    std::exception_ptr error_;
    TerminationHook hook_;
};

// A consumer's handle on the channel: the same object, and when the last copy of the handle is
// released the channel is cancelled, so a consumer that walks away detaches itself.
template <class T>
std::shared_ptr<Channel<T>> consumerHandle(std::shared_ptr<Channel<T>> channel) {
    Channel<T>* raw = channel.get();
    return std::shared_ptr<Channel<T>>(raw, [owner = std::move(channel)](Channel<T>*) { owner->cancel(); });
}

}  // namespace platform
