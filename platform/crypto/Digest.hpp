#pragma once
// SHA-256 and SHA-1 (FIPS 180-4) over OpenSSL's EVP interface, as running hash states, with
// digests written as lower-case hexadecimal (two digits per byte).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::crypto {

class Digest {
public:
    enum class Algorithm { sha256, sha1 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the hash; the state cannot be updated afterwards.
    std::string finalizeHex();

    static std::string hex(Algorithm algorithm, std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Feeds the file's bytes to `digest` in reads of at most 1 MiB, without finalising it, and
// answers the number of bytes read. Failures raise std::filesystem::filesystem_error carrying the
// system's error code (ENOENT for a missing file).
std::int64_t hashFile(const std::filesystem::path& path, Digest& digest);

// Lower-case hexadecimal SHA-256 of the file's bytes.
std::string sha256File(const std::filesystem::path& path);
// Git's object id of the file as a blob: SHA-1 of "blob " + size in decimal + NUL + the bytes.
// `size` is the length written into the header (the file's size as seen by the caller); the
// bytes hashed are the file's as read.
std::string gitBlobSHA1File(const std::filesystem::path& path, std::int64_t size);

}  // namespace platform::crypto
