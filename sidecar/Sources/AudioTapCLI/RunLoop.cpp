/*
 * Runs the sidecar from model loading to its exit status. runSidecar initialises the controller on
 * the calling thread, then takes lines from a LineChannel that a LineReader fills from a thread of
 * its own, and carries out one command before it takes the next. The channel is also where
 * shutdown meets: end of input, a closed standard output and the commandInput callback lead to
 * finish(), after which the loop works off the queued lines and leaves. A failed initialisation
 * goes to handleFatal instead, which picks the error event, the exit status and the fate of the
 * back-off marker.
 */
#include "sidecar/Sources/AudioTapCLI/RunLoop.hpp"

#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "sidecar/Sources/AudioTapCore/Command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tandu {
namespace {

// An exception_ptr cannot be inspected in place, so it is rethrown and caught by type; a failure
// that is no DownloadError counts as false.
bool isModelMissing(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const vocalith::DownloadError& e) {
        return e.errorCase() == vocalith::DownloadError::Case::modelMissing;
    } catch (...) {
        return false;
    }
}

void emitError(EventSink& sink, const std::string& message, bool loadFailed) {
    Event event = namedEvent("error");
    event["message"] = message;
    if (loadFailed) event["code"] = std::string("model_load_failed");
    sink.emit(event);
}

// Exceptions from start and stop become error events here, so a failed command leaves the loop
// running for the next one.
void handleCommand(SidecarController& controller, const Command& command, const RunLoopContext& context) {
    if (command.cmd == "start") {
        try {
            controller.start();
        } catch (...) {
            emitError(*context.sink, "Failed to start: " + vocalith::localizedDescription(std::current_exception()),
                      false);
        }
    } else if (command.cmd == "stop") {
        try {
            controller.stop();
        } catch (...) {
            emitError(*context.sink, "Failed to stop: " + vocalith::localizedDescription(std::current_exception()),
                      false);
        }
        // Sent after a failed stop too, and when nothing was being captured, so a parent waiting
        // for it is not left hanging.
        context.sink->emit(namedEvent("stopped"));
    } else if (command.cmd == "set_config") {
        if (command.asrBackend)
            context.log("[sidecar] set_config asr_backend=" + loggedCommandText(*command.asrBackend) +
                        " (ignored \u2014 only local ASR supported)");
        // When one command carries both fields, aecMode is applied last and so decides the mode.
        if (command.aecEnabled) controller.setAecEnabled(*command.aecEnabled);
        if (command.aecMode) controller.setAecMode(*command.aecMode);
    } else {
        context.log("[sidecar] Unknown command: " + loggedCommandText(command.cmd));
    }
}

}  // namespace

void LineChannel::push(std::string line) {
    {
        std::lock_guard guard(lock_);
        // Lines pushed after finish() are dropped; those queued before it are still handed out.
        if (finished_) return;
        lines_.push_back(std::move(line));
    }
    changed_.notify_one();
}

void LineChannel::finish() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<std::string> LineChannel::next() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !lines_.empty() || finished_; });
    // Tests the queue and not finished_: a channel finished with two lines waiting returns both
    // before it returns none.
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

LineReader::LineReader(int fd, LineChannel& channel, std::size_t maxLineBytes)
    : fd_(fd), channel_(channel), maxLineBytes_(maxLineBytes) {
    // The pipe lets the destructor interrupt a poll that has no timeout. If it cannot be made,
    // both ends are -1 and the input is polled alone.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    // Started last, because run() reads the other members from the new thread.
    thread_ = std::thread([this] { run(); });
}

LineReader::~LineReader() {
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since the reader polls wake_[0] until it returns.
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void LineReader::run() {
    std::string line;
    bool discarding = false;  // inside a line that has grown past the limit
    char buffer[65536];
    auto emitLine = [&] {
        if (!discarding) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // With a limit of 10, the check in the loop lets 11 bytes through for the sake of a
            // "\r"; if the eleventh was something else, the line is dropped here.
            if (line.size() <= maxLineBytes_) channel_.push(std::move(line));
        }
        line.clear();
        discarding = false;
    };
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the input, so a reader being destroyed leaves even while more input is
        // ready.
        if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) break;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) {
            // A last line without a newline still counts as a line.
            if (!line.empty() || discarding) emitLine();
            break;
        }
        std::string_view chunk(buffer, static_cast<size_t>(n));
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            // Without a newline this is the whole chunk, kept in `line` until a later read
            // completes it.
            const std::string_view piece = chunk.substr(0, newline);
            if (!discarding) {
                if (line.size() + piece.size() > maxLineBytes_ + 1) {  // + 1: a "\r" before the newline
                    discarding = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(piece);
                }
            }
            if (newline == std::string_view::npos) break;
            emitLine();
            chunk.remove_prefix(newline + 1);
        }
    }
    // Each way out of the loop comes here, which releases a consumer blocked in next().
    channel_.finish();
}

int handleFatal(const std::exception_ptr& failure, const RunLoopContext& context) {
    context.log("[sidecar] FATAL: " + vocalith::textualForm(failure));
    const std::string message = vocalith::localizedDescription(failure);
    const ModelLoadBackoff& backoff = context.settings->modelLoadBackoff;
    if (vocalith::ModelHub::offlineMode()) {
        if (isModelMissing(failure)) {
            // With the marker gone, the next start does not go offline on its account and can
            // fetch the model.
            backoff.clear();
            emitError(*context.sink, message, false);
            return 1;
        }
        emitError(*context.sink, message, true);
        return context.settings->modelLoadFailedExitCode;
    }
    // A failed download says nothing about whether the models load, so no failure time is
    // recorded.
    if (isDownloadFailure(failure)) {
        emitError(*context.sink, message, false);
        return 1;
    }
    backoff.recordFailure(context.now());
    emitError(*context.sink, message, true);
    return context.settings->modelLoadFailedExitCode;
}

int runSidecar(SidecarController& controller, const RunLoopContext& context) {
    LineChannel lines;
    // A parent that has gone away ends the sidecar as the end of its input does.
    StdoutEventSink::setOutputClosedHandler([&lines] { lines.finish(); });
    // Declared after `lines` and so destroyed before it: the handler must be gone before the
    // channel it refers to.
    struct ClearHandler {
        ~ClearHandler() { StdoutEventSink::setOutputClosedHandler(nullptr); }
    } clearHandler;

    try {
        controller.initialize();
    } catch (...) {
        return handleFatal(std::current_exception(), context);
    }

    // Whoever was told how to end the input hears of it no more once this function returns.
    struct Revoke {
        const RunLoopContext& context;
        ~Revoke() {
            if (context.commandInput) context.commandInput({});
        }
    } revoke{context};
    if (context.commandInput) context.commandInput([&lines] { lines.finish(); });
    {
        // The inner scope joins the reader while `lines` still exists and before a running capture
        // is stopped.
        LineReader reader(context.inputFd, lines);
        while (auto line = lines.next()) {
            const auto command = decodeCommand(*line);
            if (!command) continue;
            handleCommand(controller, *command, context);
        }
    }
    // Input can end without a stop command. The process is leaving anyway, so a failure here
    // changes nothing and no stopped event is sent.
    if (controller.state() == SidecarController::State::capturing) {
        try {
            controller.stop();
        } catch (...) {}
    }
    context.log("[sidecar] Exiting");
    return 0;
}

}  // namespace tandu
