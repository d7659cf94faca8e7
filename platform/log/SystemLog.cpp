/*
 * Sends records to one process-wide sink, which is syslog until another is installed. SystemLog
 * looks the sink up at each call, so loggers made earlier follow a later install.
 */
#include "platform/log/SystemLog.hpp"

#include <cstring>
#include <mutex>
#include <paths.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {
namespace {

int syslogPriority(LogType type) {
    switch (type) {
        case LogType::debug: return LOG_DEBUG;
        case LogType::info: return LOG_INFO;
        case LogType::defaultType: return LOG_NOTICE;
        case LogType::error: return LOG_ERR;
        case LogType::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

struct SinkBox {
    std::mutex lock;
    std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
};

// Built at first use, so code that logs during static initialization finds it ready.
SinkBox& sinkBox() {
    static SinkBox box;
    return box;
}

// True when a datagram or stream socket connects at `path`, as syslog(3) tries them.
bool acceptsConnections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the array would leave no room for its terminating NUL.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
    }
    return false;
}

}  // namespace

SyslogSink::SyslogSink(const std::string& socketPath) : reachable_(acceptsConnections(socketPath)) {}

std::string SyslogSink::defaultSocketPath() { return _PATH_LOG; }

bool SyslogSink::isEnabled(LogType type) const {
    // Without a socket only the two lowest types are turned off. Reachability is probed once, when
    // the sink is built.
    if (!reachable_ && (type == LogType::debug || type == LogType::info)) return false;
    // setlogmask(0) reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(syslogPriority(type))) != 0;
}

void SyslogSink::write(const LogRecord& record) noexcept {
    // The message is passed as an argument, so a percent sign in it is not read as a format.
    syslog(syslogPriority(record.type), "[%s] [%s] %s", record.subsystem.c_str(), record.category.c_str(),
           record.message.c_str());
}

std::shared_ptr<LogSink> installLogSink(std::shared_ptr<LogSink> sink) {
    if (!sink) sink = std::make_shared<SyslogSink>();
    auto& box = sinkBox();
    std::lock_guard guard(box.lock);
    // After the swap `sink` holds the previous one, which the caller can install again later.
    box.sink.swap(sink);
    return sink;
}

std::shared_ptr<LogSink> currentLogSink() {
    auto& box = sinkBox();
    std::lock_guard guard(box.lock);
    // The returned pointer keeps the sink alive if another thread replaces it, and the sink's own
    // work runs after this lock is released.
    return box.sink;
}

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool SystemLog::isEnabled(LogType type) const { return currentLogSink()->isEnabled(type); }

void SystemLog::write(LogType type, std::string_view message) const noexcept {
    try {
        currentLogSink()->write(LogRecord{subsystem_, category_, type, std::string(message)});
    } catch (...) {
        // Out of memory while building the record: the record is lost, the caller is not told.
    }
}

}  // namespace platform
