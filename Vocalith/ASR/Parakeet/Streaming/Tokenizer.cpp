/*
 * Loads a vocabulary file into two maps, one by the key as written and one by the integer the key
 * denotes, and turns token ids back into text. The constructor fills both maps while the file is
 * read and checks the document's shape afterwards, so a malformed vocabulary ends in an exception
 * and no object. Decoding then only looks pieces up by id, joins them and trims the ends.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/HubFile.hpp"

#include <charconv>
#include <cstddef>
#include <string_view>

namespace vocalith {
namespace {

constexpr std::string_view wordMarker = "\u2581";

// The whitespace class of the trim: space, tab and the Unicode space separators.
constexpr std::string_view spaceSeparators[] = {
    " ",      "\t",     "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

// Returns the separator's length in bytes, since a separator may take several bytes in UTF-8: 1
// for a tab, 3 for U+3000. Zero means there is none and ends the trimming loop in decode.
std::size_t leadingSpaceLength(std::string_view text) {
    for (std::string_view s : spaceSeparators)
        if (text.starts_with(s)) return s.size();
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    for (std::string_view s : spaceSeparators)
        if (text.ends_with(s)) return s.size();
    return 0;
}

}  // namespace

// "+7" and "07" both give 7 and "-3" gives -3, while an empty key, a lone sign, "1a" and a number
// beyond int64 give none.
std::optional<int64_t> Tokenizer::parseId(const std::string& key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsing the sign with the digits keeps INT64_MIN reachable.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    // from_chars accepts a minus sign but no plus sign, which is why text is rebuilt without the
    // "+". It reports a number out of range as an error instead of wrapping it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    // Only noted during the walk and turned into an exception after the read, so a top level that
    // is not an object is reported first.
    bool allStrings = true;
    // A walk over the whole document in key order decides which of two spellings of one id wins,
    // whatever the file's order.
    IdKeyOrder order(/*laterKeyWins=*/true);
    const HubJsonTable pieces{{}, true, [&](std::string key, nlohmann::json value) {
                                  if (!value.is_string()) {
                                      allStrings = false;
                                      return;
                                  }
                                  std::string& piece = value.get_ref<std::string&>();
                                  if (const auto id = parseId(key);
                                      id && order.replaces(*id, key, idToToken_.contains(*id)))
                                      idToToken_.insert_or_assign(*id, piece);
                                  // Must come after the id step, which still needs key and copies
                                  // piece; both are moved from here.
                                  vocab_.insert_or_assign(std::move(key), std::move(piece));
                              }};
    nlohmann::json rest;
    try {
        rest = readHubJson(vocabPath, HubFileKinds::vocabulary, {&pieces, 1});
    } catch (const HubFileError& error) {
        throw ASRError::processingFailed(std::string("Invalid vocabulary: ") + error.what());
    }
    if (!rest.is_object())
        throw ASRError::processingFailed("Invalid vocabulary format: " + vocabPath.filename().string() +
                                         " is not an object");
    if (!allStrings)
        throw ASRError::processingFailed("Invalid vocabulary format: " + vocabPath.filename().string() +
                                         " maps a key to a value that is not a string");
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids) const {
    std::string text;
    for (int64_t id : ids) {
        const auto it = idToToken_.find(id);
        if (it == idToToken_.end()) continue;
        const std::string& piece = it->second;
        // Walks over bytes. The marker's first byte can't occur inside another UTF-8 character, so
        // the test never matches in the middle of one, and copying the other bytes singly keeps
        // each character whole.
        for (std::size_t at = 0; at < piece.size();) {
            if (std::string_view(piece).substr(at).starts_with(wordMarker)) {
                text.push_back(' ');
                at += wordMarker.size();
            } else {
                text.push_back(piece[at++]);
            }
        }
    }
    // Trimming waits until all pieces are joined, so spaces between words survive: "▁he", "llo",
    // "▁you" becomes " hello you" and then "hello you".
    std::string_view view = text;
    while (const std::size_t n = leadingSpaceLength(view)) view.remove_prefix(n);
    while (const std::size_t n = trailingSpaceLength(view)) view.remove_suffix(n);
    return std::string(view);
}

std::optional<std::string> Tokenizer::piece(int64_t forId) const {
    const auto it = idToToken_.find(forId);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vocalith
