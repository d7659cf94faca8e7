#pragma once
// Transport failures of the URL loading layer. Codes keep the platform's numeric values so that
// callers can classify them the way the original system does.
#include <stdexcept>
#include <string>

namespace platform::net {

class URLError : public std::runtime_error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
        cannotWriteToFile = -3003,
    };

    // The platform's error domain of these codes.
    static constexpr const char* domain = "NSURLErrorDomain";

    explicit URLError(Code code, std::string detail = {});

    Code code() const { return code_; }
    // Transport detail (libcurl's message), for diagnostics only; what() is the user-facing text.
    const std::string& detail() const { return detail_; }

private:
    Code code_;
    std::string detail_;
};

}  // namespace platform::net
