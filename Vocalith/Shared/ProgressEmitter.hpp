#pragma once
// Publishes the progress of one transcription at a time as a stream of fractions in [0, 1]
// that ends normally or with an error.
#include "platform/concurrency/Channel.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace vocalith {

// The reading end of one progress session. Writes never wait (unbounded buffer); next() waits
// for the following value, gives none once the stream ended normally, and rethrows the error
// of a failed session after the values written before it.
class ProgressStream {
public:
    std::optional<double> next();

private:
    friend class ProgressEmitter;
    void yield(double value);
    void finish(std::exception_ptr error);

    platform::Channel<double> channel_;
};

class ProgressEmitter {
public:
    // The current stream; starts a session (and writes 0.0) when there is none.
    std::shared_ptr<ProgressStream> ensureSession();
    // Writes the fraction, limited to 0…1, while a session is active.
    void report(double progress);
    // Writes 1.0 and ends the stream normally; nothing without an active session.
    void finishSession();
    // Ends the stream with the error and returns to idle, active or not.
    void failSession(std::exception_ptr error);

private:
    std::mutex lock_;
    std::shared_ptr<ProgressStream> continuation_;
    std::shared_ptr<ProgressStream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace vocalith
