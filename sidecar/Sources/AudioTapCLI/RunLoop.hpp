#pragma once
// The sidecar mode's body: initialise the controller, then handle standard-input commands one
// after another until the input ends; or, when initialisation fails, report it and pick the exit
// status (1 download failure or model missing offline, 3 load failure).
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tandu {

// Longest command line kept; longer lines are skipped without being held whole.
inline constexpr std::size_t kMaxCommandLineBytes = std::size_t{1} << 20;

// An unbounded queue of lines that its producer or anyone else can finish.
class LineChannel {
public:
    void push(std::string line);
    void finish();
    // The next line; none once finished and drained.
    std::optional<std::string> next();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool finished_ = false;
};

// Reads lines from a file descriptor on its own thread into a channel, without their terminator
// ("\n" or "\r\n"), and finishes the channel at end of input or on a read error. Lines longer
// than maxLineBytes are dropped. Destruction stops the reader even while it waits for input.
class LineReader {
public:
    LineReader(int fd, LineChannel& channel, std::size_t maxLineBytes = kMaxCommandLineBytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

private:
    void run();

    int fd_;
    LineChannel& channel_;
    std::size_t maxLineBytes_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

struct RunLoopContext {
    const Settings* settings = nullptr;
    EventSink* sink = nullptr;
    std::function<void(std::string_view line)> log;  // a standard-error line
    std::function<std::chrono::system_clock::time_point()> now;
    int inputFd = 0;
    // Told, once `ready` is out, what ends the command input from any thread (as the end of
    // standard input does); told again with an empty function before that input goes away.
    std::function<void(std::function<void()> endInput)> commandInput;
};

// Returns the exit status; the caller flushes and ends the process with it.
int runSidecar(SidecarController& controller, const RunLoopContext& context);

// The error event and exit status of a failed initialisation (the marker is updated first).
int handleFatal(const std::exception_ptr& failure, const RunLoopContext& context);

}  // namespace tandu
