/*
 * Writes spoken e-mail addresses, web addresses and host names in their usual form. read picks the
 * form in a fixed order (e-mail, scheme, "www", bare host) and has readHost and readUser join the
 * words. Its result also says whether the text is nothing but an address: parse ignores that flag
 * and returns the text as read, while parse_span returns a result only when the flag is set.
 * Matching uses a lower-case copy, but words are taken from the input so that their casing is
 * kept.
 */
#include "sidecar/native/text_processing/src/itn/en/electronic.hpp"

#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace textnorm::itn::en::electronic {
namespace {

using Words = std::vector<std::string_view>;

// Ordinary words that show a sentence has begun or gone on. They end a host in readHost and keep a
// user part from counting as one name.
constexpr std::array<std::string_view, 43> kStopWords{
    "or",   "an",   "is",   "in",   "on",   "at",   "to",   "of",   "by",    "as",    "it",    "be",    "do",
    "and",  "the",  "for",  "but",  "not",  "are",  "was",  "has",  "had",   "did",   "may",   "can",   "with",
    "from", "this", "that", "were", "been", "have", "does", "will", "would", "could", "might", "shall", "should"};

// Each scheme is listed both spelled letter by letter and said as one word. The trailing space
// makes the remaining text start at the host.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSchemes{{
    {"h t t p s colon slash slash ", "https://"},
    {"h t t p colon slash slash ", "http://"},
    {"https colon slash slash ", "https://"},
    {"http colon slash slash ", "http://"},
}};

constexpr std::array<std::string_view, 3> kWww{"w w w dot ", "w w w. ", "w w w . "};

bool isStopWord(std::string_view lowerWord) {
    if (lowerWord.size() < 2) return false;
    for (const auto stop : kStopWords)
        if (lowerWord == stop) return true;
    return false;
}

// "oh" counts as zero but "o" does not, because in a host a lone "o" stays a letter. readUser
// handles "o" itself and reads it as 0.
std::optional<char> digitOf(std::string_view lowerWord) {
    constexpr std::array<std::string_view, 10> kDigits{"zero", "one", "two",   "three", "four",
                                                       "five", "six", "seven", "eight", "nine"};
    for (std::size_t i = 0; i < kDigits.size(); ++i)
        if (lowerWord == kDigits[i]) return static_cast<char>('0' + i);
    if (lowerWord == "oh") return '0';
    return std::nullopt;
}

bool isAsciiLetters(std::string_view word) {
    for (const char c : word)
        if (!is_ascii_letter(c)) return false;
    return !word.empty();
}

bool isSymbolWord(std::string_view lowerWord) {
    return lowerWord == "dot" || lowerWord == "dash" || lowerWord == "hyphen" || lowerWord == "slash" ||
           lowerWord == "colon";
}

struct Host {
    std::string text;
    bool tookEveryWord = true;    // no stop word or foreign word ended it
    bool labelsAreSingle = true;  // no label of two or more multi-letter words
};

