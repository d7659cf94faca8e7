#pragma once
// Download failures; what() is the user-facing message (errorDescription).
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

class DownloadError : public Error {
public:
    struct RateLimited { int statusCode; std::string message; };
    struct DownloadFailed { std::string path; std::exception_ptr underlying; };
    struct ModelNotFound { std::string path; };
    struct HtmlErrorResponse { std::string path; std::string snippet; };
    struct InvalidArtifact { std::string path; std::string reason; };
    struct Stalled { std::string path; double window; };
    struct NetworkDisabled { std::string operation; };
    struct ModelMissing { std::string repo; std::vector<std::string> missing; };
    struct InvalidResponse {};

    // In the order of the payloads above.
    enum class Case { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidArtifact, stalled,
                      networkDisabled, modelMissing, invalidResponse };

    using Payload = std::variant<RateLimited, DownloadFailed, ModelNotFound, HtmlErrorResponse, InvalidArtifact, Stalled,
                                 NetworkDisabled, ModelMissing, InvalidResponse>;

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    explicit DownloadError(Payload payload);

    Case errorCase() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&payload_); }
    std::string errorDescription() const { return what(); }

private:
    Payload payload_;
};

}  // namespace vocalith
