#pragma once
// What the StyleTTS2 tests share: a capture of the log records of one test.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace style_tests {

// Every record from debug up, restored to the previous sink and level afterwards.
class StyleLogCapture {
public:
    StyleLogCapture() : level_(vocalith::AppLogger::minimumLevel()), previous_(platform::currentLogSink()) {
        vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::debug);
        sink_ = platform::MemoryLogSink::install();
    }
    ~StyleLogCapture() {
        vocalith::AppLogger::setMinimumLevel(level_);
        platform::installLogSink(previous_);
    }
    StyleLogCapture(const StyleLogCapture&) = delete;
    StyleLogCapture& operator=(const StyleLogCapture&) = delete;

    // The messages of one category at one level, in order.
    std::vector<std::string> lines(const std::string& category, platform::LogType type) const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }
    std::vector<platform::LogRecord> records(const std::string& category) const {
        std::vector<platform::LogRecord> found;
        for (const auto& record : sink_->records())
            if (record.category == category) found.push_back(record);
        return found;
    }
    bool has(const std::string& category, platform::LogType type, const std::string& message) const {
        const auto all = lines(category, type);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    void clear() { sink_->clear(); }

private:
    vocalith::AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

}  // namespace style_tests
