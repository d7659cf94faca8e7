/*
 * Loads a byte-level BPE tokenizer from a JSON file and converts text to token ids and back.
 * Construction collects the vocabulary and merge ranks through callbacks during the read, then
 * takes the added tokens, the splitting expression and the merge flag from the document that comes
 * back. Encoding cuts text at added tokens, splits the stretches between them with the expression,
 * and merges each piece's byte characters by rank, remembering finished pieces in a cache.
 * Decoding maps the characters back to bytes. Encoding updates the cache without taking a lock, so
 * threads sharing an object must take turns.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioTokenizer.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using json = nlohmann::json;

// Used when the file gives no Split expression of its own. Digits go in groups of at most three,
// so "12345" splits into "123" and "45". In a run of spaces before a word the last one stays with
// the word: "a  b" gives "a", " " and " b".
constexpr std::u16string_view lfmDefaultPattern =
    u"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    u"\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// The length of the UTF-8 sequence led by `lead` (1 for a stray byte, so that walking never stalls).
std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The code point at `at` of well-formed UTF-8 (JSON strings are).
char32_t codePointAt(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead;
    // The shift strips the length bits from the lead byte: the mask is 0x1F for two bytes, 0x0F
    // for three and 0x07 for four. For C4 A0 this gives 4, then 4 × 64 + 32 = 288, which is
    // U+0120.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && at + k < text.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return c;
}

// Range is checked in the width the value is stored in, before narrowing. Otherwise 4294967301
// would be cut down to 5 and collide with a real id.
std::optional<std::int32_t> lfmId(const json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(id);
    }
    const auto id = value.get<std::int64_t>();
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(id);
}

// Thrown from inside the vocabulary callback to leave the read early; the constructor catches it
// and reports the file as not a BPE tokenizer.
struct LfmNotBPE {};

}  // namespace

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& file) {
    const auto notBPE = [&] {
        return LFM3AudioError(LFM3AudioError::InvalidModel{file.filename().string() + " is not a BPE tokenizer.json"});
    };
    vocab_.reserve(200);
    ranks_.reserve(300'000);
    const HubJsonTable vocabTable{{"model", "vocab"}, true, [&](std::string token, json value) {
                                      const std::optional<std::int32_t> id = lfmId(value);
                                      // Ids beyond 32 bits are not supported: the file is refused.
                                      if (!id) throw LfmNotBPE{};
                                      // This copy must come before the move on the next line,
                                      // which leaves `token` unspecified. When an id or a token
                                      // repeats, the later entry wins.
                                      idToToken_.insert_or_assign(*id, token);
                                      vocab_.insert_or_assign(std::move(token), *id);
                                  }};
    std::int64_t rank = 0;
    // Merges may be written as "a b" or as ["a", "b"]; both are stored under the key "a b". The
    // rank is the entry's position in the list, counted from 0.
    const HubJsonTable mergeTable{
        {"model", "merges"}, false, [&](std::string, json value) {
            if (value.is_string()) {
                ranks_.assign(value.get<std::string>(), rank);
            } else if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
                ranks_.assign(value[0].get<std::string>() + " " + value[1].get<std::string>(), rank);
            }
            ++rank;  // entries of another shape still take their rank
        }};
    const HubJsonTable tables[] = {vocabTable, mergeTable};
    json rest;
    try {
        rest = readHubJson(file, HubFileKinds::lfm3Tokenizer, tables);
    } catch (const HubFileError& error) {
        throw LFM3AudioError(LFM3AudioError::InvalidModel{error.what()});
    } catch (const LfmNotBPE&) {
        throw notBPE();
    }
    if (!rest.is_object()) throw notBPE();
    const auto model = rest.find("model");
    if (model == rest.end() || !model->is_object()) throw notBPE();
    // Although its entries went to the callback, "vocab" must still be present as an object in the
    // returned document, or the file is refused.
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw notBPE();

    // Read after the vocabulary so that an added token replaces a vocabulary entry with the same
    // text or id. Entries lacking a string content or an integer id are skipped, but an integer id
    // beyond 32 bits refuses the whole file.
    if (const auto tokens = rest.find("added_tokens"); tokens != rest.end() && tokens->is_array()) {
        for (const json& token : *tokens) {
            if (!token.is_object()) continue;
            const auto content = token.find("content");
            const auto idValue = token.find("id");
            if (content == token.end() || !content->is_string() || idValue == token.end() ||
                !idValue->is_number_integer())
                continue;
            const std::optional<std::int32_t> id = lfmId(*idValue);
            if (!id) throw notBPE();
            const std::string& text = content->get_ref<const std::string&>();
            added_.emplace_back(text, *id);
            vocab_.insert_or_assign(text, *id);
            idToToken_.insert_or_assign(*id, text);
            if (const auto special = token.find("special");
                special != token.end() && special->is_boolean() && special->get<bool>())
                specialIds_.insert(*id);
        }
    }

    std::u16string pattern(lfmDefaultPattern);
    if (const auto pre = rest.find("pre_tokenizer"); pre != rest.end() && pre->is_object()) {
        if (const auto list = pre->find("pretokenizers"); list != pre->end() && list->is_array()) {
            for (const json& entry : *list) {
                if (!entry.is_object()) continue;
                const auto type = entry.find("type");
                const auto split = entry.find("pattern");
                if (type == entry.end() || *type != "Split" || split == entry.end() || !split->is_object()) continue;
                const auto regex = split->find("Regex");
                // There is no break, so the last Split entry with a "Regex" string decides. Other
                // entry types and patterns are passed over.
                if (regex != split->end() && regex->is_string())
                    pattern = platform::unicode::toUTF16(regex->get_ref<const std::string&>());
            }
        }
    }
    regex_.emplace(pattern);

    // Longest first by user-perceived characters (grapheme clusters), as the contents are compared
    // where they were written; contents of one length keep their file order.
    const platform::unicode::Regex cluster(u"\\X");
    std::vector<std::pair<std::size_t, std::size_t>> lengths;  // (characters, file position)
    for (std::size_t i = 0; i < added_.size(); ++i)
        lengths.emplace_back(cluster.matches(platform::unicode::toUTF16(added_[i].first)).size(), i);
    std::stable_sort(lengths.begin(), lengths.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<std::string, std::int32_t>> sorted;
    sorted.reserve(added_.size());
    // The positions refer to the old order of added_, so the strings are moved into a separate
    // vector before it is replaced.
    for (const auto& [characters, position] : lengths) sorted.push_back(std::move(added_[position]));
    added_ = std::move(sorted);
    // decode uses this set to tell tokens stored as plain text from those spelled in byte-level
    // characters.
    for (const auto& [content, id] : added_) addedIds_.insert(id);
    if (const auto ignore = model->find("ignore_merges"); ignore != model->end() && ignore->is_boolean())
        ignoreMerges_ = ignore->get<bool>();
}

std::vector<std::int32_t> LFM3AudioTokenizer::encode(std::string_view text) {
    std::vector<std::int32_t> ids;
    // Where each added token next occurs at or after the cursor: a position found from an earlier
    // cursor stays right while the cursor has not passed it, so each token's search moves forward only.
    std::vector<std::size_t> nextAt(added_.size());
    // An empty content would match at the cursor without advancing it and loop forever, so it is
    // marked as not occurring.
    for (std::size_t t = 0; t < added_.size(); ++t)
        nextAt[t] = added_[t].first.empty() ? std::string_view::npos : text.find(added_[t].first);
    std::size_t cursor = 0;
    while (cursor < text.size()) {
        std::size_t best = std::string_view::npos;
        std::size_t bestToken = 0;
        for (std::size_t t = 0; t < added_.size(); ++t) {
            if (nextAt[t] != std::string_view::npos && nextAt[t] < cursor)
                nextAt[t] = text.find(added_[t].first, cursor);
            // The strict comparison lets the earlier entry win a tie, and entries run longest
            // first: with "<a>" and "<a><b>" both found at one place, the longer is taken. npos is
            // the largest value, so a token that does not occur cannot win.
            if (nextAt[t] < best) {
                best = nextAt[t];
                bestToken = t;
            }
        }
        if (best == std::string_view::npos) {
            encodeOrdinary(text.substr(cursor), ids);
            break;
        }
        // The text before the token is encoded first, to keep the ids in reading order.
        if (best > cursor) encodeOrdinary(text.substr(cursor, best - cursor), ids);
        ids.push_back(added_[bestToken].second);
        cursor = best + added_[bestToken].first.size();
    }
    return ids;
}

void LFM3AudioTokenizer::encodeOrdinary(std::string_view text, std::vector<std::int32_t>& into) {
    const std::u16string wide = platform::unicode::toUTF16(text);
    std::vector<platform::unicode::RegexMatch> pieces;
    try {
        // Matches are located in UTF-16 units, so pieces are cut from `wide` and not from `text`.
        // Characters that fall outside the matches produce no ids.
        pieces = regex_->matches(wide, matchTimeLimit);
    } catch (const platform::unicode::RegexTimeLimitExceeded&) {
        throw LFM3AudioError(
            LFM3AudioError::ProcessingFailed{"the tokenizer's pre-tokenising expression took too long"});
    }
    std::vector<std::int32_t> ids;
    std::string mapped;
    for (const platform::unicode::RegexMatch& match : pieces) {
        const std::string piece =
            platform::unicode::fromUTF16(std::u16string_view(wide).substr(match[0].start, match[0].length));
        if (const auto cached = cache_.find(piece); cached != cache_.end()) {
            into.insert(into.end(), cached->second.begin(), cached->second.end());
            continue;
        }
        mapped.clear();
        // The cast matters where char is signed: byte 0xC3 would otherwise index at -61.
        for (const char byte : piece) mapped += byteLevelCharacters()[static_cast<unsigned char>(byte)];
        ids.clear();
        // With ignoreMerges_ set, a piece that is itself a vocabulary entry takes that id
        // directly; other pieces go through the merges.
        if (const auto whole = vocab_.find(std::string_view(mapped)); ignoreMerges_ && whole != vocab_.end())
            ids.push_back(whole->second);
        else
            bpe(mapped, ids);
        const std::size_t cost = piece.size() + ids.size() * sizeof(std::int32_t);
        // Subtracting keeps the test free of overflow, and cacheBytes_ cannot pass the limit
        // because it grows here by no more than what is left. Nothing is evicted: once the cache
        // is full, new pieces are still encoded, just not stored. A 5-byte piece with two ids
        // costs 13.
        if (cache_.size() < cacheLimit && cost <= cacheByteLimit - cacheBytes_) {
            cacheBytes_ += cost;
            cache_.emplace(piece, ids);
        }
        into.insert(into.end(), ids.begin(), ids.end());
    }
}

void LFM3AudioTokenizer::bpe(std::string_view mapped, std::vector<std::int32_t>& into) {
    mergeBytePairs(mapped, ranks_, BpePass::everyOccurrence, [&](std::string_view symbol) {
        const auto it = vocab_.find(symbol);
        // A symbol missing from the vocabulary becomes id 0 and is not dropped.
        into.push_back(it == vocab_.end() ? 0 : it->second);
    });
}

std::string LFM3AudioTokenizer::decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const {
    std::string bytes;
    for (const std::int32_t id : ids) {
        if (skipSpecial && specialIds_.contains(id)) continue;
        const auto token = idToToken_.find(id);
        // An id without a token adds nothing to the output and raises no error.
        if (token == idToToken_.end()) continue;
        const std::string& text = token->second;
        // Added tokens are stored as ordinary text, so mapping their characters back to bytes
        // would garble them.
        if (addedIds_.contains(id)) {
            bytes += text;
            continue;
        }
        for (std::size_t at = 0; at < text.size();) {
            // Clamped so that a sequence cut short at the end of the token does not carry `at`
            // past it.
            const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
            if (const auto byte = byteOfByteLevelCodePoint(codePointAt(text, at, length)))
                bytes.push_back(static_cast<char>(*byte));
            at += length;
        }
    }
    // Repair waits until the bytes are joined, because one character can be spread over several
    // tokens: C3 from one and A9 from the next form "é", and repairing them separately would lose
    // it.
    return repairedUTF8(bytes);
}

}  // namespace vocalith
