#include "platform/crypto/Digest.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::crypto {

struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;
    bool finalized = false;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, md, nullptr) != 1) {
        throw std::runtime_error("Digest: cannot initialise the hash state");
    }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::span<const std::uint8_t> bytes) {
    if (context_->finalized) throw std::logic_error("Digest: update after finalizeHex");
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("Digest: update failed");
    }
}

void Digest::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Digest::finalizeHex() {
    if (context_->finalized) throw std::logic_error("Digest: finalizeHex called twice");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out, &length) != 1) throw std::runtime_error("Digest: final failed");
    context_->finalized = true;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = digits[out[i] >> 4];
        text[2 * i + 1] = digits[out[i] & 0x0F];
    }
    return text;
}

std::string Digest::hex(Algorithm algorithm, std::string_view bytes) {
    Digest digest(algorithm);
    digest.update(bytes);
    return digest.finalizeHex();
}

namespace {

// Reads of 64 KiB keep the hash, not the reading, the cost of a large file, and the buffer small
// enough for the allocator to reuse: a megabyte is mapped and faulted in afresh for every file.
constexpr std::size_t readSize = 1 << 16;

[[noreturn]] void raise(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string gitBlobSHA1Of(std::int64_t size, const FileToHash& file) {
    Digest digest(Digest::Algorithm::sha1);
    digest.update("blob " + std::to_string(size));
    const std::uint8_t nul = 0;
    digest.update(std::span(&nul, 1));
    file.feed(digest);
    return digest.finalizeHex();
}

// EISDIR for a folder, ENOTSUP for anything else that is no regular file, 0 for a regular file.
int refusalOf(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return EISDIR;
    return S_ISREG(status.st_mode) ? 0 : ENOTSUP;
}

}  // namespace

FileToHash::FileToHash(const std::filesystem::path& path) : path_(path) {
    // A device under the name is never opened: opening one may act on it.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0)
        if (const int refusal = refusalOf(status)) raise("cannot hash what is no regular file", path, refusal);
    // Without waiting: a FIFO put in the file's place since would hold the open until some writer came.
    // Only the descriptor's status tells what was opened.
    do descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) raise("cannot open file for hashing", path, errno);
    const int refusal = ::fstat(descriptor_, &status) != 0 ? errno : refusalOf(status);
    if (refusal != 0) {
        ::close(descriptor_);  // a failure to close a read-only file changes nothing
        raise("cannot hash what is no regular file", path, refusal);
    }
    size_ = static_cast<std::uintmax_t>(status.st_size);
}

FileToHash::~FileToHash() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileToHash::FileToHash(FileToHash&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

std::int64_t FileToHash::feed(Digest& digest) const {
    std::vector<std::uint8_t> buffer(readSize);
    std::uintmax_t total = 0;
    while (total < size_) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), size_ - total));
        const ssize_t n = ::pread(descriptor_, buffer.data(), wanted, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            raise("cannot read file for hashing", path_, errno);
        }
        if (n == 0) break;
        digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uintmax_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

std::string FileToHash::sha256() const {
    Digest digest(Digest::Algorithm::sha256);
    feed(digest);
    return digest.finalizeHex();
}

std::string FileToHash::gitBlobSHA1() const { return gitBlobSHA1Of(static_cast<std::int64_t>(size_), *this); }

std::int64_t hashFile(const std::filesystem::path& path, Digest& digest) { return FileToHash(path).feed(digest); }

std::string sha256File(const std::filesystem::path& path) { return FileToHash(path).sha256(); }

std::string gitBlobSHA1File(const std::filesystem::path& path, std::int64_t size) {
    return gitBlobSHA1Of(size, FileToHash(path));
}

}  // namespace platform::crypto
