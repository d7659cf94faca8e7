/*
 * Reads the files of custom vocabulary through the hub reader and rethrows its refusals and file
 * system failures as CocoaFileError. The byte read and the JSON read each run inside
 * asCocoaFileError; the text read builds on the byte read and then checks the encoding. Only
 * HubFileError and filesystem_error are translated, so a JSON syntax error passes through
 * unchanged.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/FileBytes.hpp"

#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;

constexpr long fileReadUnknown = 256;
constexpr long fileReadInapplicableStringEncoding = 261;
constexpr long fileReadTooLarge = 263;

std::string quoted(const fs::path& file) { return "\u201C" + file.filename().string() + "\u201D"; }

// Foundation's error for what the reader refused, or for what the file system said.
template <class Read>
auto asCocoaFileError(const fs::path& file, Read read) {
    try {
        return read();
    } catch (const HubFileError& error) {
        // Every hub error other than tooLarge ends up as fileReadCorruptFile; the reader's own
        // text is kept at the end of the message.
        const bool tooLarge = error.errorCase() == HubFileError::Case::tooLarge;
        throw CocoaFileError(tooLarge ? fileReadTooLarge : CocoaFileError::fileReadCorruptFile, file,
                             "The file " + quoted(file) + " couldn\u2019t be opened: " + error.what());
    } catch (const fs::filesystem_error& error) {
        // Comparing with std::errc matches the platform's own code for a missing file; everything
        // else becomes the unknown read error.
        if (error.code() == std::errc::no_such_file_or_directory)
            throw CocoaFileError(
                CocoaFileError::fileReadNoSuchFile, file,
                "The file " + quoted(file) + " couldn\u2019t be opened because there is no such file.");
        throw CocoaFileError(fileReadUnknown, file, "The file " + quoted(file) + " couldn\u2019t be opened.");
    }
}

}  // namespace

std::string readFileBytes(const fs::path& file, const HubFileKind& kind) {
    return asCocoaFileError(file, [&] { return readHubFile(file, kind); });
}

std::string readUTF8Text(const fs::path& file, const HubFileKind& kind) {
    std::string bytes = readFileBytes(file, kind);
    // The check runs on the bytes as read, which are then returned unaltered.
    if (!isValidUTF8(bytes))
        throw CocoaFileError(fileReadInapplicableStringEncoding, file,
                             "The file " + quoted(file) +
                                 " couldn\u2019t be opened because the text encoding of its contents can\u2019t be "
                                 "determined.");
    return bytes;
}

nlohmann::json readVocabularyJson(const fs::path& file, const HubFileKind& kind, std::span<const HubJsonTable> tables) {
    return asCocoaFileError(file, [&] { return readHubJson(file, kind, tables); });
}

}  // namespace vocalith
