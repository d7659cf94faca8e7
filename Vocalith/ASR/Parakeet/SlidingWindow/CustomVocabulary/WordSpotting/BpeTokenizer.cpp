/*
 * Reads a tokenizer.json into a vocabulary, ranked merge rules and added tokens, and turns text
 * into token ids with them. load fills the three tables through callbacks given to the JSON
 * reader, checks the model's fields, then hands the tables to the constructor, which keys them by
 * Form C. encode splits the prepared text into characters, merges neighbours by the ranks built
 * there, and maps what is left through idOf. Look-ups compare bytes, so pieces must be in Form C
 * when they reach ranks_ or idOf.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/FileBytes.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using nlohmann::json;

constexpr std::string_view wordBoundary = "\u2581";

// std::visit needs an overload for each alternative of Payload, so a new error case does not
// compile until it has a message here.
struct DescribeBpeTokenizerError {
    std::string operator()(const BpeTokenizerError::FileNotFound& c) const {
        return "tokenizer.json not found at " + c.url.string();
    }
    std::string operator()(const BpeTokenizerError::InvalidJSON& c) const { return "Invalid JSON: " + c.message; }
    std::string operator()(const BpeTokenizerError::MissingField& c) const {
        return "Missing required field: " + c.field;
    }
    std::string operator()(const BpeTokenizerError::UnsupportedTokenizerType& c) const {
        return "Unsupported tokenizer type: " + c.type + ". Only 'BPE' is supported.";
    }
};

// A JSON number that is an integer in the int range (3.0 counts, as the platform's number
// bridging has it).
std::optional<int> integerValue(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            // Compared while still unsigned, before the narrowing: 3000000000 does not fit an int
            // and gives none.
            const auto v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(v);
        }
        const auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The range test comes before the cast because converting a double outside int's range is
        // undefined. 3.5 fails against trunc, NaN and infinity fail isfinite.
        if (!std::isfinite(v) || v != std::trunc(v) || v < std::numeric_limits<int>::min() ||
            v > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(v);
    }
    return std::nullopt;
}

// One key for a pair of pieces: the left piece's length makes it unambiguous.
std::string pairKey(std::string_view left, std::string_view right) {
    // ("a", "bc") gives "1:abc" and ("ab", "c") gives "2:abc"; without the length both would be
    // "abc".
    std::string key = std::to_string(left.size());
    key += ':';
    key += left;
    key += right;
    return key;
}

}  // namespace

std::string BpeTokenizerErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeBpeTokenizerError{}, payload);
}

BpeTokenizerError BpeTokenizerError::fileNotFound(std::filesystem::path url) {
    return BpeTokenizerError(FileNotFound{std::move(url)});
}
BpeTokenizerError BpeTokenizerError::invalidJSON(std::string message) {
    return BpeTokenizerError(InvalidJSON{std::move(message)});
}
BpeTokenizerError BpeTokenizerError::missingField(std::string field) {
    return BpeTokenizerError(MissingField{std::move(field)});
}
BpeTokenizerError BpeTokenizerError::unsupportedTokenizerType(std::string type) {
    return BpeTokenizerError(UnsupportedTokenizerType{std::move(type)});
}

// Equal pairs build the same key, so the hash agrees with the pair equality that the map uses to
// tell colliding entries apart.
size_t BpeTokenizer::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
    return std::hash<std::string>{}(pairKey(p.first, p.second));
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : merges_(std::move(merges)) {
    // The first of several canonically equivalent keys wins; the first index of a rule is its rank.
    for (auto& [piece, id] : vocab) vocab_.emplace(platform::unicode::nfc(piece), id);
    for (auto& [piece, id] : addedTokens) addedTokens_.emplace(platform::unicode::nfc(piece), id);
    // merges_ keeps the rules as they were read; only the keys of ranks_ are in Form C. emplace
    // leaves a present key alone, so a rule repeated at indexes 2 and 7 keeps rank 2.
    for (size_t i = 0; i < merges_.size(); ++i)
        ranks_.emplace(
            std::make_pair(platform::unicode::nfc(merges_[i].first), platform::unicode::nfc(merges_[i].second)), i);
}

std::optional<std::pair<std::string, std::string>> BpeTokenizer::parseMergeRule(std::string_view entry) {
    size_t start = 0;
    while (start < entry.size() && entry[start] == ' ') ++start;
    // After any leading spaces the first space splits: " a b c" gives "a" and "b c". An entry
    // without a second part, such as "a" or "a ", gives none.
    const size_t space = entry.find(' ', start);
    if (start >= entry.size() || space == std::string_view::npos) return std::nullopt;
    const std::string_view left = entry.substr(start, space - start);
    const std::string_view right = entry.substr(space + 1);
    if (left.empty() || right.empty()) return std::nullopt;
    return std::make_pair(std::string(left), std::string(right));
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const auto file = folder / "tokenizer.json";
    // With an error code, exists returns false instead of throwing when the path cannot be
    // examined, so that too is reported as not found.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw BpeTokenizerError::fileNotFound(file);
    // The three tables go straight into what the tokenizer keeps; their faults are raised where the
    // whole document's walk met them, after the model's type.
    std::unordered_map<std::string, int> vocab;
    bool vocabWhole = true;
    std::vector<std::pair<std::string, std::string>> merges;
    bool mergesWhole = true;
    std::unordered_map<std::string, int> added;
    const HubJsonTable tables[] = {
        {{"model", "vocab"},
         true,
         [&](std::string piece, json value) {
             // One value that is no int makes the whole vocabulary count as missing. The flag
             // drops before it is tested, so *id is read only when there is one.
             const auto id = integerValue(value);
             if (!id) vocabWhole = false;
             if (vocabWhole) vocab.insert_or_assign(std::move(piece), *id);
         }},
        {{"model", "merges"},
         false,
         [&](std::string, json entry) {
             // An entry that is no string fails the load, but a string that is no rule is skipped
             // and takes no rank: "a b", "x", "c d" give ranks 0 and 1.
             if (!entry.is_string()) mergesWhole = false;
             if (!mergesWhole) return;
             if (auto rule = parseMergeRule(entry.get_ref<const std::string&>())) merges.push_back(std::move(*rule));
         }},
        {{"added_tokens"},
         false,
         [&](std::string, json entry) {
             // Unlike a bad vocabulary value, a malformed added token is dropped by itself and the
             // load goes on.
             if (!entry.is_object()) return;
             const auto content = entry.find("content");
             const auto id = entry.find("id");
             if (content == entry.end() || !content->is_string() || id == entry.end()) return;
             const auto value = integerValue(*id);
             if (!value) return;
             added[content->get<std::string>()] = *value;  // the later entry wins
         }},
    };
    const json root = readVocabularyJson(file, HubFileKinds::vocabulary, tables);
    if (!root.is_object()) throw BpeTokenizerError::invalidJSON("Root is not a dictionary");

    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw BpeTokenizerError::missingField("model");
    // The type is checked before the tables, so a model of another kind is reported as such even
    // when its vocabulary or merges are unusable too.
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw BpeTokenizerError::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw BpeTokenizerError::unsupportedTokenizerType(type->get<std::string>());

    const auto vocabField = model->find("vocab");
    if (vocabField == model->end() || !vocabField->is_object() || !vocabWhole)
        throw BpeTokenizerError::missingField("model.vocab");
    const auto mergesField = model->find("merges");
    if (mergesField == model->end() || !mergesField->is_array() || !mergesWhole)
        throw BpeTokenizerError::missingField("model.merges");
    // An "added_tokens" of another type is passed over.
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(added));
}

// Added tokens win when both tables hold a piece, and "<unk>" is looked up in the same order. None
// comes back only when neither table has the piece or "<unk>".
std::optional<int> BpeTokenizer::idOf(const std::string& piece) const {
    if (auto it = addedTokens_.find(piece); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(piece); it != vocab_.end()) return it->second;
    if (auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
    return std::nullopt;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    // Form KC also turns compatibility spaces, such as the no-break space, into plain ones, so
    // they become word boundaries below.
    const std::string folded = platform::unicode::nfkc(platform::unicode::lowercased(text));
    std::string marked;
    marked.reserve(folded.size() + 3);
    if (prependWordBoundary) marked += wordBoundary;
    // Going byte by byte works because the space byte never occurs inside a multi-byte UTF-8
    // character. With the boundary prepended, "Hi yo" becomes "▁hi▁yo".
    for (const char c : folded) {
        if (c == ' ')
            marked += wordBoundary;
        else
            marked += c;
    }
    // Characters of Form KC text are in Form C already.
    std::vector<std::string> pieces = platform::unicode::characters(marked);

    std::vector<std::string> next;
    // Each pass joins the occurrences of the best-ranked neighbouring pair, so the list shrinks by
    // at least one and the loop ends. Ranks are looked up again every pass because a joined piece
    // can form new pairs.
    while (pieces.size() >= 2) {
        const std::pair<std::string, std::string>* chosen = nullptr;
        size_t bestRank = 0;
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            auto it = ranks_.find(std::make_pair(pieces[i], pieces[i + 1]));
            if (it == ranks_.end()) continue;
            if (chosen == nullptr || it->second < bestRank) {
                // Points at the key inside ranks_, not at the pieces, which are moved out while
                // the new list is built.
                chosen = &it->first;
                bestRank = it->second;
            }
        }
        if (chosen == nullptr) break;
        next.clear();
        for (size_t i = 0; i < pieces.size();) {
            // Joins run left to right without overlap: with a rule for "a" and "a", three "a"
            // pieces become "aa" and "a".
            if (i + 1 < pieces.size() && pieces[i] == chosen->first && pieces[i + 1] == chosen->second) {
                // Two strings in Form C can join into one that is not, and the next look-up would
                // then miss its key.
                next.push_back(platform::unicode::nfc(pieces[i] + pieces[i + 1]));
                i += 2;
            } else {
                next.push_back(std::move(pieces[i]));
                ++i;
            }
        }
        pieces.swap(next);
    }

    std::vector<int> ids;
    ids.reserve(pieces.size());
    // Dropped pieces leave no gap, so positions in ids need not match those in pieces. Empty text
    // without the boundary gives an empty list.
    for (const auto& piece : pieces)
        if (auto id = idOf(piece)) ids.push_back(*id);
    return ids;
}

}  // namespace vocalith
