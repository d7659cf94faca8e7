/*
 * Collects records under one mutex, so threads can log while a test reads or clears them. The
 * threshold only answers isEnabled(); write() does not consult it.
 */
#include "platform/log/MemoryLogSink.hpp"

namespace platform {

std::shared_ptr<MemoryLogSink> MemoryLogSink::install() {
    auto sink = std::make_shared<MemoryLogSink>();
    installLogSink(sink);
    return sink;
}

bool MemoryLogSink::isEnabled(LogType type) const {
    std::lock_guard guard(lock_);
    return type >= lowestEnabled_;
}

void MemoryLogSink::write(const LogRecord& record) noexcept {
    // An exception leaving a noexcept function would end the process, so the record is dropped
    // instead.
    try {
        std::lock_guard guard(lock_);
        records_.push_back(record);
    } catch (...) {}
}

void MemoryLogSink::setLowestEnabledType(LogType type) {
    std::lock_guard guard(lock_);
    lowestEnabled_ = type;
}

std::vector<LogRecord> MemoryLogSink::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

void MemoryLogSink::clear() {
    std::lock_guard guard(lock_);
    records_.clear();
}

}  // namespace platform
