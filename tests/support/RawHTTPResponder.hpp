#pragma once
// A loopback HTTP server that hands every accepted connection to the test, which then writes the
// exact bytes it wants (status line, headers, partial bodies) and closes when it likes. For cases
// where a library server would take a decision itself (ranges, framing, dropped connections).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class RawConnection {
public:
    RawConnection(int fd, std::stop_token stop);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The request head, up to and including the blank line ("" when the peer sent none in time).
    const std::string& requestHead() const { return head_; }
    // "GET /path HTTP/1.1" → "/path".
    std::string target() const;
    std::optional<std::string> header(std::string_view name) const;

    // Writes all bytes unless the peer has gone; answers whether it succeeded.
    bool send(std::string_view bytes);
    // A complete response with Content-Length (and Connection: close).
    bool sendResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body);
    // Sleeps, returning early (false) when the responder stops.
    bool sleepFor(std::chrono::milliseconds duration);
    // Waits until the peer closes the connection; false after the timeout.
    bool waitForPeerClose(std::chrono::milliseconds timeout);
    void close();

private:
    int fd_;
    std::stop_token stop_;
    std::string head_;
};

class RawHTTPResponder {
public:
    using Handler = std::function<void(RawConnection&)>;

    // Serves connections one after another on 127.0.0.1 and an ephemeral port.
    explicit RawHTTPResponder(Handler handler);
    ~RawHTTPResponder();
    RawHTTPResponder(const RawHTTPResponder&) = delete;
    RawHTTPResponder& operator=(const RawHTTPResponder&) = delete;

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request heads received so far, in order.
    std::vector<std::string> requestHeads() const;
    int connectionCount() const;

private:
    void serve(std::stop_token stop);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::jthread thread_;
};

}  // namespace testsupport
