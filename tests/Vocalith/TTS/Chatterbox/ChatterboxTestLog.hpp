#pragma once
// What the Chatterbox tests share: a capture of the log records of one test.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <memory>
#include <string>
#include <vector>

namespace chatterbox_tests {

// Every record from debug up, restored to the previous sink and level afterwards.
class ChatterboxLogCapture {
public:
    ChatterboxLogCapture() : level_(vocalith::AppLogger::minimumLevel()), previous_(platform::currentLogSink()) {
        vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::debug);
        sink_ = platform::MemoryLogSink::install();
    }
    ~ChatterboxLogCapture() {
        vocalith::AppLogger::setMinimumLevel(level_);
        platform::installLogSink(previous_);
    }
    ChatterboxLogCapture(const ChatterboxLogCapture&) = delete;
    ChatterboxLogCapture& operator=(const ChatterboxLogCapture&) = delete;

    // The messages of one category at one level, in order.
    std::vector<std::string> lines(const std::string& category, platform::LogType type) const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }
    std::size_t count(const std::string& category) const {
        std::size_t n = 0;
        for (const auto& record : sink_->records()) n += record.category == category;
        return n;
    }
    void clear() { sink_->clear(); }

private:
    vocalith::AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

}  // namespace chatterbox_tests
