/*
 * Feeds progress fractions from a working thread into a channel that a reader drains through
 * next(). ensureSession opens the stream with 0.0, report adds clamped values, and finishSession
 * or failSession closes the stream and clears the state, so that the following ensureSession
 * starts a new one. lock_ guards that state and keeps the writes of one session in order.
 */
#include "Vocalith/Shared/ProgressEmitter.hpp"

#include <cmath>

namespace vocalith {

std::optional<double> ProgressStream::next() { return channel_.next(); }

void ProgressStream::yield(double value) { channel_.send(value); }

void ProgressStream::finish(std::exception_ptr error) { channel_.finish(std::move(error)); }

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard guard(lock_);
    if (streamStorage_) return streamStorage_;
    streamStorage_ = std::make_shared<ProgressStream>();
    continuation_ = streamStorage_;
    isActive_ = true;
    continuation_->yield(0.0);
    return streamStorage_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard guard(lock_);
    if (!isActive_ || !continuation_) return;
    // NaN carries no progress; treat it like a value at or below 0.
    const double clamped = progress > 1.0 ? 1.0 : (progress > 0.0 ? progress : 0.0);
    continuation_->yield(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard guard(lock_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish(nullptr);
    }
    // A reader that holds its own shared pointer keeps the stream alive past this reset.
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

}  // namespace vocalith
