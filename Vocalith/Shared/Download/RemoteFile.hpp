#pragma once
// One listed file of a hub repository.
#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

struct RemoteFile {
    // What the listing says about the content's identity.
    struct ContentID {
        enum class Kind { lfsSHA256, gitBlobSHA1 };
        Kind kind;
        std::string digest;

        static ContentID lfsSHA256(std::string digest) { return {Kind::lfsSHA256, std::move(digest)}; }
        static ContentID gitBlobSHA1(std::string digest) { return {Kind::gitBlobSHA1, std::move(digest)}; }
        friend bool operator==(const ContentID&, const ContentID&) = default;
    };

    // From the repository root, "/"-separated, as the hub gave it.
    std::string path;
    // Bytes; -1 when the listing gave no size.
    std::int64_t size = -1;
    std::optional<ContentID> contentID;

    friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

}  // namespace vocalith
