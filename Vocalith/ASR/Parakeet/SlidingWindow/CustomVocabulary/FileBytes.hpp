#pragma once
// Reading a whole file that a user or a model hub placed there.
#include <cstdint>
#include <filesystem>
#include <string>

namespace vocalith {

// Files larger than this are refused before anything is allocated for them: vocabulary and
// tokenizer files are a few megabytes at most.
inline constexpr std::uintmax_t maxVocabularyFileBytes = std::uintmax_t{256} << 20;

// The file's bytes. Throws CocoaFileError: fileReadNoSuchFile when nothing is there, 256 (cannot be
// read) for a folder, a special file or a read failure, 263 (too large) beyond the limit.
std::string readFileBytes(const std::filesystem::path& file);

// The bytes as UTF-8 text; CocoaFileError 261 (inapplicable text encoding) when they are not UTF-8.
std::string readUTF8Text(const std::filesystem::path& file);

}  // namespace vocalith
