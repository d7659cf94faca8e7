#pragma once
// Reading the files of custom vocabulary: the user's vocabularies and the hub's tokenizer and CTC
// vocabulary, through the hub reader, with Foundation's file errors.
#include "Vocalith/Shared/HubFile.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace vocalith {

// The file's bytes. Throws CocoaFileError: fileReadNoSuchFile when nothing is there, 256 (cannot be
// read) for a folder, a special file or a read failure, 263 (too large) beyond the kind's cap, the
// message naming the file and the cap.
std::string readFileBytes(const std::filesystem::path& file, const HubFileKind& kind);

// The bytes as UTF-8 text; CocoaFileError 261 (inapplicable text encoding) when they are not UTF-8.
std::string readUTF8Text(const std::filesystem::path& file, const HubFileKind& kind);

// The file parsed by readHubJson. Throws CocoaFileError as readFileBytes does, and
// fileReadCorruptFile naming the file and the cap for nesting, entries or a document beyond the
// kind's caps; nlohmann::json::parse_error for text that is not JSON.
nlohmann::json readVocabularyJson(const std::filesystem::path& file, const HubFileKind& kind,
                                  std::span<const HubJsonTable> tables = {});

}  // namespace vocalith
