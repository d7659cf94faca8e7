/*
 * Passes text to the C normalisation library and turns its answers into owned C++ strings, with
 * the input as the fallback when the library returns NULL. Whole-string and tn calls go straight
 * through. Sentence calls first swap ambiguous punctuation names that the tagger reads as ordinary
 * words for private-use characters, run the library on the masked text, then put the words back
 * from the map made in the first step. The map belongs to one call, so masking and restoring have
 * to use the same MaskedText.
 */
#include "Vocalith/ITN/TextNormalizer.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "sidecar/native/text_processing/textnorm.h"

#include <unordered_set>
#include <vector>

namespace vocalith {
namespace {

const std::unordered_set<std::string_view>& ambiguousWords() {
    // The views point at string literals, which live as long as the program, so the static set
    // never dangles.
    static const std::unordered_set<std::string_view> words = {
        "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent",
    };
    return words;
}

// The nine words are ASCII, so ASCII lower-casing decides membership exactly.
bool isAmbiguous(std::string_view word) {
    // The longest entry, "percent", has 7 letters; longer words skip the copy and the lookup. A
    // longer entry in the set needs a higher limit here.
    if (word.size() > 7) return false;
    return ambiguousWords().contains(asciiLowercased(std::string(word)));
}

// Writes the three-byte UTF-8 form, which is right for U+0800 to U+FFFF and so covers the
// placeholder range: U+E000 becomes EE 80 80.
std::string utf8(char32_t c) {
    std::string out;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

constexpr char32_t kFirstPlaceholder = 0xE000;
constexpr char32_t kLastPlaceholder = 0xF8FF;  // end of the Basic Multilingual Plane's private-use area

// Takes ownership of a library string; nothing for NULL.
std::optional<std::string> adopt(char* result) {
    if (result == nullptr) return std::nullopt;
    // The copy has to come before the free, since result points into the library's buffer.
    std::string text(result);
    textnorm_free_string(result);
    return text;
}

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        // Empty pieces are skipped, so leading, trailing and doubled spaces yield no words.
        if (end > pos) words.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

bool isContentTag(const std::optional<std::string>& tag) {
    return tag && (*tag == platform::NLTagNoun || *tag == platform::NLTagVerb || *tag == platform::NLTagAdjective ||
                   *tag == platform::NLTagAdverb);
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer(platform::NLTaggerFactory makeTagger)
    : isNativeAvailable(true), makeTagger_(std::move(makeTagger)) {}

std::string TextNormalizer::normalize(std::string_view text) const {
    // A string_view need not end in a NUL, so the C call gets a terminated copy, which also serves
    // as the fallback.
    const std::string input(text);
    return adopt(textnorm_normalize(input.c_str())).value_or(input);
}

std::string TextNormalizer::tnNormalize(std::string_view text) const {
    const std::string input(text);
    return adopt(textnorm_tn_normalize(input.c_str())).value_or(input);
}

std::string TextNormalizer::tnNormalizeSentence(std::string_view text) const {
    const std::string input(text);
    return adopt(textnorm_tn_normalize_sentence(input.c_str())).value_or(input);
}

template <typename Call>
std::string TextNormalizer::sentenceCall(std::string_view text, Call call) const {
    // masked stays alive for the whole function: the call reads its text and the restore reads its
    // map.
    const MaskedText masked = maskAmbiguousWords(text);
    std::optional<std::string> result = adopt(call(masked.text.c_str()));
    // The library refused the text: give back what the caller passed, not the masked form.
    if (!result) return std::string(text);
    return restoreMaskedWords(std::move(*result), masked.map);
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    // A transcript says "in a second" far more often than "2nd": the lone word stays a word.
    return sentenceCall(text,
                        [](const char* input) { return textnorm_normalize_sentence_with_options(input, 0, 0, 1); });
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
    // Differs from the overload above in the span limit alone; the other option arguments are
    // equal.
    return sentenceCall(text, [maxSpanTokens](const char* input) {
        return textnorm_normalize_sentence_with_options(input, 0, maxSpanTokens, 1);
    });
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    // Unchanged text returns the result as it came, with its performance metrics still in place.
    if (text == result.text) return result;
    ASRResult changed = result;
    changed.text = std::move(text);
    changed.performanceMetrics.reset();
    return changed;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    textnorm_add_rule(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
    return textnorm_remove_rule(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const { textnorm_clear_rules(); }

std::int64_t TextNormalizer::ruleCount() const { return static_cast<std::int64_t>(textnorm_rule_count()); }

std::optional<std::string> TextNormalizer::version() const {
    const char* version = textnorm_version();
    if (version == nullptr) return std::nullopt;
    return std::string(version);
}

TextNormalizer::MaskedText TextNormalizer::maskAmbiguousWords(std::string_view text) const {
    const std::vector<std::string_view> words = splitAtSpaces(text);
    const bool anyAmbiguous = std::any_of(words.begin(), words.end(), isAmbiguous);
    if (!anyAmbiguous) return {std::string(text), {}};

    std::unique_ptr<platform::NLTagger> tagger;
    // A lone word has no context to tag, so no tagger is made and the word goes to the library
    // unmasked. A factory that returns null has the same effect.
    if (words.size() >= 2) {
        tagger = makeTagger_({std::string(platform::NLTagSchemeLexicalClass)});
        if (tagger) tagger->setString(std::string(text));
    }
    MaskedText masked;
    char32_t next = kFirstPlaceholder;
    for (std::string_view word : words) {
        if (!masked.text.empty()) masked.text += ' ';
        bool mask = false;
        if (tagger && isAmbiguous(word)) {
            const std::size_t at = text.find(word);
            mask = at != std::string_view::npos &&
                   isContentTag(tagger->tagAt(at, platform::NLTokenUnit::word, platform::NLTagSchemeLexicalClass));
        }
        if (mask) {
            // A private-use character already in the text must come back as it was.
            while (next <= kLastPlaceholder && text.find(utf8(next)) != std::string_view::npos) ++next;
            // With the range used up the word stays in plain text, since a placeholder could no
            // longer be unique.
            mask = next <= kLastPlaceholder;
        }
        if (mask) {
            masked.text += utf8(next);
            masked.map.emplace(next, std::string(word));
            // Moving on gives the next masked word its own character, even when it is the same
            // word again.
            ++next;
        } else {
            masked.text += word;
        }
    }
    return masked;
}

std::string TextNormalizer::restoreMaskedWords(std::string text, const MaskMap& map) {
    // The map's order does not matter: the masked words are plain ASCII and hold no placeholder
    // that a later round could replace.
    for (const auto& [placeholder, word] : map) {
        const std::string code = utf8(placeholder);
        std::string restored;
        std::size_t pos = 0;
        for (std::size_t found; (found = text.find(code, pos)) != std::string::npos; pos = found + code.size()) {
            restored.append(text, pos, found - pos);
            restored += word;
        }
        // Adds the tail after the last match, or the whole text when the placeholder does not
        // occur.
        restored.append(text, pos);
        text = std::move(restored);
    }
    return text;
}

}  // namespace vocalith
