#pragma once
// HTTP transfers over libcurl, with the semantics of the platform's URL sessions that callers rely
// on: redirects are followed (http and https only) and only the final response head is reported;
// the request's time-out is an idle time-out, never a limit on the whole transfer; bodies are raw
// (no content encoding), so byte counts and ranges match the server's; proxies come only from the
// configuration, never from the environment; a stop token cancels a transfer at once.
#include "platform/net/HTTPHeaderFields.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLError.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::net {

using Data = std::vector<std::uint8_t>;

struct ProxyServer {
    std::string host;
    int port = 0;
    friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// The proxy used for each scheme of request URL; absent means a direct connection.
struct ProxySettings {
    std::optional<ProxyServer> https;
    std::optional<ProxyServer> http;
    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct URLSessionConfiguration {
    std::optional<ProxySettings> connectionProxies;
};

struct URLRequest {
    URL url;
    std::string httpMethod = "GET";
    HTTPHeaderFields headers;
    // Seconds without any byte moving before the transfer fails with URLError::timedOut.
    double timeoutInterval = 60.0;

    explicit URLRequest(URL u) : url(std::move(u)) {}
    void setValue(std::string value, std::string_view field) { headers.set(field, std::move(value)); }
};

// The final response head (after redirects).
struct HTTPResponse {
    URL url;
    int statusCode = 0;
    HTTPHeaderFields headers;
    // From "Content-Length"; -1 when the response does not give it.
    std::int64_t expectedContentLength = -1;

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

// Callbacks of a streamed transfer. Each runs on the calling thread; one that throws ends the
// transfer, and the transfer rethrows that exception.
struct StreamHandlers {
    // Once, with the final head, before any body byte.
    std::function<void(const HTTPResponse&)> onResponse;
    // Each body block as it arrives.
    std::function<void(std::span<const std::uint8_t>)> onData;
    // Every tickInterval from the start of the transfer while it runs.
    std::function<void()> onTick;
    std::chrono::nanoseconds tickInterval{0};
};

class URLSession {
public:
    explicit URLSession(URLSessionConfiguration configuration = {});

    const URLSessionConfiguration& configuration() const { return configuration_; }

    struct DataResult {
        Data body;
        HTTPResponse response;
    };

    // The whole body in memory. A body longer than maxBodyBytes (when not negative) fails with
    // URLError::dataLengthExceedsMaximum.
    DataResult data(const URLRequest& request, std::stop_token stop = {}, std::int64_t maxBodyBytes = -1) const;

    // Streams the body to the handlers and returns the final head, whatever its status.
    // Failures: URLError (cancelled when the stop token fires), or what a handler threw.
    HTTPResponse stream(const URLRequest& request, const StreamHandlers& handlers, std::stop_token stop = {}) const;

private:
    URLSessionConfiguration configuration_;
};

}  // namespace platform::net
