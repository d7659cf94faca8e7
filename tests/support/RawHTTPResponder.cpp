/*
 * Accepts loopback connections on a background thread and gives them to a handler one at a time.
 * For each connection serve builds a RawConnection, whose constructor reads the request head, then
 * records that head under the mutex and runs the handler on the same thread. The socket closes
 * when the connection leaves scope, if the handler has not closed it. Destroying the responder
 * requests a stop, which ends head reading, sleepFor and waitForPeerClose early, but the join
 * still waits for a running handler to return.
 */
#include "tests/support/RawHTTPResponder.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Bounds the whole head, not each read, so a peer that trickles bytes cannot extend it.
constexpr auto kHeadTimeout = std::chrono::seconds(5);

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

RawConnection::RawConnection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {
    const auto deadline = std::chrono::steady_clock::now() + kHeadTimeout;
    char buffer[4096];
    // The search covers all text so far, so a blank line split between two reads is still found.
    while (head_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !stop_.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The short poll lets the loop notice a stop or the deadline while the peer is silent.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head_.append(buffer, static_cast<size_t>(n));
    }
    // Body bytes that arrived with the head are cut off here. Without a blank line, head_ keeps
    // the partial text received.
    if (const auto end = head_.find("\r\n\r\n"); end != std::string::npos) head_.resize(end + 4);
}

RawConnection::~RawConnection() { close(); }

std::string RawConnection::target() const {
    const auto first = head_.find(' ');
    if (first == std::string::npos) return {};
    const auto second = head_.find(' ', first + 1);
    return head_.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::optional<std::string> RawConnection::header(std::string_view name) const {
    // Starts at the end of the request line, which is thereby skipped. Each round begins at the
    // line break before the next header.
    size_t pos = head_.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head_.size()) {
        const size_t start = pos + 2;
        const size_t end = head_.find("\r\n", start);
        // Two line breaks in a row are the blank line that ends the head.
        if (end == std::string::npos || end == start) break;
        const std::string_view line(head_.data() + start, end - start);
        const auto colon = line.find(':');
        // The first header of that name wins; later duplicates are not looked at.
        if (colon != std::string_view::npos && sameIgnoringCase(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        pos = end;
    }
    return std::nullopt;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        // A send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to
        // a peer that has gone would raise SIGPIPE and by default end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool RawConnection::sendResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // Added after the caller's headers, which should therefore contain neither of these two. The
    // socket itself stays open until close or the destructor.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    text += body;
    return send(text);
}

bool RawConnection::sleepFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop_.stop_requested()) return false;
        // Slices of at most 10 ms keep a stop from waiting for the full duration; the last slice
        // is only what remains.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), deadline - std::chrono::steady_clock::now()));
    }
    return true;
}

bool RawConnection::waitForPeerClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[1024];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline && !stop_.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero means the peer closed, and an error such as a reset counts as closed too. Data that
        // arrives meanwhile is read and discarded, as it would otherwise hide the close behind it.
        if (n <= 0) return true;
    }
    return false;
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Lets close run twice: without it the destructor could close a descriptor number already
    // reused elsewhere. send and waitForPeerClose return false from then on.
    fd_ = -1;
}

RawHTTPResponder::RawHTTPResponder(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

RawHTTPResponder::~RawHTTPResponder() {
    thread_.request_stop();
    // The thread polls the listener, so it must have ended before that descriptor is closed.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::vector<std::string> RawHTTPResponder::requestHeads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

int RawHTTPResponder::connectionCount() const {
    std::lock_guard lock(mutex_);
    // A connection counts once its head has been read or given up on, not when it is accepted.
    return static_cast<int>(heads_.size());
}

void RawHTTPResponder::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{listener_, POLLIN, 0};
        // Wakes every 20 ms to check for a stop, as a blocking accept would not notice one.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        RawConnection connection(fd, stop);
        {
            // The lock is released before the handler runs, so the handler may call requestHeads
            // or connectionCount without deadlock.
            std::lock_guard lock(mutex_);
            heads_.push_back(connection.requestHead());
        }
        handler_(connection);
    }
}

}  // namespace testsupport
