/*
 * Splits a sequence of token ids into words, which the flat tokenizer turns into text, and
 * language tags, one of which may supply the detected language. The tag set given at construction
 * drives both decode() and the reverse lookup from a language code.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronMultilingualTokenizer.hpp"

namespace vocalith {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<int64_t>& ids) const {
    NemotronMultilingualDecoded decoded;
    std::vector<int64_t> words;
    words.reserve(ids.size());
    for (int64_t id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            words.push_back(id);
            continue;
        }
        if (!decoded.detectedLanguage)
            if (const auto piece = base_.rawToken(id)) decoded.detectedLanguage = stripAngleBrackets(*piece);
    }
    const std::string joined = base_.decode(words);
    decoded.text.reserve(joined.size());
    // A space is dropped only after another space, so a single leading one stays in the text.
    for (char c : joined)
        if (c != ' ' || decoded.text.empty() || decoded.text.back() != ' ') decoded.text.push_back(c);
    return decoded;
}

std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& forLanguage) const {
    const std::string wanted = "<" + forLanguage + ">";
    // The set is ordered, so the lowest id wins should two tags share a piece.
    for (int64_t id : langTagTokenIds_)
        if (base_.rawToken(id) == wanted) return id;
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(const std::string& text) {
    // The size test comes first because front() and back() need a non-empty string.
    if (text.size() > 1 && text.front() == '<' && text.back() == '>') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace vocalith
