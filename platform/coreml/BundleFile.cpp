/*
 * Reads a bundle file into memory under a byte cap, and parses bundle JSON under a nesting cap.
 * The two steps are independent; both report a refusal as an MLModelError whose message starts
 * with the caller's where and label.
 */
#include "platform/coreml/BundleFile.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace coreml {
namespace {

// Private to this file, so that the catch in parseBundleJson can match nothing but the nesting
// limit.
class BundleJsonTooDeep {};

// Uses a larger unit only when it divides evenly, so the stated limit is exact: 2048 gives 2 KiB,
// 1536 stays 1536 bytes.
std::string sizeText(uintmax_t bytes) {
    if (bytes >= (uintmax_t{1} << 20) && bytes % (uintmax_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string readBundleFile(const std::filesystem::path& file, uintmax_t maxBytes, const std::string& where,
                           const std::string& label) {
    // Non-blocking: opening a FIFO must not wait for a writer; the check below refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw MLModelError(MLModelError::Kind::io, where + "cannot open " + label);
    const auto tooLarge = [&] {
        return MLModelError(MLModelError::Kind::generic, where + label + " is larger than " + sizeText(maxBytes));
    };
    std::string contents;
    try {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
            throw MLModelError(MLModelError::Kind::io, where + label + " is not a regular file");
        if (static_cast<uintmax_t>(status.st_size) > maxBytes) throw tooLarge();
        // The file may grow while it is read: one byte beyond the cap is enough to notice.
        contents.resize(static_cast<size_t>(status.st_size) + 1);
        size_t length = 0;
        while (true) {
            // A full buffer of maxBytes + 1 proves the file too large; a smaller one doubles up to
            // that size. With a cap of 100 and a file of 40 bytes at fstat, the buffer goes 41,
            // 82, 101. An unchanged file never fills the first one.
            if (length == contents.size()) {
                if (contents.size() > maxBytes) throw tooLarge();
                contents.resize(static_cast<size_t>(std::min<uintmax_t>(contents.size() * 2, maxBytes + 1)));
            }
            const ssize_t n = ::read(fd, contents.data() + length, contents.size() - length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw MLModelError(MLModelError::Kind::io, where + "cannot read " + label);
            if (n == 0) break;
            length += static_cast<size_t>(n);
        }
        contents.resize(length);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return contents;
}

nlohmann::json parseBundleJson(const std::string& contents, const std::string& where, const std::string& label) {
    using nlohmann::json;
    // The outermost container starts at depth 0, so 64 nested levels pass and the 65th, at depth
    // 64, throws. Throwing ends the parse at once, before anything deeper is built.
    const json::parser_callback_t limitNesting = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonNesting)
            throw BundleJsonTooDeep{};
        return true;
    };
    json parsed;
    try {
        // With false the parser reports a syntax error as a discarded value instead of throwing;
        // exceptions from the callback still come through.
        parsed = json::parse(contents, limitNesting, false);
    } catch (const BundleJsonTooDeep&) {
        throw MLModelError(MLModelError::Kind::generic,
                           where + label + " nests deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    }
    if (parsed.is_discarded()) throw MLModelError(MLModelError::Kind::generic, where + label + " is not JSON");
    return parsed;
}

}  // namespace coreml
