/*
 * Turns an error code into the fixed text that what() returns, and keeps the transport's own
 * wording apart in detail_. The text depends on the code alone, so two errors with one code read
 * the same to the user.
 */
#include "platform/net/URLError.hpp"

namespace platform::net {
namespace {

const char* describe(URLError::Code code) {
    using C = URLError::Code;
    // Without a default label, compilers can warn when a new enumerator has no text. Values
    // outside the enumeration leave the switch and get the final text.
    switch (code) {
        case C::cancelled: return "cancelled";
        case C::badURL: return "unsupported URL";
        case C::timedOut: return "The request timed out.";
        case C::unsupportedURL: return "unsupported URL";
        case C::cannotFindHost: return "A server with the specified hostname could not be found.";
        case C::cannotConnectToHost: return "Could not connect to the server.";
        case C::networkConnectionLost: return "The network connection was lost.";
        case C::dnsLookupFailed: return "A server with the specified hostname could not be found.";
        case C::httpTooManyRedirects: return "too many HTTP redirects";
        case C::resourceUnavailable: return "The requested resource is unavailable.";
        case C::notConnectedToInternet: return "The Internet connection appears to be offline.";
        case C::badServerResponse: return "The server returned an invalid response.";
        case C::dataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
        case C::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case C::serverCertificateUntrusted: return "The certificate for this server is invalid.";
        case C::cannotWriteToFile: return "The file could not be written.";
        case C::unknown: break;
    }
    return "An unknown error occurred.";
}

}  // namespace

// The base class is initialised before the members, so describe() takes the parameter and not
// code_, which has no value yet at that point.
URLError::URLError(Code code, std::string detail)
    : std::runtime_error(describe(code)), code_(code), detail_(std::move(detail)) {}

}  // namespace platform::net
