#pragma once
// The toolkit's logger: one per category. Records go to the system log and, for warnings and
// above, also to standard error as one line "[HH:mm:ss.SSS] [WARN] [Vocalith.<category>] <message>".
// A process-wide minimum level and console-mirror switch filter both destinations. A console line
// that cannot be written is reported on standard output, or in the system log where a host's
// standard output is a protocol channel.
#include "Vocalith/Shared/RawValue.hpp"
#include "platform/log/SystemLog.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool reportsConsoleFailuresToSystemLog = false;
        bool operator==(const Configuration&) const = default;
    };

    // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static std::string_view consoleLabel(Level level);

    // Uses defaultSubsystem() as it is at this moment.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // "com.quorvane" until the host changes it; read only when a logger is made.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);
    // Off: "Failed to write to stderr: …" goes to standard output. On: to the system log.
    static bool reportsConsoleFailuresToSystemLog();
    static void setReportsConsoleFailuresToSystemLog(bool toSystemLog);

private:
    struct Route {
        bool usesSystemLog = false;
        bool usesConsole = false;
    };

    static Route route(Level level);
    void log(Level level, std::string_view message) const noexcept;
    void logToConsole(Level level, std::string_view message) const noexcept;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) noexcept;

    platform::SystemLog osLogger_;
    std::string subsystem_;
    std::string category_;
};

// The level with this raw value, or none outside 0...5.
template <>
std::optional<AppLogger::Level> fromRawValue<AppLogger::Level>(int rawValue);

}  // namespace vocalith
