/*
 * Spawns an executable with pipes on its standard streams and lets a test talk to it. The
 * constructor starts a reader thread for each output stream it keeps; these run readInto, which
 * appends to a buffer under lock_ and notifies changed_. The waitFor methods sleep on changed_ and
 * look at the buffers again, while the accessors copy them under the same lock. wait reaps the
 * child and then joins the readers, and the destructor kills a child that was not reaped.
 */
#include "tests/sidecar/e2e/SidecarProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sidecartest {
namespace {

// Close-on-exec keeps these descriptors out of the child, except for the copies dup2 makes.
// Otherwise the child would hold the writing end of its own input and would not see it end when
// closeInput runs.
void makePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

}  // namespace

SidecarProcess::SidecarProcess(const LaunchOptions& options) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int ends[] = {in[0], out[1], err[1]};
    for (int fd = 0; fd < 3; ++fd) {
        const auto& closed = options.closedDescriptors;
        if (std::find(closed.begin(), closed.end(), fd) != closed.end())
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }

    std::vector<std::string> argv = {options.executable};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    // The strings are complete before pointers into them are collected: a later insertion could
    // reallocate the vector and leave the pointers dangling. The same goes for env and envp below.
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [k, v] : options.environment) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child starts with default signal dispositions and no blocked signals, whatever this
    // process (whose loopback server ignores SIGPIPE) has set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed above, the readers meet end of file once the child's side is
    // gone; a copy left open here would keep them waiting.
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        ::close(err[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    if (options.stderrReaderGone) {
        ::close(err[0]);
    } else {
        error_ = err[0];
        stderrReader_ = std::thread([this] { readInto(error_, stderr_, -1); });
    }
    // The wake pipe must exist before the thread starts, since the lambda reads wake_[0] there.
    makePipe(wake_);
    stdoutReader_ = std::thread([this] { readInto(output_, stdout_, wake_[0]); });
}

SidecarProcess::~SidecarProcess() {
    // Killing comes before the joins because the readers block until the streams end. A reaped
    // child is skipped: its PID may already belong to another process.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    closeInput();
    if (stdoutReader_.joinable()) stdoutReader_.join();
    if (stderrReader_.joinable()) stderrReader_.join();
    for (int fd : {output_, error_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void SidecarProcess::readInto(int fd, std::string& buffer, int wake) {
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A wake stops the reader without setting outputEnded_, so closeOutput is not reported as
        // the child's end of output.
        if (ready < 0 || (wake >= 0 && fds[1].revents != 0)) break;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The child is gone (or closed the stream): nothing more will arrive.
            {
                std::lock_guard guard(lock_);
                if (&buffer == &stdout_) outputEnded_ = true;
            }
            changed_.notify_all();
            break;
        }
        {
            std::lock_guard guard(lock_);
            buffer.append(chunk, static_cast<size_t>(n));
            // One time is stored per newline, so entry i belongs to complete line i. A chunk
            // "a\nb\nc" adds two equal times; "c" gets its own when its newline arrives.
            if (&buffer == &stdout_)
                lineArrivals_.insert(lineArrivals_.end(), std::count(chunk, chunk + n, '\n'),
                                     std::chrono::steady_clock::now());
        }
        changed_.notify_all();
    }
}

bool SidecarProcess::outputEnded() const {
    std::lock_guard guard(lock_);
    return outputEnded_;
}

void SidecarProcess::send(const std::string& line) {
    const std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take only part of the bytes, so the loop goes on from done. With SIGPIPE
        // ignored, a missing reader makes write fail and leads to the throw.
        const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to the sidecar failed");
        done += static_cast<size_t>(n);
    }
}

void SidecarProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void SidecarProcess::closeOutput() {
    // The reader thread uses the descriptor until it is told to stop.
    if (output_ < 0) return;
    const char byte = 0;
    // The byte makes the reader's poll return. Closing before the join could let the descriptor's
    // number be reused while the reader still polls it.
    if (::write(wake_[1], &byte, 1) != 1) throw std::runtime_error("wake");
    if (stdoutReader_.joinable()) stdoutReader_.join();
    ::close(output_);
    output_ = -1;
}

bool SidecarProcess::waitForEvent(const std::string& name, std::chrono::seconds timeout) {
    return waitForEvents(name, 1, timeout);
}

bool SidecarProcess::waitForEvents(const std::string& name, std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock guard(lock_);
    // The output is read under the lock: a line that arrived while it was released would have
    // notified no one, and the wait would sleep out its whole timeout.
    const auto arrived = [&] {
        // A half-received last line does not count yet, because a cut JSON object does not parse.
        const auto names = namesIn(stdout_);
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name)) >= count;
    };
    // The end of the output also wakes the wait, so a dead child need not use up the timeout; the
    // second arrived() call tells that case from success.
    return changed_.wait_for(guard, timeout, [&] { return arrived() || outputEnded_; }) && arrived();
}

