/*
 * Prepares text and tables for byte-level BPE tokenizers. While a tokenizer JSON file is read, a
 * table handler fills the merge ranks, and token ids can then be checked against a row count. For
 * encoding, text is first cut at the added tokens, whose ids go straight to the output, and the
 * runs between them are cut by a pattern into pieces. The order of the added-token list decides
 * which of several matching tokens wins, so it has to be sorted before splitting if the longest is
 * to win. The punctuation normaliser stands apart and works on the raw input.
 */
#include "Vocalith/TTS/Chatterbox/Tokenizer/TokenModelText.hpp"

#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace vocalith {

std::optional<std::int64_t> tokenModelWholeNumber(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // The JSON library keeps non-negative literals as unsigned, so the range is tested before the
    // cast: 2^63 would otherwise come out negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return value.get<std::int64_t>();
}

HubJsonTable mergeRankTable(BpeMergeRanks& ranks) {
    // The counter is on the heap so that copies of the handler count together. `ranks` is held by
    // reference and must outlive the returned table.
    auto position = std::make_shared<std::int64_t>(0);
    return {{"model", "merges"}, false, [&ranks, position](std::string, nlohmann::json value) {
                if (value.is_string()) {
                    ranks.assign(value.get<std::string>(), *position);
                } else if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
                    // Joined with one space, so that ["a", "b"] and "a b" give the same key. The
                    // list "a b", 7, ["c", "d"] gives ranks 0 and 2.
                    ranks.assign(value[0].get<std::string>() + " " + value[1].get<std::string>(), *position);
                }
                ++*position;  // an unusable entry still takes its place
            }};
}

std::optional<std::string> idOutsideRows(const TokenIdMap& vocab, const std::vector<AddedToken>& addedTokens,
                                         std::int64_t rows) {
    const std::string outside = " outside 0..<" + std::to_string(rows);
    // The map has no fixed order, so with several bad ids any of them may be the one named. With
    // 100 rows, 99 passes and 100 is refused.
    for (const auto& [token, id] : vocab)
        if (id < 0 || id >= rows) return "vocab id " + std::to_string(id) + " for '" + token + "'" + outside;
    for (const AddedToken& token : addedTokens)
        if (token.id < 0 || token.id >= rows)
            return "added-token id " + std::to_string(token.id) + " for '" + token.content + "'" + outside;
    return std::nullopt;
}

