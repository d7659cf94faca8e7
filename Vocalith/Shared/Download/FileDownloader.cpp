/*
 * Brings one listed hub file to its place on disk, or a small one into memory, with retries around
 * the attempts. ensure() decides whether a transfer is needed, hands download() a partial path
 * beside the destination, and renames the finished file into place. download() repeats
 * downloadAttempt(), which keeps its progress between attempts on disk: the partial file and a
 * sibling ".etag" file with the server's validator. That pair must stay in step, because the
 * validator vouches for the bytes already held. fetchData() leaves nothing on disk and asks for
 * the whole body again on a retry.
 */
#include "Vocalith/Shared/Download/FileDownloader.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/Folders.hpp"
#include "platform/host/Random.hpp"
#include "platform/net/URLError.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <unistd.h>

namespace vocalith {

namespace fs = std::filesystem;
using platform::net::HTTPResponse;
using platform::net::URLError;
using platform::net::URLRequest;

namespace {

// The characters a URL path may hold unescaped; everything else is percent-encoded.
std::string percentEncodedPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // Work on the unsigned value: bytes of a multi-byte character are negative where char is
        // signed, and the shift below would then index outside hex.
        const auto c = static_cast<unsigned char>(ch);
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
        if (allowed) {
            out += ch;
        } else {
            // '%' is not in the allowed set, so it is escaped too, as are '?' and '#', which would
            // otherwise end the path: "a b%.bin" becomes "a%20b%25.bin". '/' stays, which keeps
            // the folder structure.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

fs::path withSuffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

// Missing, unreadable and empty files all give 0, which downloadAttempt() treats as nothing to
// resume. The cap keeps the cast to a signed value from going negative.
std::int64_t fileSize(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return 0;
    return static_cast<std::int64_t>(std::min<std::uintmax_t>(size, INT64_MAX));
}

void removeIgnoringFailure(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Removes the bytes and their validator together. Dropping one alone would leave either bytes that
// cannot be resumed or a validator that describes nothing.
void clearPartialDownload(const fs::path& partial) {
    removeIgnoringFailure(partial);
    removeIgnoringFailure(withSuffix(partial, ".etag"));
}

// An entity tag is a quoted string of a few dozen bytes; servers keep them well under a kilobyte.
constexpr std::uintmax_t maxValidatorBytes = 8192;

// None when the validator is missing or is not a small regular file (a pipe, a device, a link to
// one, a huge file): the partial file is then never resumed.
std::optional<std::string> readValidator(const fs::path& file) {
    try {
        return platform::readBoundedFile(file, maxValidatorBytes);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// Written beside the target and renamed over it; a failure leaves no validator at all rather
// than a half-written one.
void writeTextAtomically(const fs::path& file, const std::string& text) {
    // The process id and the counter keep concurrent writers, in this process or another, off the
    // same temporary name, for example ".etag.tmp-4021-0" and ".etag.tmp-4021-1".
    static std::atomic<unsigned> counter{0};
    const fs::path temporary =
        withSuffix(file, (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)).c_str());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flush before testing the stream: buffered text may not have reached the file yet, and a
        // full disk would show up only later.
        out.flush();
        if (!out) {
            removeIgnoringFailure(temporary);
            // The old validator goes as well. Left in place, it could be paired with bytes of a
            // newer version of the file and allow a wrong resume.
            removeIgnoringFailure(file);
            return;
        }
    }
    std::error_code ec;
    // A rename within one folder replaces the old file in a single step, so a reader finds the old
    // text or the new one, not a mixture.
    fs::rename(temporary, file, ec);
    if (ec) {
        removeIgnoringFailure(temporary);
        removeIgnoringFailure(file);
    }
}

// The strong ETag, else Last-Modified. A value with control characters is refused: it would
// travel back verbatim as a request header.
std::optional<std::string> resumeValidator(const HTTPResponse& response) {
    // A weak tag (prefix "W/") promises equivalent content, not identical bytes, so it cannot
    // guard an append. Such a response falls through to Last-Modified, and with neither header the
    // result is empty.
    std::optional<std::string> value;
    if (auto etag = response.value("ETag"); etag && !etag->starts_with("W/"))
        value = std::move(etag);
    else
        value = response.value("Last-Modified");
    if (value && std::any_of(value->begin(), value->end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        }))
        return std::nullopt;
    return value;
}

// The returned reference points either at the shared hub session or into `own`, so the caller must
// keep `own` alive for as long as it uses the session.
const platform::net::URLSession& sessionFor(const FileDownloader::SessionConfiguration& configuration,
                                            std::optional<platform::net::URLSession>& own) {
    if (!configuration) return HFClient::session();
    own.emplace(*configuration);
    return *own;
}

// The header is set only when HFClient finds a token and the request goes to the registry's own
// origin; otherwise the request is left as it is.
void authorize(URLRequest& request) {
    if (const auto value = HFClient::authorizationValue(request.url)) request.setValue(*value, "Authorization");
}

// The status travels as a nested DomainError inside the DownloadError, so a handler can still get
// at the number.
[[noreturn]] void raiseHTTPStatus(const std::string& path, int status) {
    throw DownloadError::downloadFailed(path, std::make_exception_ptr(DomainError(DomainError::httpDomain, status)));
}

// Returns the lowercased type when it names HTML, so callers can quote it in their error. It
// searches for a substring because parameters may follow, as in "Text/HTML; charset=utf-8".
std::optional<std::string> htmlContentType(const HTTPResponse& response) {
    const auto type = response.value("Content-Type");
    if (!type) return std::nullopt;
    std::string lower = asciiLowercased(*type);
    if (lower.find("text/html") == std::string::npos) return std::nullopt;
    return lower;
}

// One attempt of download(): decides whether to resume, transfers, and judges the answer.
fs::path downloadAttempt(const URLRequest& original, const std::string& path, std::int64_t expectedSize,
                         const fs::path& partial, const ByteProgressCallback& onProgress, const DownloadConfig& config,
                         const FileDownloader::SessionConfiguration& configuration, int attempt,
                         const std::stop_token& stop) {
    // Tested on every attempt, so switching to offline mode during a backoff stops the next
    // transfer.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    const fs::path validatorFile = withSuffix(partial, ".etag");
    URLRequest request = original;
    std::int64_t resumeOffset = 0;

    // A link planted as the partial file would receive the resumed bytes at its target: it is no
    // partial file.
    if (std::error_code ec; fs::is_symlink(fs::symlink_status(partial, ec))) clearPartialDownload(partial);

    // Measured after the link check, so the size belongs to a file kept here and not to the target
    // of a link.
    const std::int64_t size = fileSize(partial);
    const auto stored = readValidator(validatorFile);
    if (!stored) {
        // A partial file without a validator can never be resumed safely.
        if (size > 0) clearPartialDownload(partial);
    } else if (size > 0) {
        const std::string validator(trimmingASCIIWhitespace(*stored));
        if (validator.empty()) {
            clearPartialDownload(partial);
        } else if (expectedSize < 1 || size < expectedSize) {
            // The range is open-ended: with 400 bytes on disk it is "bytes=400-". If-Range makes
            // the server send that rest only while the validator still matches; otherwise it
            // answers 200 with the whole file. An expectedSize below 1 means the size is unknown,
            // and the resume is tried anyway.
            request.setValue("bytes=" + std::to_string(size) + "-", "Range");
            request.setValue(validator, "If-Range");
            FileDownloader::logger().info("Resuming " + path + " from byte " + std::to_string(size) + " (attempt " +
                                          std::to_string(attempt) + ")");
            resumeOffset = size;
        } else {
            // The file already has at least the listed size. With 1000 bytes listed, a file of
            // 1000 is checked and returned without any request, while one of 1200 fails the size
            // check, is cleared, and the attempt goes on from byte 0. The response argument is
            // null because there is no answer to inspect yet.
            try {
                FileDownloader::validateDownloadedArtifact(partial, nullptr, path, expectedSize);
                removeIgnoringFailure(validatorFile);
                return partial;
            } catch (const DownloadError&) {
                clearPartialDownload(partial);
            }
        }
    }

    // Records the validator of the body being received, so that an interruption can be resumed
    // later. A 206 continues bytes whose validator is already stored, and an error status says
    // nothing about the file, so both leave it alone. A full answer without a usable validator
    // removes the old one, which would describe other bytes.
    const auto keepValidator = [&validatorFile](const HTTPResponse& response) {
        const int status = response.statusCode;
        if (status == 206 || status < 200 || status > 299) return;
        if (const auto validator = resumeValidator(response))
            writeTextAtomically(validatorFile, *validator);
        else
            removeIgnoringFailure(validatorFile);
    };

    std::optional<HTTPResponse> response;
    try {
        response = FileDownloader::streamDownload(request, partial, resumeOffset, path, config.minStallBytes,
                                                  config.stallWindow, configuration, onProgress, keepValidator, stop);
    } catch (const StreamingDownloadDelegate::RangeMismatch&) {
        // The server's 206 did not continue our bytes: start over from byte 0 in this attempt.
        clearPartialDownload(partial);
        // Both headers must go with the cleared file, or the server would again be asked for the
        // tail of a file that no longer has a beginning here. `request` is a copy, so later
        // attempts still start from the caller's original.
        request.headers.remove("Range");
        request.headers.remove("If-Range");
        try {
            response =
                FileDownloader::streamDownload(request, partial, 0, path, config.minStallBytes, config.stallWindow,
                                               configuration, onProgress, keepValidator, stop);
        } catch (const StreamingDownloadDelegate::RangeMismatch&) {
            throw DownloadError::invalidArtifact(path, "server answered with a range that does not start at byte 0");
        }
    }

    // Comes before the general status check so that 429 and 503 keep the server's requested wait.
    // The partial file is not cleared here, so a later attempt can still resume it.
    HFClient::checkRateLimitForRetry(*response, [&path] { return "downloading " + path; });
    const int status = response->statusCode;
    // The stored offset does not suit the server's file, and repeating the same range would fail
    // again. Clearing the pair makes a later attempt begin at byte 0.
    if (status == 416) {
        clearPartialDownload(partial);
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299) raiseHTTPStatus(path, status);
    // Bytes that fail validation are cleared before the error goes on, so a later attempt does not
    // resume on top of them.
    const auto validate = [&](std::int64_t size) {
        try {
            FileDownloader::validateDownloadedArtifact(partial, &*response, path, size);
        } catch (...) {
            clearPartialDownload(partial);
            throw;
        }
    };
    // The first pass leaves the size out, to catch an empty or HTML body before the short-file
    // case below keeps its bytes. With 1000 bytes listed, a 400-byte HTML page is cleared here,
    // while 400 bytes of real data pass and are kept for a request starting at byte 400.
    validate(-1);
    // Fewer bytes than listed: the connection was cut; keep them and resume on the next attempt.
    if (const std::int64_t written = fileSize(partial); expectedSize >= 1 && written < expectedSize)
        throw URLError(
            URLError::Code::networkConnectionLost,
            "body of " + path + " ended at byte " + std::to_string(written) + " of " + std::to_string(expectedSize));
    // A file shorter than listed has already left above, so the size check can now fail only for
    // one that is too long.
    validate(expectedSize);
    // Dropped last: until this point an interruption leaves a matching pair, from which the next
    // call can resume or accept the finished file.
    removeIgnoringFailure(validatorFile);
    return partial;
}

}  // namespace

const AppLogger& FileDownloader::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& repoPath,
                                               const fs::path& destination, const std::string& revision,
                                               bool recoveringBlockedPaths, const DownloadConfig& config,
                                               const SessionConfiguration& configuration, ByteProgressCallback onBytes,
                                               std::stop_token stop) {
    // A listed path that would climb out of the repository folder is never written.
    if (!ModelCache::containedPath("/", file.path))
        throw DownloadError::invalidArtifact(file.path, "path leaves the repository folder");
    std::error_code ec;
    // Looks at the link itself, so even a dangling link counts as present and is left untouched.
    if (fs::exists(fs::symlink_status(destination, ec))) return Outcome::alreadyPresent;

    const fs::path parent = destination.parent_path();
    if (recoveringBlockedPaths)
        ModelCache::createDirectoryRobustly(parent);
    else
        fs::create_directories(parent);

    // A listed size of 0 is settled without a request, since validation would reject the empty
    // body as an invalid artifact.
    if (file.size == 0) {
        std::ofstream created(destination, std::ios::binary);
        return Outcome::createdEmpty;
    }

    URLRequest request(ModelRegistry::resolveModel(repoPath, percentEncodedPath(file.path), revision));
    request.timeoutInterval = config.timeout;
    authorize(request);

    // The partial file sits in the destination's folder, which lets a later call of ensure() find
    // it and lets the rename below stay on one file system. Up to 4 attempts are allowed, with a
    // minimum backoff of 1.0.
    const fs::path finished = download(request, file.path, file.size, withSuffix(destination, ".partial"),
                                       std::move(onBytes), 4, 1.0, config, configuration, std::move(stop));
    // Something may have appeared at the destination during the transfer. Rename cannot put a file
    // over a directory, but the removal clears an empty one.
    if (fs::exists(fs::symlink_status(destination, ec))) removeIgnoringFailure(destination);
    fs::rename(finished, destination);
    return Outcome::downloaded;
}

fs::path FileDownloader::download(const URLRequest& request, const std::string& path, std::int64_t expectedSize,
                                  const std::optional<fs::path>& partialFileURL, ByteProgressCallback onProgress,
                                  int maxAttempts, double minBackoff, const DownloadConfig& config,
                                  const SessionConfiguration& configuration, std::stop_token stop) {
    // Chosen once, outside the retried function, so all attempts share one file. A new random name
    // per attempt would throw away the bytes received so far.
    const fs::path partial =
        partialFileURL ? *partialFileURL : platform::temporaryDirectory() / (platform::uuidString() + ".partial");
    return RetryPolicy::withRetry<fs::path>(
        path, maxAttempts, minBackoff, logger(),
        [&](int attempt) {
            return downloadAttempt(request, path, expectedSize, partial, onProgress, config, configuration, attempt,
                                   stop);
        },
        stop);
}

platform::net::Data FileDownloader::fetchData(const platform::net::URL& url, const std::string& description,
                                              int maxAttempts, double minBackoff,
                                              const SessionConfiguration& configuration, std::stop_token stop,
                                              std::int64_t maxBodyBytes) {
    // Declared here because `session` may refer into it, and it has to outlive all the attempts
    // below.
    std::optional<platform::net::URLSession> own;
    const platform::net::URLSession& session = sessionFor(configuration, own);
    URLRequest request(url);
    request.timeoutInterval = hubRequestTimeout;
    authorize(request);
    return RetryPolicy::withRetry<platform::net::Data>(
        description, maxAttempts, minBackoff, logger(),
        [&](int) {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
            auto result = session.data(request, stop, maxBodyBytes);
            // A status of 0 means there was no usable HTTP answer, so it is reported before the
            // checks that interpret the status.
            if (result.response.statusCode == 0) throw DownloadError::invalidResponse();
            HFClient::checkRateLimitForRetry(result.response, [&description] { return "fetching " + description; });
            const int status = result.response.statusCode;
            if (status < 200 || status > 299) raiseHTTPStatus(description, status);
            // A success status is not enough: a login or error page can arrive with 200. The
            // declared type is tested first, then an empty body, then the first bytes, for pages
            // sent under another type.
            if (const auto type = htmlContentType(result.response))
                throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + *type);
            if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
            if (HFClient::looksLikeHTML(result.body))
                throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
            // The explicit move is needed because a member of a local object is not moved by a
            // plain return, and the body would be copied.
            return std::move(result.body);
        },
        stop);
}