// Joins words into a host without spaces until a word that cannot belong to it. The remaining
// words are then appended after a space, so "example dot com and more" gives "example.com and
// more" with tookEveryWord false.
Host readHost(std::string_view text) {
    const Words words = split_white_space(text);
    Host host;
    // Counts multi-letter words since the last separator. "my site dot com" still gives
    // "mysite.com", but two words in one label clear labelsAreSingle.
    int longWordsInLabel = 0;
    auto stopAt = [&](std::size_t i) {
        if (!host.text.empty()) host.text.push_back(' ');
        host.text.append(text::join(words, i));
        host.tookEveryWord = false;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string lower = to_lower(word);
        if (isStopWord(lower)) {
            stopAt(i);
            return host;
        }
        if (isSymbolWord(lower)) {
            // Both "dash" and "hyphen" reach the final '-'. Each separator starts a new label, so
            // the word count begins again.
            host.text.push_back(lower == "dot" ? '.' : lower == "slash" ? '/' : lower == "colon" ? ':' : '-');
            longWordsInLabel = 0;
            continue;
        }
        const auto digit = digitOf(lower);
        const bool oneByteSymbol = word.size() == 1 && (is_ascii_letter(word[0]) || is_ascii_digit(word[0]));
        if (oneByteSymbol || digit) {
            // A single letter joins the longer word after it and the pair counts as one word: "x
            // ray dot com" gives "xray.com" with labelsAreSingle still true. The letter is written
            // in lower case, while the word keeps its casing.
            if (oneByteSymbol && is_ascii_letter(word[0]) && i + 1 < words.size()) {
                const std::string_view next = words[i + 1];
                // Symbol words are left out so that in "a dot com" the "dot" is still read as a
                // separator on the next round.
                if (next.size() >= 2 && isAsciiLetters(next) && !isSymbolWord(to_lower(next))) {
                    host.text.push_back(lower[0]);
                    host.text.append(next);
                    if (++longWordsInLabel > 1) host.labelsAreSingle = false;
                    ++i;
                    continue;
                }
            }
            // Digit words become their digit, while single letters and digits are copied as they
            // stand. Neither adds to the word count, so a spelled label of any length still counts
            // as single.
            if (digit && !oneByteSymbol)
                host.text.push_back(*digit);
            else
                host.text.append(word);
            continue;
        }
        if (word.size() > 1 && isAsciiLetters(word)) {
            host.text.append(word);
            if (++longWordsInLabel > 1) host.labelsAreSingle = false;
            continue;
        }
        // A word of several bytes that is not all ASCII letters, such as "42", ends the host.
        stopAt(i);
        return host;
    }
    return host;
}

// Joins the words before "at" into the user part, normally without spaces: "john dot smith" gives
// "john.smith" and "john smith" gives "johnsmith".
std::string readUser(std::string_view text) {
    const Words words = split_white_space(text);
    std::string out;
    bool spacePending = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string lower = to_lower(word);
        if (lower == "dot") {
            // With nothing before it, "dot" is kept as a word followed by a space, so the user
            // part does not start with a period.
            if (i == 0) {
                out.append(word).push_back(' ');
            } else {
                out.push_back('.');
            }
            spacePending = false;
        } else if (lower == "dash" || lower == "hyphen" || lower == "underscore") {
            out.push_back(lower == "underscore" ? '_' : '-');
            spacePending = false;
        } else if (const auto digit = lower == "o" ? std::optional<char>('0') : digitOf(lower)) {
            if (spacePending) out.push_back(' ');
            out.push_back(*digit);
            spacePending = false;
        } else {
            if (spacePending) out.push_back(' ');
            out.append(word);
            // Only a word that already contains a period asks for a space before the next word:
            // "j.smith jones" keeps its space. A separator word cancels the request.
            spacePending = word.size() > 1 && word.find('.') != std::string_view::npos;
        }
    }
    return out;
}

// Each piece between spoken separators is one word or a run of spelled characters, and no stop
// word is among them ("john dot smith", "j o h n"; not "i am" or "this is john").
bool userIsOneName(std::string_view text) {
    const Words words = split_white_space(text);
    if (words.empty()) return false;
    std::size_t wordsInLabel = 0;
    bool spelledLabel = true;
    for (const auto word : words) {
        const std::string lower = to_lower(word);
        if (isStopWord(lower)) return false;
        if (lower == "dot" || lower == "dash" || lower == "hyphen" || lower == "underscore") {
            wordsInLabel = 0;
            spelledLabel = true;
            continue;
        }
        ++wordsInLabel;
        // A label stays spelled while its words are single characters or digit words. "j o h n"
        // passes; "john smith" fails at the second word, because "john" has already cleared the
        // flag.
        spelledLabel = spelledLabel && (word.size() == 1 || digitOf(lower));
        if (wordsInLabel > 1 && !spelledLabel) return false;
    }
    return true;
}

