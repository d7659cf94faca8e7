#pragma once
// The toolkit's face of the text normalisation library: native strings in and out, every
// library string released, and, before sentence-level inverse normalisation, the masking of
// punctuation names that the lexical tagger reads as ordinary words ("a period of time").
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "platform/nl/NLTagger.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

class TextNormalizer {
public:
    // Placeholder character -> the word it hides, spelled as in the input.
    using MaskMap = std::unordered_map<char32_t, std::string>;
    struct MaskedText {
        std::string text;
        MaskMap map;
    };

    static TextNormalizer& shared();

    // `makeTagger` makes the lexical tagger of each masking call (tests script it).
    explicit TextNormalizer(platform::NLTaggerFactory makeTagger = platform::makeNLTagger);

    const bool isNativeAvailable;
    bool isTnAvailable() const { return true; }

    // Whole-string inverse normalisation, no masking.
    std::string normalize(std::string_view text) const;
    std::string tnNormalize(std::string_view text) const;
    std::string tnNormalizeSentence(std::string_view text) const;
    // Sentence-level inverse normalisation with masking; maxSpanTokens 0 means 16.
    std::string normalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    // The result with its text normalised sentence-wise; when the text changes, the
    // performance metrics no longer describe it and are dropped.
    ASRResult normalize(const ASRResult& result) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

    // Replaces each ambiguous word that the tagger reads as a noun, verb, adjective or
    // adverb by its own private-use placeholder (one that does not occur in the text).
    MaskedText maskAmbiguousWords(std::string_view text) const;
    static std::string restoreMaskedWords(std::string text, const MaskMap& map);

private:
    template <typename Call>
    std::string sentenceCall(std::string_view text, Call call) const;

    platform::NLTaggerFactory makeTagger_;
};

}  // namespace vocalith
