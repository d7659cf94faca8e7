#pragma once
// A gate that a test double's call waits at while the test holds it closed: the test sees the call
// in flight and decides when it goes on. Open until held.
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
public:
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Returns once the gate is open.
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
};

}  // namespace testsupport
