#include "tests/support/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace {

struct ChildBody {
    const std::function<bool()>* body;
    int status = 2;
};

void* runChildBody(void* raw) {
    auto* child = static_cast<ChildBody*>(raw);
    try {
        child->status = (*child->body)() ? 0 : 1;
    } catch (...) {
        child->status = 2;
    }
    return nullptr;
}

}  // namespace

std::string ChildOutcome::describe() const {
    return exited ? "exited with status " + std::to_string(status) : "ended by signal " + std::to_string(status);
}

ChildOutcome runInChild(const std::function<bool()>& body, const ChildLimits& limits) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (limits.addressSpaceBytes > 0) {
            const rlimit space{limits.addressSpaceBytes, limits.addressSpaceBytes};
            ::setrlimit(RLIMIT_AS, &space);
        }
        ::alarm(limits.seconds);
        ChildBody child{&body};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, limits.stackBytes);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, runChildBody, &child) != 0) ::_exit(3);
        pthread_join(thread, nullptr);
        ::_exit(child.status);
    }
    int status = 0;
    if (pid < 0) return {false, -1};
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return {false, -1};
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    return {false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

}  // namespace testsupport
