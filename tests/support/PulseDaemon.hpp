#pragma once
// A private PulseAudio daemon for one test: its own runtime folder and socket, no autospawn, the
// flags that let it run as root, and one room. The room's loudspeakers are the default sink
// "speakers" (stereo float at 48 kHz); the default source "mic" is a microphone that hears the
// speakers' right channel. A recording played into the speakers therefore carries system audio on
// its left channel and the microphone's sound on its right, on one clock and exactly aligned.
//
// The daemon can be paused, resumed, killed and started again (on the same socket) by its PID; it
// is always ended with the object, and with the thread that started it should the test die first.
#include "tools/harness/TempFolder.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A child process of a test, killed by its PID when it is dropped.
class ChildProcess {
public:
    // Starts `arguments` (found on the PATH) with `environment` added to this process's own, its
    // output going to `log`. Throws std::runtime_error when it cannot be started.
    ChildProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                 const std::filesystem::path& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Its exit status, once it ended within `timeout`; none otherwise (it keeps running).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct PulseRoom {
    // Extra properties of the speakers sink, as module-null-sink's "sink_properties" take them
    // ("device.bus=platform").
    std::string speakerProperties;
    // Without it the speakers are all there is: an idle null sink, rendering in 2 s blocks.
    bool microphone = true;
};

class PulseDaemon {
public:
    using Options = PulseRoom;

    // Starts the daemon and waits until a client connects to its socket (the socket's file exists a
    // moment before the daemon listens); throws std::runtime_error (with the daemon's log) when none
    // does within 10 s.
    explicit PulseDaemon(Options options = {});
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // "unix:<socket>", for the backend or PULSE_SERVER.
    std::string server() const;
    // What a client process needs to reach this daemon and no other.
    std::map<std::string, std::string> clientEnvironment() const;
    pid_t pid() const;

    void pause();   // SIGSTOP: connections stay open, nothing is answered
    void resume();  // SIGCONT
    void kill();    // SIGKILL, and the process reaped
    // Kills the daemon if it runs and starts a new one on the same socket.
    void restart();

    // Runs `pactl` with these arguments against this daemon; its output, or none when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments);

    // Plays interleaved stereo float samples at 48 kHz into the speakers (left: system audio, right:
    // the microphone's sound) through `pacat`, which ends when they are played.
    std::unique_ptr<ChildProcess> play(const std::vector<float>& interleaved, const std::string& name = "play");
    // Left and right channels joined as `play` takes them.
    static std::vector<float> stereo(const std::vector<float>& left, const std::vector<float>& right);

    std::string log() const;

private:
    void start();

    Options options_;
    harness::TempFolder runtime_;
    std::unique_ptr<ChildProcess> daemon_;
    bool paused_ = false;
    int plays_ = 0;
};

}  // namespace testsupport
