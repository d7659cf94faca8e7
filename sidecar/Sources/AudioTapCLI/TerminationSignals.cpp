#include "sidecar/Sources/AudioTapCLI/TerminationSignals.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tandu {
namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction current {};
        // A process started with the signal ignored (as a shell leaves background jobs) keeps it so.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
    }
    return set;
}

// Ends the process as the signal's default action does: the parent sees death by that signal.
[[noreturn]] void dieBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action of both signals ends the process
}

}  // namespace

TerminationSignals::TerminationSignals() {
    const sigset_t set = watchedSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Without a descriptor the signals would stay blocked for good: give them back their action.
    if (signals_ < 0 || wake_[0] < 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

TerminationSignals::~TerminationSignals() {
    if (thread_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (const int fd : {signals_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    const sigset_t set = watchedSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void TerminationSignals::onFirstSignal(std::function<void()> endInput) {
    std::lock_guard guard(lock_);
    endInput_ = std::move(endInput);
}

void TerminationSignals::run() {
    for (;;) {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        const ssize_t n = ::read(signals_, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        {
            // Called under the lock, so that the input it ends cannot go away meanwhile.
            std::lock_guard guard(lock_);
            if (endInput_ && !taken_) {
                taken_ = true;
                endInput_();
                continue;
            }
        }
        dieBy(static_cast<int>(info.ssi_signo));
    }
}

}  // namespace tandu
