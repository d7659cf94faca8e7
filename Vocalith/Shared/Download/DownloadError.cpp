/*
 * Builds download errors and words them for the user. Each factory moves its arguments into one
 * payload struct and wraps that in a DownloadError; describe takes a payload and lets std::visit
 * pick the matching overload of the describer. A cause held as an exception_ptr becomes text
 * there, through localizedDescription.
 */
#include "Vocalith/Shared/Download/DownloadError.hpp"

#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <cmath>
#include <limits>

namespace vocalith {
namespace {

// The window as a whole number of seconds, truncated; out-of-range values are clamped.
std::string wholeSeconds(double seconds) {
    // NaN passes neither range test below and has no integer value, so it is settled first.
    if (std::isnan(seconds)) return "0";
    const double t = std::trunc(seconds);
    // Converting a double outside int64 is undefined. The bound lies just under 2^63, about
    // 9.223e18, so whatever passes both tests fits; 119.9 becomes 119.
    if (t >= 9.2e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (t <= -9.2e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(t));
}

// std::visit needs an overload for every alternative of Payload, so a new payload struct does not
// compile until it is worded here.
struct DescribeDownloadError {
    // The status code stays in the payload and is not part of the text.
    std::string operator()(const DownloadError::RateLimited& c) const {
        return "Hugging Face rate limit encountered: " + c.message;
    }
    // A null cause is allowed: localizedDescription then gives its generic sentence.
    std::string operator()(const DownloadError::DownloadFailed& c) const {
        return "Failed to download " + c.path + ": " + localizedDescription(c.underlying);
    }
    std::string operator()(const DownloadError::ModelNotFound& c) const { return "Model file not found: " + c.path; }
    std::string operator()(const DownloadError::HtmlErrorResponse& c) const {
        return "HuggingFace returned HTML instead of JSON for " + c.path +
               " (rate limit or server issue): " + c.snippet;
    }
    std::string operator()(const DownloadError::InvalidArtifact& c) const {
        return "Downloaded artifact for " + c.path + " is invalid (" + c.reason + "); refusing to cache it.";
    }
    // The window is shown in whole seconds, so 0.5 reads as 0s.
    std::string operator()(const DownloadError::Stalled& c) const {
        return "Download of " + c.path + " stalled (no meaningful progress for " + wholeSeconds(c.window) +
               "s); cancelled for retry.";
    }
    std::string operator()(const DownloadError::NetworkDisabled& c) const {
        return "Vocalith offline mode: " + c.operation + " blocked";
    }
    std::string operator()(const DownloadError::ModelMissing& c) const {
        return "Vocalith offline mode: required models missing for " + c.repo + ": " + joined(c.missing, ", ");
    }
    std::string operator()(const DownloadError::InvalidResponse&) const {
        return "Received an invalid response from Hugging Face.";
    }
    std::string operator()(const DownloadError::UnexpectedStatus& c) const {
        return "The model server " + escapedForLog(c.host, 200) + " answered HTTP " + std::to_string(c.statusCode) +
               " while " + c.context + ".";
    }
};

}  // namespace

std::string DownloadErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeDownloadError{}, payload);
}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    return DownloadError(RateLimited{statusCode, std::move(message)});
}
// The moved exception_ptr keeps the original exception alive as long as the payload holds it.
DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    return DownloadError(DownloadFailed{std::move(path), std::move(underlying)});
}
DownloadError DownloadError::modelNotFound(std::string path) { return DownloadError(ModelNotFound{std::move(path)}); }
// Both fields are strings, so swapping them here or in the struct would still compile and put the
// path where the snippet belongs.
DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    return DownloadError(HtmlErrorResponse{std::move(path), std::move(snippet)});
}
DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    return DownloadError(InvalidArtifact{std::move(path), std::move(reason)});
}
DownloadError DownloadError::stalled(std::string path, double window) {
    return DownloadError(Stalled{std::move(path), window});
}
DownloadError DownloadError::networkDisabled(std::string operation) {
    return DownloadError(NetworkDisabled{std::move(operation)});
}
DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    return DownloadError(ModelMissing{std::move(repo), std::move(missing)});
}
DownloadError DownloadError::invalidResponse() { return DownloadError(InvalidResponse{}); }
// The message continues with context after the word "while", so it has to be a phrase that fits
// there.
DownloadError DownloadError::unexpectedStatus(std::string host, int statusCode, std::string context) {
    return DownloadError(UnexpectedStatus{std::move(host), statusCode, std::move(context)});
}

}  // namespace vocalith
