#pragma once
// Fetches single auxiliary files (lexicons, dictionaries, voice packs, constant tables) with one
// plain request through the caller's session: no retry, resume, token or offline switch. An answer
// is taken only with a 2xx status, and ensure() refuses to store a markup page (a hub error page
// kept under skipIfExists would otherwise stay forever).
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "platform/net/URLSession.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>

namespace vocalith {

class AssetDownloader {
public:
    struct ErrorCases {
        enum class Case { invalidResponse };

        struct InvalidResponse {
            static constexpr Case errorCase = Case::invalidResponse;
            std::string description;
            int statusCode;
        };

        using Payload = std::variant<InvalidResponse>;
        static std::string describe(const Payload& payload);
    };

    class Error : public CaseError<ErrorCases> {
    public:
        using CaseError::CaseError;
        static Error invalidResponse(std::string description, int statusCode) {
            return Error(InvalidResponse{std::move(description), statusCode});
        }
    };

    // Stores the body at the destination; may throw.
    using DataWriter = std::function<void(const platform::net::Data& body, const std::filesystem::path& destination)>;
    // Moves a downloaded temporary file to the destination; may throw.
    using FileMover =
        std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

    struct TransferMode {
        // data: the body in memory, handed to the writer; file: the body streamed to a temporary
        // file, handed to the mover.
        std::variant<DataWriter, FileMover> handler;

        static TransferMode data(DataWriter writer) { return {std::move(writer)}; }
        static TransferMode file(FileMover mover) { return {std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;
        platform::net::URL remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists;
        TransferMode transferMode;
    };

    // Writes atomically: a temporary file beside the destination, then renamed over it.
    static const DataWriter defaultDataWriter;
    // Removes whatever is at the destination, then moves the temporary file there.
    static const FileMover defaultFileMover;

    // The destination, after fetching and storing the asset unless skipIfExists finds anything
    // there. Failures: Error::invalidResponse for a status outside 200–299,
    // DownloadError::htmlErrorResponse for a markup page, the session's URLError, and the file
    // errors of folder creation, writer and mover. The destination changes only on success.
    static std::filesystem::path ensure(const Descriptor& descriptor, const platform::net::URLSession& session,
                                        const AppLogger& logger, std::stop_token stop = {});

    // The body of a 2xx answer; Error::invalidResponse otherwise. A body longer than maxBodyBytes
    // (when not negative) fails with the session's URLError dataLengthExceedsMaximum.
    static platform::net::Data fetchData(const platform::net::URL& url, const std::string& description,
                                         const platform::net::URLSession& session, const AppLogger& logger,
                                         std::stop_token stop = {}, std::int64_t maxBodyBytes = -1);
};

}  // namespace vocalith
