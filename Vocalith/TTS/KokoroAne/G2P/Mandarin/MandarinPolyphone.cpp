/*
 * Prepares the integer inputs of a classifier and turns its label numbers back into bopomofo. The
 * tokenizer numbers vocabulary lines by position and encodes characters into arrays of one fixed
 * length. The catalogue collects its rows first, sorts the distinct labels and characters to
 * number them, and only then can store each character's candidates as label indices. Both load
 * functions end in the public constructors, so the checks made there hold for file input and for
 * direct construction.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphone.hpp"

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinTableFile.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

namespace vocalith {
namespace {

[[noreturn]] void catalogMalformed(const std::string& message) {
    throw MandarinPolyphoneCatalogError(MandarinPolyphoneCatalogErrorCases::Malformed{message});
}

// Tab is a control character in Unicode, not a space separator, so it needs its own test.
bool isCatalogSpace(char32_t c) { return c == U'\t' || platform::unicode::isSpaceSeparator(c); }

// Works on scalars, not bytes, so that a multi-byte space is removed whole. Text of nothing but
// spaces comes out empty.
std::string trimmedCatalogText(std::string_view text) {
    const auto scalars = platform::unicode::scalars(text);
    std::size_t first = 0, last = scalars.size();
    while (first < last && isCatalogSpace(scalars[first])) ++first;
    while (last > first && isCatalogSpace(scalars[last - 1])) --last;
    return platform::unicode::utf8(std::u32string_view(scalars).substr(first, last - first));
}

}  // namespace

std::string MandarinBertTokenizerErrorCases::describe(const Payload& payload) {
    if (const auto* missing = std::get_if<MissingSpecialToken>(&payload))
        return "BERT vocab is missing required special token '" + missing->token + "'";
    return "BERT vocab at " + std::get<EmptyVocab>(payload).location.string() + " is empty";
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab_)
    : vocab(std::move(vocab_)) {
    // Pairs each required token with the member that receives its id. A missing one throws out of
    // the constructor, so no tokenizer exists with an id left at its default 0, which could pass
    // for a real token.
    const std::array<std::pair<const char*, std::int32_t*>, 4> specials{
        {{"[CLS]", &clsId}, {"[SEP]", &sepId}, {"[PAD]", &padId}, {"[UNK]", &unkId}}};
    for (const auto& [token, id] : specials) {
        const auto found = vocab.find(token);
        if (found == vocab.end())
            throw MandarinBertTokenizerError(MandarinBertTokenizerErrorCases::MissingSpecialToken{token});
        *id = found->second;
    }
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
    // The g2pW BERT's vocab.txt: 21,128 pieces in about 110 KB.
    const std::string text = readMandarinTableFile(vocabFile, HubFileKinds::vocabulary);
    if (text.empty()) throw MandarinBertTokenizerError(MandarinBertTokenizerErrorCases::EmptyVocab{vocabFile});
    std::unordered_map<std::string, std::int32_t> vocab;
    std::size_t start = 0;
    std::int32_t id = 0;
    // For "a\nb\n" the ids are a = 0 and b = 1, then start equals the size and the loop breaks.
    // Without the last line feed, start moves one past the size and the condition ends the loop.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        // The empty piece after a final line feed is no token.
        if (end == text.size() && start == text.size() && start > 0) break;
        std::string_view line = std::string_view(text).substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The id advances for blank and repeated lines too, which keeps later ids equal to their
        // line numbers. A repeated piece keeps its last id.
        vocab[std::string(line)] = id++;
        start = end + 1;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int maxLength) const {
    if (maxLength < 2) throw std::invalid_argument("BERT encoding needs room for [CLS] and [SEP]");
    const std::size_t length = static_cast<std::size_t>(maxLength);
    // Two places are held back for [CLS] and [SEP]; characters past the rest are dropped. With
    // maxLength 5 and four characters, three are kept.
    const std::size_t kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.reserve(length);
    encoded.inputIds.push_back(clsId);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto found = vocab.find(chars[i]);
        encoded.inputIds.push_back(found == vocab.end() ? unkId : found->second);
        // Shifted by one because [CLS] takes position 0. Dropped characters get no entry, so this
        // list can be shorter than chars and must be checked before indexing.
        encoded.tokenPositionForChar.push_back(static_cast<int>(i + 1));
    }
    encoded.inputIds.push_back(sepId);
    // The mask is set before the padding is added, so its ones cover real tokens only. Three
    // characters at maxLength 8 give five ones and three zeros.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId);
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

std::string MandarinPolyphoneCatalogErrorCases::describe(const Payload& payload) {
    return "POLYPHONIC_CHARS.txt parse error: " + std::get<Malformed>(payload).message;
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string line = trimmedCatalogText(text.substr(start, end - start));
        // Steps over one line-ending character. A CR LF pair therefore yields an extra empty line,
        // which the next check skips.
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const std::size_t separator = line.find_first_of("\t ");
        // The line is already trimmed, so a character with no label has lost its trailing space
        // and fails here. A label that gets past this point is never empty.
        if (separator == std::string::npos) catalogMalformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        const std::string character = line.substr(0, separator);
        if (platform::unicode::characterCount(character) != 1)
            catalogMalformed("expected single hanzi in column 1, got '" + character + "'");
        rows.emplace_back(character, trimmedCatalogText(std::string_view(line).substr(separator + 1)));
    }
    // The sets drop duplicates and sort by bytes, which for UTF-8 is scalar order. Row order in
    // the file thus has no effect on the numbering, but adding or removing a label shifts the
    // index of those sorted after it.
    std::set<std::string> labelSet, charSet;
    for (const auto& [character, label] : rows) {
        labelSet.insert(label);
        charSet.insert(character);
    }
    labels.assign(labelSet.begin(), labelSet.end());
    chars.assign(charSet.begin(), charSet.end());
    for (std::size_t i = 0; i < chars.size(); ++i) charIndex[chars[i]] = static_cast<int>(i);
    for (const auto& [character, label] : rows) {
        // Always an exact hit, because labels was built from these same rows.
        const int index = static_cast<int>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
        auto& list = candidatesByChar[character];
        if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
    return MandarinPolyphoneCatalog(readMandarinTableFile(file, HubFileKinds::polyphoneCatalogue));
}

// The pointer refers into the catalogue's own map, so it must not outlive the catalogue. Null
// means the character has no row.
const std::vector<int>* MandarinPolyphoneCatalog::candidates(const std::string& character) const {
    const auto found = candidatesByChar.find(character);
    return found == candidatesByChar.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
    if (label < 0 || static_cast<std::size_t>(label) >= labels.size()) return std::nullopt;
    return labels[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
    const auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    std::string text(label);
    if (text.empty()) return text;
    if (const char last = text.back(); last >= '1' && last <= '5') return text;
    static const std::array<std::pair<std::string_view, char>, 4> marks{
        {{"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}}};
    // The mark is cut by its byte length, as it takes more than one byte in UTF-8: "ㄏㄠˇ" becomes
    // "ㄏㄠ3", and "ㄏㄠ" falls through to "ㄏㄠ1".
    for (const auto& [mark, digit] : marks)
        if (text.ends_with(mark)) return text.substr(0, text.size() - mark.size()) + digit;
    return text + '1';
}

}  // namespace vocalith
