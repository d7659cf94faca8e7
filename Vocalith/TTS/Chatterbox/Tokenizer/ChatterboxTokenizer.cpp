/*
 * Loads vocabulary, merge ranks and added tokens from a single JSON file and encodes
 * language-tagged text with them. The two large tables are filled through callbacks while the file
 * is read, and the structure and added tokens are then checked on the JSON that remains. Encoding
 * rewrites the text first, then splits it around added tokens and by a pattern, and merges each
 * piece by rank. Unlike the Nano tokenizer, it gives an unknown symbol an id instead of dropping
 * it.
 */
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>

namespace vocalith {
namespace {

using json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> chatterboxReplacements{{
    {"...", ", "},
    {"\u2026", ", "},
    {":", ","},
    {" - ", ", "},
    {";", ", "},
    {"\u2014", "-"},
    {"\u2013", "-"},
    {" ,", ","},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
}};
// The escapes are the ideographic comma, the full-width comma, the ideographic full stop, and the
// full-width question and exclamation marks.
constexpr std::array<std::string_view, 10> chatterboxEndCharacters{".",      "!",      "?",      "-",      ",",
                                                                   "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};

}  // namespace

// The pattern matches runs of word characters or runs of other non-space characters. Whitespace
// matches neither branch, so a space has to be spelled out by encode() to leave a trace in the
// ids.
ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL)
    : splitRegex_(u"[\\w]+|[^\\w\\s]+") {
    std::optional<std::string> nonInteger;  // the first vocabulary entry without a whole-number id
    const HubJsonTable vocabTable{{"model", "vocab"}, true, [&](std::string token, json value) {
                                      if (nonInteger) return;
                                      if (const auto id = tokenModelWholeNumber(value))
                                          vocab_.insert_or_assign(std::move(token), *id);
                                      else
                                          nonInteger = std::move(token);
                                  }};
    const HubJsonTable tables[] = {vocabTable, mergeRankTable(mergeRank_)};
    json rest;
    try {
        rest = readHubJson(tokenizerJsonURL, HubFileKinds::tokenModelTokenizer, tables);
    } catch (const HubFileError& error) {
        throw ChatterboxError::malformedAsset(error.what());
    }
    const auto model = rest.is_object() ? rest.find("model") : rest.end();
    // The order of these tests matters: model is dereferenced only once the root is known to be an
    // object that has that member. The vocabulary's presence is judged here, before any complaint
    // about its ids.
    if (!rest.is_object() || model == rest.end() || !model->is_object() || !model->contains("vocab") ||
        !model->at("vocab").is_object())
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    if (nonInteger)
        throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + *nonInteger + "'");

    // The list is optional: when it is absent or not an array, the tokenizer simply has no added
    // tokens.
    if (const auto added = rest.find("added_tokens"); added != rest.end() && added->is_array()) {
        // A single element that is not an object makes the whole list be passed over, whereas an
        // object with a missing or mistyped content or id throws. The scan therefore finishes
        // before the first token is stored.
        bool allObjects = true;
        for (const json& element : *added) allObjects = allObjects && element.is_object();
        if (allObjects) {
            for (const json& element : *added) {
                const auto content = element.find("content");
                const auto id = element.find("id");
                const auto number = id == element.end() ? std::nullopt : tokenModelWholeNumber(*id);
                if (content == element.end() || !content->is_string() || !number)
                    throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
                addedTokens_.push_back({content->get<std::string>(), *number});
            }
        }
    }
    sortLongestFirst(addedTokens_);
    // Without an "[UNK]" entry in the vocabulary, unkId_ keeps its initial value of 1; added
    // tokens are not searched for it.
    if (const auto unk = vocab_.find(std::string_view("[UNK]")); unk != vocab_.end()) unkId_ = unk->second;
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    if (const auto outside = idOutsideRows(vocab_, addedTokens_, embeddingRows))
        throw ChatterboxError::malformedAsset("tokenizer " + *outside);
    // The unknown id needs its own check because the default of 1 may belong to no vocabulary
    // entry, so the check above would not see it.
    if (unkId_ < 0 || unkId_ >= embeddingRows)
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
}

// For the text "Hi you" and the language "EN", the string that gets split is "[en]hi[SPACE]you".
std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
    const std::string decomposed = platform::unicode::nfkd(platform::unicode::lowercased(repairedUTF8(text)));
    // The tag goes on after the text is decomposed, so the language id is lower-cased but not put
    // through NFKD.
    const std::string tagged = "[" + platform::unicode::lowercased(repairedUTF8(languageId)) + "]" + decomposed;
    std::string spelled;
    spelled.reserve(tagged.size());
    // Going byte by byte is sound in UTF-8, where the value of a space never occurs inside a
    // longer character.
    for (const char c : tagged) {
        if (c == ' ')
            spelled += "[SPACE]";
        else
            spelled += c;
    }
    std::vector<std::int64_t> ids;
    const auto onPiece = [&](std::string_view piece) {
        // Pieces are merged as plain text here, with no byte-to-character mapping, so the merge
        // rules must be written in the decomposed, lower-case form.
        mergeBytePairs(piece, mergeRank_, BpePass::leftmostOnly, [&](std::string_view symbol) {
            const auto it = vocab_.find(symbol);
            ids.push_back(it == vocab_.end() ? unkId_ : it->second);
        });
    };
    try {
        // The pattern alone would cut "[SPACE]" into "[", "SPACE" and "]"; it stays one token only
        // through an added-token match at the bracket.
        forEachPieceBetweenAddedTokens(spelled, addedTokens_, AddedTokenSites::bracketOnly, splitRegex_, ids, onPiece);
    } catch (const platform::unicode::RegexTimeLimitExceeded&) {
        throw ChatterboxError::processingFailed("the tokenizer's pattern ran past its time limit");
    }
    return ids;
}

// Callers apply this before encode(), which does no punctuation clean-up itself.
std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    return normalizedPunctuation(text, {chatterboxReplacements, chatterboxEndCharacters, true});
}

}  // namespace vocalith
