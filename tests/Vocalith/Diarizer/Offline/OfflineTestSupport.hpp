/*
 * Captures log records in memory for the lifetime of a LogLines object and hands back their
 * messages, filtered by category and, if wanted, by type.
 */
#pragma once
// The log lines of one category, for the offline diarizer's tests.
#include "platform/log/MemoryLogSink.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vocalith::offlinetest {

class LogLines {
public:
    LogLines() : sink_(platform::MemoryLogSink::install()) {}
    // Installs no sink at all rather than the one in place before, so keep one LogLines alive at a
    // time.
    ~LogLines() { platform::installLogSink(nullptr); }
    // A copy's destructor would uninstall the sink while the first object still relies on it.
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> of(const std::string& category) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.category == category) lines.push_back(record.message);
        return lines;
    }
    std::vector<std::string> of(const std::string& category, platform::LogType type) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.category == category && record.type == type) lines.push_back(record.message);
        return lines;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

}  // namespace vocalith::offlinetest