// A last label of digits (an address of numbers) or a common top-level domain.
bool endsAsHost(std::string_view host) {
    // Without a period rfind returns npos, and adding 1 wraps to 0, so the whole host is taken as
    // the last label. After a trailing period the label is empty and is refused.
    const std::string_view last = host.substr(host.rfind('.') + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    static constexpr std::string_view kTopLevel[] = {
        "com", "org", "net", "edu", "gov", "mil", "int", "io", "ai", "co", "app", "dev", "info", "biz", "me",
        "tv",  "uk",  "us",  "ca",  "de",  "fr",  "es",  "it", "nl", "eu", "au",  "jp",  "cn",   "in",  "ru",
        "br",  "ch",  "se",  "no",  "dk",  "fi",  "pl",  "be", "at", "nz", "ie",  "xyz", "ly",   "gg",
    };
    const std::string lower = to_lower(last);
    return std::find(std::begin(kTopLevel), std::end(kTopLevel), lower) != std::end(kTopLevel);
}

// The written address, and whether the whole input forms one address with no sentence words around
// it.
struct Reading {
    std::string text;
    bool fitsSpan;
};

std::optional<Reading> read(std::string_view input) {
    const std::string_view t = trim(input);
    // Every form holds a spoken dot or begins with a scheme or "www".
    if (quick_refusal::enabled() && !text::containsAsciiCi(t, " dot ")) {
        const std::string first = to_lower(text::firstWord(t));
        if (first != "h" && first != "http" && first != "https" && first != "w") return std::nullopt;
    }
    const std::string lowText = to_lower(t);
    const std::string_view low = lowText;

    // E-mail is tried first, since its host part would also satisfy the bare host test below. The
    // " dot " must come after " at ", so "meet at noon" is not taken for an address.
    if (const std::size_t at = low.find(" at ");
        at != std::string_view::npos && low.substr(at + 4).find(" dot ") != std::string_view::npos) {
        // The position found in the lower-case copy is mapped back to the input, where byte
        // offsets may differ. from then marks the space before "at", and from + 4 is the start of
        // the host.
        const auto separator = text::originalOf(t, at, at + 4);
        const std::size_t from = separator ? static_cast<std::size_t>(separator->data() - t.data()) : at;
        const std::string_view userText = t.substr(0, from);
        const Host host = readHost(t.substr(from + 4));
        return Reading{readUser(userText) + "@" + host.text,
                       userIsOneName(userText) && host.tookEveryWord && host.labelsAreSingle};
    }
    // Returns the input after a prefix whose length was measured in the lower-case text.
    auto restAfter = [&](std::size_t lowerLength) {
        const auto prefix = text::originalOf(t, 0, lowerLength);
        return t.substr(prefix ? prefix->size() : lowerLength);
    };
    for (const auto& [spoken, written] : kSchemes) {
        if (!low.starts_with(spoken)) continue;
        const Host host = readHost(restAfter(spoken.size()));
        return Reading{std::string(written) + host.text, host.tookEveryWord && host.labelsAreSingle};
    }
    for (const auto spoken : kWww) {
        if (!low.starts_with(spoken)) continue;
        const Host host = readHost(restAfter(spoken.size()));
        return Reading{"www." + host.text, host.tookEveryWord && host.labelsAreSingle};
    }
    if (low.find(" dot ") != std::string_view::npos) {
        Host host = readHost(t);
        // There is no period if the host ended before the spoken dot was reached: in "the polka
        // dot dress" the stop word "the" ends it at once, so nothing is returned.
        if (host.text.find('.') == std::string::npos) return std::nullopt;
        // Inside a sentence a bare host must end as hosts end: "a polka dot dress" is no address.
        const bool ending = endsAsHost(host.text);
        return Reading{std::move(host.text), host.tookEveryWord && host.labelsAreSingle && ending};
    }
    return std::nullopt;
}

}  // namespace

// Gives the joined text whatever the flags say, including words left over after the host ended.
std::string parse_domain_part_with_case(std::string_view text) { return readHost(text).text; }

std::optional<std::string> parse(std::string_view text) {
    if (auto reading = read(text)) return std::move(reading->text);
    return std::nullopt;
}

// For a piece of a longer sentence: "this is john at example dot com" is refused because "this" is
// a stop word, though parse would still return a text for it.
std::optional<std::string> parse_span(std::string_view text) {
    auto reading = read(text);
    if (!reading || !reading->fitsSpan) return std::nullopt;
    return std::move(reading->text);
}

}  // namespace textnorm::itn::en::electronic
