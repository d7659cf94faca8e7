#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/FileBytes.hpp"

#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <fstream>

namespace vocalith {
namespace {

constexpr long fileReadUnknown = 256;
constexpr long fileReadInapplicableStringEncoding = 261;
constexpr long fileReadTooLarge = 263;

std::string quoted(const std::filesystem::path& file) { return "\u201C" + file.filename().string() + "\u201D"; }

}  // namespace

std::string readFileBytes(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status))
        throw CocoaFileError(CocoaFileError::fileReadNoSuchFile, file,
                             "The file " + quoted(file) + " couldn\u2019t be opened because there is no such file.");
    if (!std::filesystem::is_regular_file(status))
        throw CocoaFileError(fileReadUnknown, file, "The file " + quoted(file) + " couldn\u2019t be opened.");
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw CocoaFileError(fileReadUnknown, file, "The file " + quoted(file) + " couldn\u2019t be opened.");
    if (size > maxVocabularyFileBytes)
        throw CocoaFileError(fileReadTooLarge, file,
                             "The file " + quoted(file) + " couldn\u2019t be opened because it is too large.");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw CocoaFileError(fileReadUnknown, file, "The file " + quoted(file) + " couldn\u2019t be opened.");
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank meanwhile keeps what was read.
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) throw CocoaFileError(fileReadUnknown, file, "The file " + quoted(file) + " couldn\u2019t be opened.");
    return bytes;
}

std::string readUTF8Text(const std::filesystem::path& file) {
    std::string bytes = readFileBytes(file);
    if (!isValidUTF8(bytes))
        throw CocoaFileError(fileReadInapplicableStringEncoding, file,
                             "The file " + quoted(file) +
                                 " couldn\u2019t be opened because the text encoding of its contents can\u2019t be "
                                 "determined.");
    return bytes;
}

}  // namespace vocalith
