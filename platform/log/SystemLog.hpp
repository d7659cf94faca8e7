#pragma once
// The system log. Records carry a subsystem, a category, a type and a finished message; they go to
// the process-wide sink, which is syslog(3) unless a test installs another one.
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The system log's record types, from least to most severe.
enum class LogType { debug, info, defaultType, error, fault };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogType type = LogType::defaultType;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool isEnabled(LogType type) const = 0;
    // Must not throw: logging never fails towards its caller.
    virtual void write(const LogRecord& record) noexcept = 0;
};

// Writes to syslog(3): priority from the type, "[subsystem] [category] message" as the text.
// Whether the system log's socket takes connections is found out once, when the sink is made:
// without one (containers, many build machines) debug and info records would each try to connect
// again only to be dropped, so those types report as disabled and callers skip them.
class SyslogSink final : public LogSink {
public:
    // `socketPath`: where the system log listens.
    explicit SyslogSink(const std::string& socketPath = defaultSocketPath());
    static std::string defaultSocketPath();

    bool reachable() const { return reachable_; }
    bool isEnabled(LogType type) const override;
    void write(const LogRecord& record) noexcept override;

private:
    bool reachable_;
};

// Replaces the process-wide sink (nullptr restores syslog); returns the previous one.
std::shared_ptr<LogSink> installLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> currentLogSink();

// A handle bound to a subsystem and a category. The sink is looked up at each record, so a sink
// installed after the handle was made still receives its records.
class SystemLog {
public:
    SystemLog(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    bool isEnabled(LogType type) const;
    void write(LogType type, std::string_view message) const noexcept;

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform
