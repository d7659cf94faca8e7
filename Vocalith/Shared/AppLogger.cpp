/*
 * Filters log messages by level and delivers them to the system log and, from warning upwards, to
 * standard error. Each message takes one snapshot of the process-wide configuration in route(),
 * and log() then serves the destinations that snapshot selects. The configuration and the default
 * subsystem are shared by all loggers and sit behind separate mutexes, while a logger's own
 * subsystem and category are fixed when it is constructed. A console write that fails is reported
 * once, through the system log or standard output, and that report is never itself retried.
 */
#include "Vocalith/Shared/AppLogger.hpp"

#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace vocalith {
namespace {

struct ConfigurationBox {
    std::mutex lock;
    AppLogger::Configuration configuration;
};

// The function-local static is built on first use, with initialisation guarded by the language, so
// a logger used during another file's static initialisation still finds a constructed mutex and
// defaults.
ConfigurationBox& configurationBox() {
    static ConfigurationBox box;
    return box;
}

// One setting of the configuration, read or written under its lock.
template <typename T>
T loggerSetting(T AppLogger::Configuration::*setting) {
    auto& box = configurationBox();
    std::lock_guard guard(box.lock);
    return box.configuration.*setting;
}

// Changes one field per lock. Two setter calls are two separate changes, and a message logged
// between them sees the first without the second.
template <typename T>
void setLoggerSetting(T AppLogger::Configuration::*setting, T value) {
    auto& box = configurationBox();
    std::lock_guard guard(box.lock);
    box.configuration.*setting = value;
}

struct SubsystemBox {
    std::mutex lock;
    std::string value = "com.quorvane";
};

SubsystemBox& subsystemBox() {
    static SubsystemBox box;
    return box;
}

// Warning and error share one system type, so the system log alone cannot tell them apart; only
// the console label does. The return after the switch covers a Level cast from a number that is no
// enumerator.
platform::LogType systemLogType(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return platform::LogType::debug;
        case AppLogger::Level::info: return platform::LogType::info;
        case AppLogger::Level::notice: return platform::LogType::defaultType;
        case AppLogger::Level::warning: return platform::LogType::error;
        case AppLogger::Level::error: return platform::LogType::error;
        case AppLogger::Level::fault: return platform::LogType::fault;
    }
    return platform::LogType::defaultType;
}

// Local time of day as "HH:mm:ss.SSS".
std::string timeOfDay() {
    // One clock reading supplies both parts, so seconds and milliseconds cannot disagree: 1234567
    // ms splits into 1234 s, which localtime_r converts, and a fraction of 567.
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Twelve characters and the terminator need 13 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis % 1000));
    return text;
}

// platform::writeAll with SIGPIPE blocked in this thread, so that a console whose reader is gone costs the
// line, not the process; the process's disposition of the signal stays as the host set it. A
// SIGPIPE this write raised is taken off the thread before the mask is restored.
int writeWithoutSigpipe(int fd, const std::string& bytes) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    // If the mask cannot be changed, the line is still written, only without the protection
    // against the signal.
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0)
        return platform::writeAll(fd, bytes.data(), bytes.size());
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to someone else. Remembering it here keeps the
    // cleanup below from swallowing it.
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

    const int error = platform::writeAll(fd, bytes.data(), bytes.size());

    if (error == EPIPE && !pendingBefore) {
        const timespec now{0, 0};
        int taken;
        // The zero timeout makes this a poll: it takes the pending signal or fails at once if
        // there is none. Only an interruption by another signal repeats it.
        do taken = sigtimedwait(&pipeOnly, nullptr, &now);
        while (taken < 0 && errno == EINTR);
    }
    // Restores the saved mask instead of simply unblocking SIGPIPE, so a caller that had the
    // signal blocked keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// The message of an errno value, from the thread-safe strerror_r in whichever of its two forms the
// C library has.
[[maybe_unused]] const char* errorMessage(int result, const char* buffer) {
    // Chosen when strerror_r returns an int: zero means the text was placed in the buffer.
    return result == 0 ? buffer : "Unknown error";
}
// Chosen when strerror_r returns the text itself, which may be a static string, so the buffer
// cannot be relied on to hold it.
[[maybe_unused]] const char* errorMessage(const char* result, const char*) { return result; }

// Overload resolution on the result type of strerror_r picks the matching errorMessage. Returning
// a std::string copies the text out before the local buffer disappears.
std::string errorText(int error) {
    char buffer[256] = {};
    return errorMessage(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace

template <>
std::optional<AppLogger::Level> fromRawValue<AppLogger::Level>(int rawValue) {
    // The bounds mirror the first and last enumerators, and must move with them if a level is
    // added: 5 gives fault, 6 gives none.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<AppLogger::Level>(rawValue);
}

std::string_view AppLogger::consoleLabel(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "";
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

// The members are initialised in declaration order, osLogger_ first, so it reads both strings
// before they are moved from. Declaring it after subsystem_ or category_ would hand it emptied
// strings.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(subsystem, category), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
    auto& box = subsystemBox();
    std::lock_guard guard(box.lock);
    return box.value;
}

// Loggers that already exist keep the subsystem they copied at construction.
void AppLogger::setDefaultSubsystem(std::string subsystem) {
    auto& box = subsystemBox();
    std::lock_guard guard(box.lock);
    box.value = std::move(subsystem);
}

AppLogger::Level AppLogger::minimumLevel() { return loggerSetting(&Configuration::minimumLevel); }

void AppLogger::setMinimumLevel(Level level) { setLoggerSetting(&Configuration::minimumLevel, level); }

bool AppLogger::mirrorsToConsole() { return loggerSetting(&Configuration::mirrorsToConsole); }

void AppLogger::setMirrorsToConsole(bool mirrors) { setLoggerSetting(&Configuration::mirrorsToConsole, mirrors); }

bool AppLogger::reportsConsoleFailuresToSystemLog() {
    return loggerSetting(&Configuration::reportsConsoleFailuresToSystemLog);
}

void AppLogger::setReportsConsoleFailuresToSystemLog(bool toSystemLog) {
    setLoggerSetting(&Configuration::reportsConsoleFailuresToSystemLog, toSystemLog);
}

AppLogger::Route AppLogger::route(Level level) {
    // The whole configuration is copied under one lock, so both destinations are decided from the
    // same settings, and the lock is released before anything is written.
    Configuration configuration;
    {
        auto& box = configurationBox();
        std::lock_guard guard(box.lock);
        configuration = box.configuration;
    }
    const bool passes = level >= configuration.minimumLevel;
    // The console needs all three conditions. With the minimum at debug, an info message goes to
    // the system log only; with the minimum at error, a warning goes nowhere, even when mirroring
    // is on.
    return Route{passes, passes && configuration.mirrorsToConsole && level >= Level::warning};
}

void AppLogger::log(Level level, std::string_view message) const noexcept {
    const Route decision = route(level);
    if (decision.usesSystemLog) {
        const auto type = systemLogType(level);
        if (osLogger_.isEnabled(type)) osLogger_.write(type, message);
    }
    if (decision.usesConsole) logToConsole(level, message);
}

void AppLogger::logToConsole(Level level, std::string_view message) const noexcept {
    // Only warnings and above reach the console, and those are always written synchronously.
    logToConsoleSynchronously(level, category_, message);
}

// Assembles the complete line before writing, so it goes out through a single writeAll call and
// not piece by piece. Nothing may escape this noexcept function, hence the catch-all around the
// string building.
void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) noexcept {
    try {
        std::string line;
        line.reserve(32 + category.size() + message.size());
        line += '[';
        line += timeOfDay();
        line += "] [";
        line += consoleLabel(level);
        line += "] [Vocalith.";
        line += category;
        line += "] ";
        line += message;
        line += '\n';
        if (const int error = writeWithoutSigpipe(STDERR_FILENO, line); error != 0) {
            std::string report = "Failed to write to stderr: ";
            report += errorText(error);
            if (reportsConsoleFailuresToSystemLog()) {
                // Writes to the system log directly, not through an AppLogger, so reporting a
                // failed console line cannot produce another console line. Being static, the
                // function has no logger's subsystem at hand and uses the current default.
                const platform::SystemLog systemLog(defaultSubsystem(), std::string(category));
                if (systemLog.isEnabled(platform::LogType::error)) systemLog.write(platform::LogType::error, report);
                return;
            }
            report += '\n';
            // The last resort: its result is ignored, because there is nowhere left to report to.
            writeWithoutSigpipe(STDOUT_FILENO, report);
        }
    } catch (...) {
        // Out of memory while formatting: the console line is lost.
    }
}

}  // namespace vocalith
