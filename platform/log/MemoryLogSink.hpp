#pragma once
// A sink that keeps every record in memory, for tests that check what was logged.
#include "platform/log/SystemLog.hpp"

#include <mutex>
#include <vector>

namespace platform {

class MemoryLogSink final : public LogSink {
public:
    // Installs a new memory sink as the process-wide sink and returns it.
    static std::shared_ptr<MemoryLogSink> install();

    bool isEnabled(LogType type) const override;
    void write(const LogRecord& record) noexcept override;

    // Types below this one report as disabled (default: every type is enabled).
    void setLowestEnabledType(LogType type);
    std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<LogRecord> records_;
    LogType lowestEnabled_ = LogType::debug;
};

}  // namespace platform
