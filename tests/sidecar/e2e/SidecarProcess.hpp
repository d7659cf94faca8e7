#pragma once
// The sidecar executable in a child process with pipes on its standard streams, a chosen
// environment and timeouts; killed by its PID if it outlives the test.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace sidecartest {

// The shipped sidecar, which opens ML programs only, and the same sources built with the stand-in
// backend, for rows over stand-in model folders.
inline const char* const kShippedSidecar = AUDIOTAPCLI_PATH;
inline const char* const kStandInSidecar = AUDIOTAPCLI_STANDIN_PATH;

struct LaunchOptions {
    std::vector<std::string> arguments;  // after the program name
    std::map<std::string, std::string> environment;
    // The child's standard error goes to a pipe whose reading end is closed at once.
    bool stderrReaderGone = false;
    std::string executable = kStandInSidecar;
    // Standard descriptors (0, 1, 2) the child starts with closed, as some launchers start it.
    std::vector<int> closedDescriptors = {};
};

class SidecarProcess {
public:
    explicit SidecarProcess(const LaunchOptions& options);
    ~SidecarProcess();
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    void send(const std::string& line);  // a newline is added
    void closeInput();
    // Closes the reading end of standard output: the child's next event finds no reader.
    void closeOutput();

    // Waits until an event of that name (or, with a state, a status of that state) has arrived.
    bool waitForEvent(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(120));
    // Waits until `count` such events have arrived.
    bool waitForEvents(const std::string& name, std::size_t count, std::chrono::seconds timeout);
    // Waits until standard error holds `part`.
    bool waitForStderr(const std::string& part, std::chrono::seconds timeout);
    // The exit status; none when the child was killed by a signal or outlived the timeout (it is
    // then killed).
    std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(120));
    // Sends the signal to the child.
    void signal(int number);
    // After wait(): the signal that ended the child, none when it exited.
    std::optional<int> terminatedBy() const { return signalled_; }
    // After wait(): the child's peak resident memory in kilobytes.
    long peakResidentKilobytes() const { return peakResidentKilobytes_; }

    // The child's standard output reached its end: no event comes any more.
    bool outputEnded() const;

    std::vector<std::string> stdoutLines() const;
    // The events of the stdout lines that parse; non-JSON lines are left out.
    std::vector<nlohmann::json> events() const;
    // When each of events() arrived, in seconds since the launch.
    std::vector<double> eventArrivals() const;
    // "event" names, a status's state after a colon.
    std::vector<std::string> eventNames() const;
    std::string stderrText() const;

private:
    static std::vector<std::string> linesIn(const std::string& text);
    static std::vector<nlohmann::json> eventsIn(const std::vector<std::string>& lines);
    static std::vector<std::string> namesIn(const std::string& text);
    void readInto(int fd, std::string& buffer, int wake);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string stdout_;
    std::vector<std::chrono::steady_clock::time_point> lineArrivals_;  // of each complete stdout line
    std::chrono::steady_clock::time_point launched_ = std::chrono::steady_clock::now();
    std::string stderr_;
    std::thread stdoutReader_;
    std::thread stderrReader_;
    std::optional<int> status_;
    std::optional<int> signalled_;
    long peakResidentKilobytes_ = 0;
    bool reaped_ = false;
    bool outputEnded_ = false;
};

}  // namespace sidecartest
