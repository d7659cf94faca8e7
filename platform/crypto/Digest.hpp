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

// A regular file opened to be hashed. What the name holds is looked at first, so that a folder, a
// pipe or a device there is refused unopened; then it is opened without waiting (a FIFO swapped in
// meanwhile answers at once) and judged again by the descriptor's status, so that a name a caller
// checked and that was swapped for a pipe or a device since neither blocks nor is read. The bytes
// hashed are the file's up to the size it had when opened, even if it grows meanwhile. Throws
// std::filesystem::filesystem_error carrying the system's error code: the open's (ENOENT for a missing
// file), EISDIR for a folder, ENOTSUP for anything else that is no regular file, the read's.
class FileToHash {
public:
    explicit FileToHash(const std::filesystem::path& path);
    ~FileToHash();
    FileToHash(FileToHash&& other) noexcept;
    FileToHash& operator=(FileToHash&&) = delete;
    FileToHash(const FileToHash&) = delete;
    FileToHash& operator=(const FileToHash&) = delete;

    // The size it had when opened.
    std::uintmax_t size() const noexcept { return size_; }
    // Feeds its bytes from the start to `digest` in reads of 64 KiB, without finalising it, and
    // answers the number of bytes read (fewer than size() when it shrank meanwhile).
    std::int64_t feed(Digest& digest) const;
    // Lower-case hexadecimal SHA-256 of its bytes.
    std::string sha256() const;
    // Git's object id of its bytes as a blob: SHA-1 of "blob " + size() in decimal + NUL + the bytes.
    std::string gitBlobSHA1() const;

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    std::uintmax_t size_ = 0;
};

// FileToHash(path).feed(digest).
std::int64_t hashFile(const std::filesystem::path& path, Digest& digest);

// Lower-case hexadecimal SHA-256 of the file's bytes, opened as FileToHash does.
std::string sha256File(const std::filesystem::path& path);
// Git's object id of the file as a blob: SHA-1 of "blob " + size in decimal + NUL + the bytes.
// `size` is the length written into the header (the file's size as seen by the caller); the
// bytes hashed are the file's as read.
std::string gitBlobSHA1File(const std::filesystem::path& path, std::int64_t size);

}  // namespace platform::crypto
