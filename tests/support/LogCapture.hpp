#pragma once
// Every log record of one test, from debug up, kept in memory; the previous sink and minimum level
// are restored afterwards. Header only: the executables that use it link the toolkit's logger.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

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

    std::vector<platform::LogRecord> records() const { return sink_->records(); }
    std::vector<platform::LogRecord> records(const std::string& category) const {
        std::vector<platform::LogRecord> found;
        for (const auto& record : sink_->records())
            if (record.category == category) found.push_back(record);
        return found;
    }
    // The messages of one category at one level, in order.
    std::vector<std::string> lines(const std::string& category, platform::LogType type) const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }
    // The messages of one category at every level, in order.
    std::vector<std::string> all(const std::string& category) const {
        std::vector<std::string> found;
        for (const auto& record : records(category)) found.push_back(record.message);
        return found;
    }
    // The messages of every category that start with `prefix`, in order.
    std::vector<std::string> messages(const std::string& prefix = "") const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.message.starts_with(prefix)) found.push_back(record.message);
        return found;
    }
    // Whether any record says exactly `message`.
    bool contains(const std::string& message) const {
        const auto found = messages(message);
        return std::find(found.begin(), found.end(), message) != found.end();
    }
    bool has(const std::string& category, platform::LogType type, const std::string& message) const {
        const auto found = lines(category, type);
        return std::find(found.begin(), found.end(), message) != found.end();
    }
    std::size_t count(const std::string& category) const { return records(category).size(); }
    void clear() { sink_->clear(); }

private:
    vocalith::AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

}  // namespace testsupport
