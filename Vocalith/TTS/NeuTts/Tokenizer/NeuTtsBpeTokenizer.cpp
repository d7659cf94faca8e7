/*
 * Loads a tokenizer.json into lookup tables and a compiled split pattern, then uses them to turn
 * text into ids. The constructor fills the vocabulary and merge ranks while the file is being
 * read, checks the document's shape afterwards, and adds the added tokens and the pattern last.
 * encode only reads these members: it cuts the text into pieces, merges each piece's bytes by rank
 * and looks up the resulting symbols.
 */
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/TokenizerError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>

namespace vocalith {
namespace {

using json = nlohmann::json;

// The "Regex" string of a "Split" entry, if it has one.
std::optional<std::string> neuTtsSplitRegex(const json& entry) {
    // Any unexpected shape gives nullopt and not an error, so the caller can go on to the next
    // candidate.
    if (!entry.is_object()) return std::nullopt;
    const auto type = entry.find("type");
    const auto pattern = entry.find("pattern");
    if (type == entry.end() || *type != "Split" || pattern == entry.end() || !pattern->is_object()) return std::nullopt;
    const auto regex = pattern->find("Regex");
    if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
    return regex->get<std::string>();
}

// The pre-tokenizer's own pattern comes first, then the first usable one in its list; later Split
// entries are ignored.
std::u16string neuTtsPattern(const json& root) {
    const auto pre = root.find("pre_tokenizer");
    if (pre == root.end() || !pre->is_object()) return std::u16string(NeuTtsBpeTokenizer::defaultPattern);
    if (const auto regex = neuTtsSplitRegex(*pre)) return platform::unicode::toUTF16(*regex);
    if (const auto list = pre->find("pretokenizers"); list != pre->end() && list->is_array()) {
        for (const json& entry : *list)
            if (const auto regex = neuTtsSplitRegex(entry)) return platform::unicode::toUTF16(*regex);
    }
    return std::u16string(NeuTtsBpeTokenizer::defaultPattern);
}

}  // namespace

// Digits are split one by one, so "2024" gives four pieces. A space joins the word after it, and a
// run of spaces leaves its last one for that word: "a  b" gives "a", " " and " b".
const std::u16string_view NeuTtsBpeTokenizer::defaultPattern =
    u"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    u"\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const HubJsonTable vocabTable{{"model", "vocab"}, true, [&](std::string token, json value) {
                                      // Entries without a whole-number id are left out.
                                      if (const auto id = tokenModelWholeNumber(value))
                                          vocab_.insert_or_assign(std::move(token), *id);
                                  }};
    const HubJsonTable tables[] = {vocabTable, mergeRankTable(mergeRank_)};
    json root;
    try {
        root = readHubJson(tokenizerJsonURL, HubFileKinds::tokenModelTokenizer, tables);
    } catch (const HubFileError& error) {
        // Only the reader's own refusals are rewrapped; file system and JSON syntax errors pass
        // through unchanged.
        throw TokenizerError::malformedTokenizerJson(error.what());
    }
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object() || !model->contains("vocab") || !model->at("vocab").is_object())
        throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    if (!model->contains("merges") || !model->at("merges").is_array())
        throw TokenizerError::malformedTokenizerJson("missing model.merges");

    const auto added = root.find("added_tokens");
    // One element that is not an object discards the whole list, whereas an object lacking a
    // usable content or id is skipped alone.
    const bool allObjects = added != root.end() && added->is_array() &&
                            std::all_of(added->begin(), added->end(), [](const json& e) { return e.is_object(); });
    if (allObjects) {
        for (const json& element : *added) {
            const auto content = element.find("content");
            const auto id = element.find("id");
            if (content == element.end() || !content->is_string() || id == element.end()) continue;
            if (const auto number = tokenModelWholeNumber(*id))
                addedTokens_.insert_or_assign(content->get<std::string>(), *number);
        }
    }
    // encode dereferences this optional without a check, so construction must not finish without
    // it.
    splitRegex_.emplace(neuTtsPattern(root));
}

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    try {
        forEachPiece(*splitRegex_, repairedUTF8(text), [&](std::string_view piece) {
            mergeBytePairs(byteLevelMapped(piece), mergeRank_, BpePass::leftmostOnly, [&](std::string_view symbol) {
                if (const auto it = vocab_.find(symbol); it != vocab_.end()) ids.push_back(it->second);
            });
        });
    } catch (const platform::unicode::RegexTimeLimitExceeded&) {
        // The pattern comes from the file, so running out of time is reported as a fault of the
        // file.
        throw TokenizerError::malformedTokenizerJson("the pre-tokenizer's Split pattern ran past its time limit");
    }
    return ids;
}

}  // namespace vocalith
