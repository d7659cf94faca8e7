#pragma once

#include "tevrin/base/Check.hpp"

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace tevrin {

// A fixed-slot queue that exchanges whole buffers with its caller, so that neither side
// allocates per item. One producer and one consumer may sit on different threads: the count is
// the only shared word.
template <typename T>
class SwapQueue {
public:
    // Every slot starts as a copy of prototype.
    SwapQueue(std::size_t capacity, const T& prototype) : slots_(capacity, prototype) {
        check(capacity > 0, "swap queue needs a slot");
    }

    // False when full (item unchanged); else item and the slot trade places.
    bool insert(T& item) {
        if (count_.load(std::memory_order_acquire) == slots_.size()) return false;
        std::swap(item, slot(nextWrite_));
        count_.fetch_add(1, std::memory_order_release);
        nextWrite_ = (nextWrite_ + 1) % slots_.size();
        return true;
    }

    // False when empty; else item and the oldest slot trade places.
    bool remove(T& item) {
        if (count_.load(std::memory_order_acquire) == 0) return false;
        std::swap(item, slot(nextRead_));
        count_.fetch_sub(1, std::memory_order_release);
        nextRead_ = (nextRead_ + 1) % slots_.size();
        return true;
    }

    // Drops every queued item (their buffers stay in the slots).
    void clear() {
        const std::size_t old = count_.exchange(0, std::memory_order_acq_rel);
        nextRead_ = (nextRead_ + old) % slots_.size();
    }

    std::size_t size() const { return count_.load(std::memory_order_acquire); }
    std::size_t capacity() const { return slots_.size(); }

private:
    T& slot(std::size_t index) {
        check(index < slots_.size(), "swap queue index out of range");
        return slots_[index];
    }

    std::vector<T> slots_;
    std::size_t nextWrite_ = 0;
    std::size_t nextRead_ = 0;
    std::atomic<std::size_t> count_{0};
};

}  // namespace tevrin
