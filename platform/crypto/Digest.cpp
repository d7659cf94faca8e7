#include "platform/crypto/Digest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);  // a failure to close a read-only file changes nothing
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void raise(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::int64_t hashFile(const std::filesystem::path& path, Digest& digest) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) raise("cannot open file for hashing", path, errno);
    std::vector<std::uint8_t> buffer(readSize);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise("cannot read file for hashing", path, errno);
        }
        if (n == 0) break;
        digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        total += n;
    }
    return total;
}

std::string sha256File(const std::filesystem::path& path) {
    Digest digest(Digest::Algorithm::sha256);
    hashFile(path, digest);
    return digest.finalizeHex();
}

std::string gitBlobSHA1File(const std::filesystem::path& path, std::int64_t size) {
    Digest digest(Digest::Algorithm::sha1);
    digest.update("blob " + std::to_string(size));
    const std::uint8_t nul = 0;
    digest.update(std::span(&nul, 1));
    hashFile(path, digest);
    return digest.finalizeHex();
}

}  // namespace platform::crypto
