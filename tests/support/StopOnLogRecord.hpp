#pragma once
// Requests a stop the first time a record whose message starts with a prefix is logged, while the
// scope lives: a test's way to stop an engine call between two of its steps when the engine logs
// each step, without reaching into the engine. Installs itself as the log sink and lowers the
// minimum level to debug; restores both afterwards. Header only: users link the toolkit's logging.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/SystemLog.hpp"

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

namespace testsupport {

class StopOnLogRecord {
public:
    explicit StopOnLogRecord(std::string prefix)
        : level_(vocalith::AppLogger::minimumLevel()), previous_(platform::currentLogSink()) {
        sink_ = std::make_shared<Sink>(std::move(prefix), stop_);
        vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::debug);
        platform::installLogSink(sink_);
    }
    ~StopOnLogRecord() {
        vocalith::AppLogger::setMinimumLevel(level_);
        platform::installLogSink(previous_);
    }
    StopOnLogRecord(const StopOnLogRecord&) = delete;
    StopOnLogRecord& operator=(const StopOnLogRecord&) = delete;

    std::stop_token token() const { return stop_.get_token(); }
    // Records seen with the prefix so far.
    int matches() const { return sink_->matches.load(); }

private:
    struct Sink final : platform::LogSink {
        Sink(std::string p, std::stop_source& s) : prefix(std::move(p)), stop(s) {}
        bool isEnabled(platform::LogType) const override { return true; }
        void write(const platform::LogRecord& record) noexcept override {
            if (record.message.rfind(prefix, 0) != 0) return;
            ++matches;
            stop.request_stop();
        }
        std::string prefix;
        std::stop_source& stop;
        std::atomic<int> matches{0};
    };

    vocalith::AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::stop_source stop_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
