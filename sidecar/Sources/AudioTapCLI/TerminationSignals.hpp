#pragma once
// SIGTERM and SIGINT in sidecar mode. Until the sidecar reads commands they keep their default
// action (a download cut short resumes at the next start); from then on the first of them ends the
// command input, so that a running capture stops as at the end of input (its last words, the end
// of speech, complete debug recordings), and a second one ends the process at once. Nothing runs
// in a signal handler: the signals are blocked in every thread and taken by one thread of their
// own.
#include <functional>
#include <mutex>
#include <thread>

namespace tandu {

class TerminationSignals {
public:
    // Blocks both signals in the calling thread, and so in every thread it starts afterwards:
    // construct it before any other thread exists. A signal the process was started ignoring
    // stays ignored.
    TerminationSignals();
    // Stops taking the signals and unblocks them in the calling thread.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // From now on the first signal calls `endInput` (on the signals' thread) instead of ending the
    // process; an empty function puts the default action back, and returns only once a call under
    // way has ended.
    void onFirstSignal(std::function<void()> endInput);

private:
    void run();

    std::mutex lock_;
    std::function<void()> endInput_;
    bool taken_ = false;  // a signal already ended the input
    int signals_ = -1;    // a descriptor that reads the blocked signals
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tandu
