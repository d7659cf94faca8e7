#pragma once
// The phoneme vocabulary: one character → one token id, read from a model folder's "vocab.json",
// and the encoding of a phoneme string into the ids a model takes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

class KokoroAneVocab {
public:
    KokoroAneVocab() = default;
    explicit KokoroAneVocab(std::unordered_map<std::string, std::int32_t> map);

    // Members named by exactly one character with an integer value that fits int32 become
    // entries; the rest (longer or empty names, strings, fractions, "2.0", exponents, ids beyond
    // int32) are skipped. Throws KokoroAneError: vocabMissing when nothing is there,
    // vocabParseFailed for a top level that is no object or a file beyond the vocabulary cap
    // (refused unread); a folder, pipe or device fails as std::filesystem::filesystem_error and
    // text that is not JSON as nlohmann::json::parse_error.
    static KokoroAneVocab load(const std::filesystem::path& file);

    // 0, the id of each scalar in order (a scalar matches the key it is canonically equivalent
    // to; unknown scalars are dropped), 0. Throws KokoroAneError::phonemeSequenceTooLong beyond
    // 510 scalars, dropped ones counted.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    // The number of Unicode scalars.
    static std::int64_t phonemeLength(std::string_view phonemes);

    const std::unordered_map<std::string, std::int32_t>& map() const { return map_; }

private:
    std::unordered_map<std::string, std::int32_t> map_;
    // The keys whose canonical composition is one scalar, by that scalar.
    std::unordered_map<char32_t, std::int32_t> byScalar_;
};

}  // namespace vocalith