void sortLongestFirst(std::vector<AddedToken>& tokens) {
    // Each length is counted once here rather than again in every comparison.
    std::vector<std::pair<std::size_t, std::size_t>> lengths;  // (characters, position)
    lengths.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        lengths.emplace_back(platform::unicode::characterCount(tokens[i].content), i);
    // Only the lengths are compared, so it takes a stable sort to keep equal ones in list order.
    std::stable_sort(lengths.begin(), lengths.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<AddedToken> sorted;
    sorted.reserve(tokens.size());
    for (const auto& [characters, position] : lengths) sorted.push_back(std::move(tokens[position]));
    tokens = std::move(sorted);
}

void splitAddedTokens(std::string_view text, const std::vector<AddedToken>& tokens, AddedTokenSites sites,
                      const std::function<void(std::string_view)>& onText,
                      const std::function<void(std::int64_t)>& onAdded) {
    // Tokens by their first byte, in list order, so that a site tries only those that can match. An
    // empty content would match at every character without moving past it: it never matches.
    std::array<std::vector<std::pair<const AddedToken*, std::size_t>>, 256> byFirstByte;  // (token, characters)
    // The table points into `tokens`, so the callbacks must not change that list.
    for (const AddedToken& token : tokens)
        if (!token.content.empty())
            byFirstByte[static_cast<unsigned char>(token.content.front())].emplace_back(
                &token, platform::unicode::characterCount(token.content));
    // Holds the end offset as well as each start: n characters need n + 1 entries.
    const std::vector<std::size_t> bounds = platform::unicode::characterBoundaries(text);
    const std::size_t characters = bounds.size() - 1;
    std::size_t pending = 0;  // where the run of ordinary text began
    for (std::size_t i = 0; i < characters;) {
        const std::size_t at = bounds[i];
        // A "[" with a combining mark is one longer character, and so is no site under
        // bracketOnly.
        const bool site = sites == AddedTokenSites::everyCharacter || (bounds[i + 1] - at == 1 && text[at] == '[');
        const std::pair<const AddedToken*, std::size_t>* match = nullptr;
        if (site) {
            for (const auto& candidate : byFirstByte[static_cast<unsigned char>(text[at])]) {
                const std::string& content = candidate.first->content;
                const std::size_t count = candidate.second;
                // The count test comes first to keep the index within `bounds`. The boundary test
                // refuses a content that ends inside a character: "e" does not match the start of
                // "e" + U+0301.
                if (count <= characters - i && bounds[i + count] - at == content.size() &&
                    text.compare(at, content.size(), content) == 0) {
                    match = &candidate;
                    break;
                }
            }
        }
        if (!match) {
            ++i;
            continue;
        }
        // Text before the token goes out first, to keep the order; adjacent tokens have no empty
        // run between them. For "ab[X]c" and the token "[X]", "ab" goes out, then the id, and
        // `pending` becomes 5, which leaves "c" for the end.
        if (at > pending) onText(text.substr(pending, at - pending));
        onAdded(match->first->id);
        i += match->second;
        pending = bounds[i];
    }
    if (text.size() > pending) onText(text.substr(pending));
}

void forEachPiece(const platform::unicode::Regex& pattern, std::string_view text,
                  const std::function<void(std::string_view)>& onPiece) {
    // Matches are given in UTF-16 units, so they are cut from this copy and not from `text`.
    const std::u16string wide = platform::unicode::toUTF16(text);
    for (const platform::unicode::RegexMatch& match : pattern.matches(wide, tokenModelMatchTimeLimit)) {
        // A pattern that can match nothing yields empty matches, which are no pieces.
        if (match[0].length == 0) continue;
        // The view lasts only for the call; a receiver copies what it keeps.
        onPiece(platform::unicode::fromUTF16(std::u16string_view(wide).substr(match[0].start, match[0].length)));
    }
}

void forEachPieceBetweenAddedTokens(std::string_view text, const std::vector<AddedToken>& tokens, AddedTokenSites sites,
                                    const platform::unicode::Regex& pattern, std::vector<std::int64_t>& ids,
                                    const std::function<void(std::string_view)>& onPiece) {
    splitAddedTokens(
        text, tokens, sites, [&](std::string_view run) { forEachPiece(pattern, run, onPiece); },
        [&](std::int64_t id) { ids.push_back(id); });
}

std::string byteLevelMapped(std::string_view piece) {
    std::string mapped;
    mapped.reserve(piece.size() * 2);
    // Without the cast, a byte from 0x80 up could be a negative index where char is signed.
    for (const char byte : piece) mapped += byteLevelCharacters()[static_cast<unsigned char>(byte)];
    return mapped;
}

std::string normalizedPunctuation(std::string_view input, const PunctuationRules& rules) {
    // This sentence skips the rules below. Input of white space alone does not come here: it ends
    // as "" or ".".
    if (input.empty()) return "You need to add some text for me to talk.";
    std::string text = repairedUTF8(input);
    // The first character as it stands, white space included: a leading blank keeps the first
    // letter as it was.
    const std::vector<std::size_t> firstBounds = platform::unicode::characterBoundaries(text);
    if (firstBounds.size() > 1) {
        const std::string first = text.substr(0, firstBounds[1]);
        const std::string upper = platform::unicode::uppercased(first);
        // Both tests are needed: a title-case letter such as U+01C5 has another upper case but is
        // not lower-case, so it stays.
        if (upper != first && platform::unicode::lowercased(first) == first) text = upper + text.substr(firstBounds[1]);
    }
    std::string collapsed;
    std::string word;
    for (const char32_t c : platform::unicode::scalars(text)) {
        if (platform::unicode::isWhiteSpace(c)) {
            if (!word.empty()) {
                if (!collapsed.empty()) collapsed += ' ';
                collapsed += word;
                word.clear();
            }
        } else {
            platform::unicode::appendUtf8(word, c);
        }
    }
    // The last word has no white space after it to flush it.
    if (!word.empty()) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    }
    text = std::move(collapsed);
    // Each rule sees the result of those before it. Within one rule the scan goes on after the
    // match, so inserted text is not searched again; `from` must not be empty, since its length
    // moves the scan on.
    for (const auto& [from, to] : rules.replacements) {
        std::string replaced;
        std::size_t at = 0;
        for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
            replaced.append(text, at, found - at);
            replaced += to;
        }
        replaced.append(text, at);
        text = std::move(replaced);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) {
        const std::vector<std::size_t> bounds = platform::unicode::characterBoundaries(text);
        // The second-last bound is where the last character starts, so a whole character is
        // compared with the end characters.
        const std::string_view last = std::string_view(text).substr(bounds[bounds.size() - 2]);
        if (std::find(rules.endCharacters.begin(), rules.endCharacters.end(), last) == rules.endCharacters.end())
            text += '.';
    }
    if (text.empty() && rules.emptyBecomesFullStop) text = ".";
    return text;
}

}  // namespace vocalith
