#pragma once
// The flat vocabulary of the streaming recognisers: a JSON object from decimal token ids to text
// pieces ("tokenizer.json" or "vocab.json"). A piece that opens a word begins with "▁" (U+2581).
// Decoding only; immutable after construction, so any number of threads may share one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

class Tokenizer {
public:
    // Reads the vocabulary. Throws std::filesystem::filesystem_error when the file cannot be read,
    // nlohmann::json::parse_error when it is not JSON, and ASRError::processingFailed when its top
    // level is not an object whose values are all strings or it is beyond a cap of the hub reader
    // (HubFileKinds::vocabulary: bytes, entries, nesting). Keys that are not decimal integers
    // (optional sign, digits, within int64) are kept in vocab() but give no id; of two keys of one
    // integer ("7" and "07") the later in key order wins.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces joined, "▁" turned into spaces, and spaces, tabs and other space separators (not
    // line breaks) trimmed from both ends. Unknown ids contribute nothing.
    std::string decode(const std::vector<int64_t>& ids) const;
    // The stored piece, marker included, or none.
    std::optional<std::string> piece(int64_t forId) const;
    std::optional<std::string> rawToken(int64_t forId) const { return piece(forId); }

    const std::unordered_map<int64_t, std::string>& vocabulary() const { return idToToken_; }
    const std::unordered_map<std::string, std::string>& vocab() const { return vocab_; }

    // The id a vocabulary key denotes: an optional "+" or "-", then decimal digits only, within int64.
    static std::optional<int64_t> parseId(const std::string& key);

private:
    std::unordered_map<std::string, std::string> vocab_;
    std::unordered_map<int64_t, std::string> idToToken_;
};

}  // namespace vocalith