bool SidecarProcess::waitForStderr(const std::string& part, std::chrono::seconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return stderr_.find(part) != std::string::npos; });
}

std::optional<int> SidecarProcess::wait(std::chrono::seconds timeout) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    for (;;) {
        // wait4 reaps the child and returns its resource usage in one step; WNOHANG lets the loop
        // check the deadline about every 10 ms.
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // status_ and signalled_ stay empty here, so after a timeout terminatedBy() gives none
            // too, unlike after a death by signal.
            reaped_ = true;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    peakResidentKilobytes_ = usage.ru_maxrss;
    // The joins let the readers drain what the child left in the pipes, so the buffers no longer
    // change once wait returns.
    if (stdoutReader_.joinable()) stdoutReader_.join();
    if (stderrReader_.joinable()) stderrReader_.join();
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signalled_ = WTERMSIG(status);
    return status_;
}

void SidecarProcess::signal(int number) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

std::vector<std::string> SidecarProcess::stdoutLines() const {
    std::string text;
    {
        std::lock_guard guard(lock_);
        text = stdout_;
    }
    return linesIn(text);
}

std::vector<std::string> SidecarProcess::linesIn(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Text after the last newline counts as a line: "a\nb" gives a and b, while "a\n" gives only
    // a.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<nlohmann::json> SidecarProcess::events() const { return eventsIn(stdoutLines()); }

std::vector<double> SidecarProcess::eventArrivals() const {
    std::string text;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    {
        std::lock_guard guard(lock_);
        text = stdout_;
        arrivals = lineArrivals_;
    }
    const auto lines = linesIn(text);
    std::vector<double> out;
    // Non-JSON lines are skipped but still advance the index, which keeps lines and times paired.
    // An unterminated last line has no time yet and is left out.
    for (size_t i = 0; i < lines.size() && i < arrivals.size(); ++i)
        if (nlohmann::json::parse(lines[i], nullptr, false).is_object())
            out.push_back(std::chrono::duration<double>(arrivals[i] - launched_).count());
    return out;
}

std::vector<nlohmann::json> SidecarProcess::eventsIn(const std::vector<std::string>& lines) {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines) {
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object()) out.push_back(std::move(json));
    }
    return out;
}

std::vector<std::string> SidecarProcess::eventNames() const {
    std::string text;
    {
        std::lock_guard guard(lock_);
        text = stdout_;
    }
    return namesIn(text);
}

std::vector<std::string> SidecarProcess::namesIn(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& e : eventsIn(linesIn(text))) {
        std::string name = e.value("event", "");
        // A status with state "x" becomes "status:x", the form waitForEvent expects for a state. A
        // missing field reads as empty text.
        if (name == "status") name.append(":").append(e.value("state", ""));
        names.push_back(name);
    }
    return names;
}

std::string SidecarProcess::stderrText() const {
    std::lock_guard guard(lock_);
    return stderr_;
}

}  // namespace sidecartest
