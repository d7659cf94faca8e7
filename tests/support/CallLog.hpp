#pragma once
// What a test's recording stand-in saw, one entry a call. The engine runs its models on its own
// threads, so the log is locked; tests read it or clear it between runs.
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

template <class Call>
class CallLog {
public:
    void add(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls so far, leaving the log empty.
    std::vector<Call> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace testsupport
