#pragma once
// The LuxTTS vocabulary: phoneme symbols of "tokens.txt" to the text encoder's token ids. Immutable
// once built; copies may be used from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

class LuxTtsTokenizer {
public:
    // Reads "token<TAB>id" lines, a file of at most the cap of a vocabulary (the real one is a few
    // kilobytes). LuxTtsError::tokenizerFailed: "cannot read <path>: …",
    // "malformed tokens.txt line: <line>", "duplicate token: <token>" or
    // "tokens.txt has no pad token '_'".
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);

    // One id per scalar found in the vocabulary, in order; the others are dropped with one warning.
    std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
    // The ids of the whole tokens found, in order; the others are skipped silently.
    std::vector<std::int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    // Keys are in Normalization Form C.
    const std::unordered_map<std::string, std::int64_t>& tokenToId() const { return tokenToId_; }
    std::int64_t padId() const { return padId_; }
    std::size_t vocabSize() const { return tokenToId_.size(); }

private:
    std::unordered_map<std::string, std::int64_t> tokenToId_;
    std::int64_t padId_ = 0;
};

}  // namespace vocalith
