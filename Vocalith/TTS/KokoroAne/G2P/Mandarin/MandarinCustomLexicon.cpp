/*
 * Turns lines of a word followed by its tokens into a checked lexicon. Parsing splits the text and
 * collects token texts by word, conversion then makes each token a pinyin syllable or a bopomofo
 * string, and the constructor measures the longest word. Loading from a file puts a UTF-8 check
 * before the same path. The first fault found throws, so a caller gets a complete lexicon or none.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinTableFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <set>

namespace vocalith {
namespace {

constexpr const char* kLexiconPrefix = "MandarinCustomLexicon: ";

// Since this never returns, callers go on without an else, as lexiconToken does when it
// dereferences `syllable` after its check.
[[noreturn]] void lexiconFailure(const std::string& message) {
    throw KokoroAneError::inputProcessingFailed(kLexiconPrefix + message);
}

// The symbol inventory of the Mandarin voice: what a bopomofo token may contain.
const std::set<std::string>& allowedBopomofoCharSet() {
    // Built once, on first use, by splitting the map values into characters, the same units in
    // which lexiconToken looks up a token.
    static const std::set<std::string> set = [] {
        std::set<std::string> out;
        for (const auto* map : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()})
            for (const auto& [key, value] : *map)
                for (auto& c : platform::unicode::characters(value)) out.insert(std::move(c));
        for (char digit : std::string_view("12345")) out.insert(std::string(1, digit));
        out.insert(MandarinBopomofoMap::allowedPunctuation().begin(), MandarinBopomofoMap::allowedPunctuation().end());
        return out;
    }();
    return set;
}

// Newlines are not blank here, so trimmedBlanks leaves one at an edge in place, while
// whiteSpaceFields still splits at it.
bool isBlank(char32_t c) { return platform::unicode::isWhiteSpace(c) && !platform::unicode::isNewline(c); }

std::u32string trimmedBlanks(std::u32string_view line) {
    std::size_t first = 0, last = line.size();
    while (first < last && isBlank(line[first])) ++first;
    while (last > first && isBlank(line[last - 1])) --last;
    return std::u32string(line.substr(first, last - first));
}

std::vector<std::string> whiteSpaceFields(std::u32string_view line) {
    std::vector<std::string> fields;
    std::u32string current;
    for (char32_t c : line) {
        if (platform::unicode::isWhiteSpace(c)) {
            // Flushing only a non-empty field makes a run of spaces count as one separator: "你好
            // ni3 hao3" gives three fields.
            if (!current.empty()) fields.push_back(platform::unicode::utf8(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // The last field has no white space after it to flush it.
    if (!current.empty()) fields.push_back(platform::unicode::utf8(current));
    return fields;
}

// A leading '@' marks literal bopomofo, checked character by character and stored without the '@';
// anything else must parse as pinyin with a tone digit.
MandarinCustomLexicon::Token lexiconToken(const std::string& word, const std::string& token) {
    if (token.empty()) lexiconFailure("'" + word + "' has an empty token");
    if (token.front() == '@') {
        const std::string rest = token.substr(1);
        if (rest.empty()) lexiconFailure("'" + word + "' has a bare '@' token");
        for (const auto& c : platform::unicode::characters(rest))
            if (!allowedBopomofoCharSet().contains(c))
                lexiconFailure("'" + word + "' bopomofo token contains char '" + c +
                               "' that is not in the v1.1-zh vocab");
        return MandarinCustomLexicon::Bopomofo{rest};
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable)
        lexiconFailure("'" + word + "' has invalid pinyin token '" + token +
                       "' (expected base+tone-digit, e.g. 'zi4')");
    // The encoding is only a trial and its result is dropped: the parsed syllable is what gets
    // stored, once it is known to have a bopomofo form.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        lexiconFailure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    return *syllable;
}

}  // namespace

// The loop reads the member, as the parameter has been moved from. Length counts characters, not
// bytes: "你好" is 2, though it takes six bytes. The maximum is worked out only here, so changed
// entries need a new lexicon, as merged() makes.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries_) : entries(std::move(entries_)) {
    for (const auto& [word, tokens] : entries)
        maxKeyCharCount = std::max(maxKeyCharCount, static_cast<int>(platform::unicode::characterCount(word)));
}

MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(const TokenTexts& texts) {
    Entries converted;
    for (const auto& [word, tokens] : texts) {
        // parse() passes on neither an empty word nor an empty token list; these two checks serve
        // token texts that come from elsewhere.
        if (word.empty()) lexiconFailure("empty word");
        if (tokens.empty()) lexiconFailure("'" + word + "' has no tokens");
        auto& list = converted[word];
        for (const auto& token : tokens) list.push_back(lexiconToken(word, token));
    }
    return MandarinCustomLexicon(std::move(converted));
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

// On a shared word the other lexicon wins with its whole token list; the lists are not joined.
// Both sources stay as they were.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries all = entries;
    for (const auto& [word, tokens] : other.entries) all[word] = tokens;
    return MandarinCustomLexicon(std::move(all));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    TokenTexts collected;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // With "a b\n", four bytes long, the first pass ends at 3 and the second starts at 4, reads an
    // empty line and moves to 5, which stops the loop. A last line without a newline ends at the
    // text's size.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so messages give the line's place in
        // the file, from 1.
        ++lineNumber;
        // A CRLF file reads like its LF twin.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::u32string trimmed = trimmedBlanks(platform::unicode::scalars(line));
        // Only a '#' that opens the line makes a comment; further along it is read as part of a
        // field.
        if (trimmed.empty() || trimmed.front() == U'#') continue;
        auto fields = whiteSpaceFields(trimmed);
        if (fields.size() < 2)
            lexiconFailure("line " + std::to_string(lineNumber) + " has no tokens: '" +
                           platform::unicode::utf8(trimmed) + "'");
        const std::string word = fields.front();
        // Within one text a repeated word is an error, unlike in merged(), where the later entry
        // replaces the earlier.
        if (collected.contains(word))
            lexiconFailure("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
        collected[word].assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    }
    // Tokens are converted only after every line has been split, so a malformed line is reported
    // ahead of a bad token above it, and token errors name the word, not the line.
    return fromTokenTexts(collected);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string bytes = readMandarinTableFile(file, HubFileKinds::customLexicon, kLexiconPrefix);
    // The whole file is checked before any line is decoded into scalars.
    if (!isValidUTF8(bytes)) lexiconFailure("file is not valid UTF-8 at " + file.string());
    return parse(bytes);
}

}  // namespace vocalith