void FileDownloader::validateDownloadedArtifact(const fs::path& file, const HTTPResponse* response,
                                                const std::string& path, std::int64_t expectedSize) {
    if (response) {
        if (const auto type = htmlContentType(*response))
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + *type);
    }
    std::error_code ec;
    const auto rawSize = fs::file_size(file, ec);
    // A file that is missing or cannot be measured is reported the same way as an empty one.
    if (ec || rawSize == 0) throw DownloadError::invalidArtifact(path, "empty file");
    const auto size = static_cast<std::int64_t>(std::min<std::uintmax_t>(rawSize, INT64_MAX));
    if (std::ifstream in{file, std::ios::binary}) {
        // 512 bytes is as much as looksLikeHTML() examines. A shorter file sets the stream's fail
        // state, so the length is taken from gcount() and not from the stream's state.
        std::array<char, 512> head{};
        in.read(head.data(), head.size());
        const auto count = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
        if (HFClient::looksLikeHTML(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), count)))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    // Skipped for an expectedSize below 1, the mark for an unknown size, which downloadAttempt()
    // uses for its first pass.
    if (expectedSize >= 1 && expectedSize != size)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

HTTPResponse FileDownloader::streamDownload(const URLRequest& request, const fs::path& destination,
                                            std::int64_t resumeOffset, const std::string& path,
                                            std::int64_t minStallBytes, double stallWindow,
                                            const SessionConfiguration& configuration, ByteProgressCallback onProgress,
                                            StreamingDownloadDelegate::ResponseCallback onResponse,
                                            std::stop_token stop) {
    // Each transfer has its own session, made from the given configuration or the hub's.
    const platform::net::URLSession session(configuration ? *configuration : HFClient::session().configuration());
    StreamingDownloadDelegate delegate(destination, resumeOffset, path, minStallBytes, stallWindow,
                                       std::move(onProgress), std::move(onResponse));
    // The HTTP status is not judged here; downloadAttempt() does that with the returned head.
    return delegate.run(session, request, std::move(stop));
}

}  // namespace vocalith
