#pragma once
// The multilingual vocabulary: the flat tokenizer plus the ids that are language tags ("<de>").
// Tags never reach the text; the first one with a piece names the detected language. Immutable
// after construction, so any number of threads may share one.
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vocalith {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // Throws what Tokenizer(vocabPath) throws.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<int64_t> langTagTokenIds);

    // The text without tags (runs of spaces made one) and the language of the first tag that has
    // a piece.
    NemotronMultilingualDecoded decode(const std::vector<int64_t>& ids) const;
    std::optional<std::string> rawToken(int64_t forId) const { return base_.rawToken(forId); }
    // The tag id whose piece is exactly "<" + code + ">" (case kept); only ids of the tag set.
    std::optional<int64_t> langTagTokenId(const std::string& forLanguage) const;
    // "<en>" → "en", "<>" → ""; anything else unchanged.
    static std::string stripAngleBrackets(const std::string& text);

    const Tokenizer& base() const { return base_; }
    const std::set<int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<int64_t> langTagTokenIds_;
};

}  // namespace vocalith
