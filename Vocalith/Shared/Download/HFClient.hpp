#pragma once
// The shared hub session, the process-wide offline switch, the access token, and the checks that
// hub answers get: rate limiting with the server's "Retry-After", markup where JSON or a model
// file was expected, and paging through "Link".
#include "platform/net/URLSession.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vocalith {

class HFClient {
public:
    // Made once, on first use, with the proxies of ModelRegistry::configureProxySettings().
    static const platform::net::URLSession& session();

    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // The first of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN" that is
    // present, verbatim (even empty); read at every call.
    static std::optional<std::string> huggingFaceToken();
    // "Bearer " + token for a request to the hub's own origin (that of ModelRegistry::baseURL());
    // none without a token or for another origin, so that the token never leaves the hub.
    static std::optional<std::string> authorizationValue(const platform::net::URL& url);

    // Status 429 or 503: DownloadError::rateLimited with "Rate limited while <context> (HTTP <status>)".
    static void checkRateLimit(const platform::net::HTTPResponse& response,
                               const std::function<std::string()>& context);
    // As checkRateLimit, wrapped in RetryPolicy::RetryAfterHint when the response gives a wait.
    static void checkRateLimitForRetry(const platform::net::HTTPResponse& response,
                                       const std::function<std::string()>& context);
    // Seconds from "Retry-After": a decimal number or an HTTP date, never negative.
    static std::optional<double> retryAfter(const platform::net::HTTPResponse& response);

    static bool looksLikeHTML(std::span<const std::uint8_t> body);
    // Fails with DownloadError::htmlErrorResponse for a body that starts with markup.
    static void validateJSONResponse(std::span<const std::uint8_t> body, const std::string& path);
    // The target of the first "Link" entry whose relation is "next".
    static std::optional<platform::net::URL> nextPageURL(const platform::net::HTTPResponse& response);
};

}  // namespace vocalith
