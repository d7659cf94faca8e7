/*
 * Defines one struct per kind of download failure and a variant that holds one of them at a time.
 * The error class adds named factories on top of CaseError, which takes the cases type as its
 * template argument. Adding a kind takes an enumerator, a struct, a place in the variant, a
 * wording for describe and a factory.
 */
#pragma once
// Download failures; what() is the user-facing message (errorDescription).
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

// Stands apart from DownloadError so that it is complete when it is named as the argument of that
// class's base.
struct DownloadErrorCases {
    enum class Case {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
        unexpectedStatus
    };

    struct RateLimited {
        // Ties the struct to its enumerator at compile time, so code holding a payload can learn
        // its case without a switch.
        static constexpr Case errorCase = Case::rateLimited;
        int statusCode;
        std::string message;
    };
    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string path;
        // May be null; the message then ends in a generic sentence.
        std::exception_ptr underlying;
    };
    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string path;
    };
    struct HtmlErrorResponse {
        static constexpr Case errorCase = Case::htmlErrorResponse;
        std::string path;
        // Goes into the message whole, so its length is up to whoever creates the error.
        std::string snippet;
    };
    struct InvalidArtifact {
        static constexpr Case errorCase = Case::invalidArtifact;
        std::string path;
        std::string reason;
    };
    struct Stalled {
        static constexpr Case errorCase = Case::stalled;
        std::string path;
        // Seconds; a fraction is kept here but dropped in the message.
        double window;
    };
    struct NetworkDisabled {
        static constexpr Case errorCase = Case::networkDisabled;
        std::string operation;
    };
    struct ModelMissing {
        static constexpr Case errorCase = Case::modelMissing;
        std::string repo;
        std::vector<std::string> missing;
    };
    struct InvalidResponse {
        static constexpr Case errorCase = Case::invalidResponse;
    };
    // A server (the hub, or the mirror or registry in its place) answered a request with a status
    // that is neither success nor a rate limit: `context` says what was asked ("listing files").
    struct UnexpectedStatus {
        static constexpr Case errorCase = Case::unexpectedStatus;
        std::string host;
        int statusCode;
        std::string context;
    };

    using Payload = std::variant<RateLimited, DownloadFailed, ModelNotFound, HtmlErrorResponse, InvalidArtifact,
                                 Stalled, NetworkDisabled, ModelMissing, InvalidResponse, UnexpectedStatus>;
    // Works from the payload alone, so it needs no DownloadError object.
    static std::string describe(const Payload& payload);
};

class DownloadError : public CaseError<DownloadErrorCases> {
public:
    using CaseError::CaseError;

    // The factories return by value; the caller decides whether to throw the result or store it.
    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();
    static DownloadError unexpectedStatus(std::string host, int statusCode, std::string context);
};

}  // namespace vocalith
