#pragma once
// Captures the process's log records (every level) for one test and restores the sink and the
// minimum level after it.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <string>
#include <vector>

namespace cohere_kit {

class LogCapture {
public:
    LogCapture() : level_(vocalith::AppLogger::minimumLevel()), previous_(platform::currentLogSink()) {
        vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::debug);
        sink_ = platform::MemoryLogSink::install();
    }
    ~LogCapture() {
        vocalith::AppLogger::setMinimumLevel(level_);
        platform::installLogSink(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> messages(const std::string& prefix = "") const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.message.rfind(prefix, 0) == 0) found.push_back(record.message);
        return found;
    }

private:
    vocalith::AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

}  // namespace cohere_kit
