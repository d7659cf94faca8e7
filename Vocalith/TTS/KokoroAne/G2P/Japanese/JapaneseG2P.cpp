/*
 * Turns Japanese text into phonemes. JapaneseG2P::phonemize checks the size, trims the text and
 * refuses a blank one, then calls the conversion in JapaneseCutlet. That normalizes the text, has
 * the tokenizer split it into words, writes each reading in hiragana, joins adjacent words by the
 * compound list and maps the result to phonemes. Spacing starts as a flag on each token, which the
 * next token may still change, and is tidied on the finished string. The constructor builds the
 * tokenizer and the compound list, and conversions only read them; the counters in Work belong to
 * the caller.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <optional>

namespace vocalith {
namespace JapaneseCutlet {
namespace {

namespace uni = platform::unicode;

// `space` asks for a blank after the token. It is not settled until the next token is added, since
// a bracket or punctuation mark decides the blank before itself.
struct CutletToken {
    std::string surface;
    bool space = false;
};

// Goes by the Unicode numeric type, so a full-width digit counts too; normalize needs that, as it
// asks before NFKC has folded such digits.
bool isSingleDecimal(const std::string& character) {
    const auto s = uni::scalars(character);
    return s.size() == 1 && uni::numericType(s[0]) == uni::NumericType::decimal;
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// An unlisted key gives the empty string, just like a key listed with no sound, so code that must
// tell them apart asks the table itself.
std::string lookup(const std::string& key) {
    const auto found = kanaTable().find(key);
    return found == kanaTable().end() ? std::string() : found->second;
}

std::string firstCharacter(const std::string& text) {
    const auto s = uni::scalars(text);
    return s.empty() ? std::string() : uni::utf8(s.substr(0, 1));
}

// Cuts one scalar, which takes the vowel off a kana's sound: "kʲi" becomes "kʲ".
std::string dropLastCharacter(const std::string& text) {
    auto s = uni::scalars(text);
    if (!s.empty()) s.pop_back();
    return uni::utf8(s);
}

// Called once for each kana of a word, with null past either end. A listed pair sounds at its
// second kana: for きゃ the call for き returns nothing, because the pair is in the table, and the
// call for ゃ returns "kʲa". The plain lookup must stay last, or the parts of a pair would sound as
// well.
std::string singleMapping(const std::string* previous, const std::string& current, const std::string* next) {
    // ゝ and ヽ repeat the character before them and ゞ repeats it voiced, so かゞ ends in "ɡa". A mark
    // with nothing before it is silent, as are 〃 and 々.
    if (odoriji().contains(current)) {
        if (current == "ゝ" || current == "ヽ") return previous ? lookup(*previous) : std::string();
        if (current == "ゞ") {
            const auto partner = previous ? voicedPartner(*previous) : std::string();
            return partner.empty() ? std::string() : lookup(partner);
        }
        return {};
    }
    if (previous && kanaTable().contains(*previous + current)) return lookup(*previous + current);
    if (next) {
        if (kanaTable().contains(current + *next)) return {};
        // A small kana that forms no listed pair replaces the vowel of the kana before it: ゔゃ
        // gives "v" + "ja".
        if (sutegana().contains(*next))
            return current == "っ" ? std::string() : dropLastCharacter(lookup(current)) + lookup(*next);
    }
    // The kana before has already taken in this sound; at the start of a word a small kana is
    // silent.
    if (sutegana().contains(current)) return {};
    if (current == "ー") return "ː";
    if (current == "っ") return "ʔ";
    // ん takes its place of articulation from the next kana's first sound: before ぽ ("po") it is
    // "m", before か ("ka") "ŋ". The next kana is looked up alone, so き decides for きゃ. At the end
    // of a word, or before a kana without a sound, it stays "ɴ".
    if (current == "ん") {
        const std::string value = next ? lookup(*next) : std::string();
        if (value.empty()) return "ɴ";
        const auto first = firstCharacter(value);
        if (first == "m" || first == "p" || first == "b") return "m";
        if (first == "k" || first == "ɡ") return "ŋ";
        if (first == "ɲ" || first == "ʨ" || first == "ʥ") return "ɲ";
        if (first == "n" || first == "t" || first == "d" || first == "ɾ" || first == "z") return "n";
        return "ɴ";
    }
    return lookup(current);
}

// ASCII passes through unchanged and symbols are mapped one by one from the surface, an unlisted
// one being copied. Only the hiragana category uses the reading. A word of another category, such
// as an unknown one in kanji, yields nothing and drops out of the result.
std::string romajiWord(const Word& word) {
    if (isAscii(word.surface)) return word.surface;
    std::string out;
    if (word.charType == symbolCategory) {
        for (const auto& c : uni::characters(word.surface)) {
            const auto found = kanaTable().find(c);
            out += found == kanaTable().end() ? c : found->second;
        }
        return out;
    }
    if (word.charType == hiraganaCategory) {
        const auto chars = uni::characters(word.hira);
        for (std::size_t i = 0; i < chars.size(); ++i)
            out += singleMapping(i > 0 ? &chars[i - 1] : nullptr, chars[i],
                                 i + 1 < chars.size() ? &chars[i + 1] : nullptr);
    }
    return out;
}

// The listed compounds that begin with a prefix, narrowed byte by byte within the sorted list: a
// byte costs two binary searches over what is left, never a rehash of the whole prefix, and the walk
// ends once no listed compound begins so.
class CompoundPrefix {
public:
    // Holds a reference, so the list must outlive the walk. It must also be in std::string order,
    // which compares bytes as unsigned, as the searches in extend do.
    explicit CompoundPrefix(const std::vector<std::string>& sorted) : words_(sorted), end_(sorted.size()) {}
    // False once no listed compound begins with the prefix.
    bool extend(std::string_view bytes, Work& work) {
        for (const char c : bytes) {
            ++work.groupBytes;
            const auto byte = static_cast<unsigned char>(c);
            // A word that ends at this depth counts as -1, below every byte, which matches its
            // place ahead of its longer neighbours in the sorted list.
            const auto at = [this](const std::string& word) {
                return word.size() > depth_ ? int(static_cast<unsigned char>(word[depth_])) : -1;
            };
            const auto first = words_.begin() + std::ptrdiff_t(begin_), last = words_.begin() + std::ptrdiff_t(end_);
            const auto low = std::partition_point(first, last, [&](const std::string& w) { return at(w) < byte; });
            const auto high = std::partition_point(low, last, [&](const std::string& w) { return at(w) == byte; });
            // The range now holds the words that share the first depth_ + 1 bytes. With "ab",
            // "abc" and "b" listed, "a" narrows 0..3 to 0..2, "b" keeps 0..2, where "ab" is
            // listed, and "c" leaves 1..2.
            begin_ = std::size_t(low - words_.begin());
            end_ = std::size_t(high - words_.begin());
            ++depth_;
            if (begin_ == end_) return false;
        }
        return true;
    }
    // The prefix itself is listed: it sorts first among the compounds that begin with it.
    bool listed() const { return begin_ < end_ && words_[begin_].size() == depth_; }

private:
    const std::vector<std::string>& words_;
    std::size_t begin_ = 0, end_ = 0, depth_ = 0;
};

// Works in two passes: first words are joined into the longest listed compounds, then each group
// becomes a token whose blanks depend on its neighbours.
std::vector<CutletToken> romajiTokens(const std::vector<Word>& words, const CompoundWords& compounds,
                                      const std::stop_token& stop, Work& work) {
    std::vector<Word> groups;
    for (std::size_t i = 0; i < words.size();) {
        // Each start's walk ends within CompoundWords::longestKept bytes, so a check at every start
        // follows a bounded amount of work however many words a group jumps.
        ++work.groupStarts;
        // Relaxed order is enough for another thread to watch the count; it publishes no other
        // data.
        work.groupStartsSoFar.store(work.groupStarts, std::memory_order_relaxed);
        ++work.groupStopChecks;
        platform::checkCancellation(stop);
        // The longest listed prefix of the run of words of word i's category.
        std::size_t groupEnd = i + 1;
        CompoundPrefix prefix(compounds.words);
        // The walk goes on past an unlisted join, because a longer one may be listed: if A+B is
        // not but A+B+C is, all three are taken. It stops at a change of category or when no
        // compound can match.
        for (std::size_t end = i; end < words.size() && words[end].charType == words[i].charType; ++end) {
            if (!prefix.extend(words[end].surface, work)) break;
            if (prefix.listed()) groupEnd = end + 1;
        }
        // Readings are joined along with surfaces, so pairs and ん see across the former word
        // border. If no compound matched, the group is word i alone.
        Word group{"", "", words[i].charType};
        for (std::size_t k = i; k < groupEnd; ++k) {
            group.surface += words[k].surface;
            group.hira += words[k].hira;
        }
        groups.push_back(std::move(group));
        i = groupEnd;
    }
    std::vector<CutletToken> tokens;
    for (const auto& word : groups) {
        const auto t = romajiWord(word);
        const auto& s = word.surface;
        // An opening bracket wants a blank before it and none after. Surface and sound are both
        // compared, since 「 sounds as a quote mark while （ sounds as "(".
        if (s == "「" || s == "『" || s == "«" || t == "(" || t == "[") {
            if (!tokens.empty()) tokens.back().space = true;
            tokens.push_back({t, false});
        } else if (s == "」" || s == "』" || s == "»" || t == "]" || t == ")" || t == "." || t == "," || t == "?" ||
                   t == "!" || t == ":") {
            // Closing marks take back the blank the previous token asked for, so they attach to
            // that word.
            if (!tokens.empty()) tokens.back().space = false;
            tokens.push_back({t, true});
        } else if (t == " ") {
            tokens.push_back({t, false});
        } else {
            tokens.push_back({t, true});
        }
    }
    // A raw っ can only come from a symbol word, which copies unlisted characters; the kana path
    // has already made it "ʔ" or nothing.
    for (auto& token : tokens) {
        std::string kept;
        for (const auto& c : uni::characters(token.surface))
            if (c != "っ") kept += c;
        token.surface = std::move(kept);
    }
    return tokens;
}

bool isGlottalStopMark(const std::string& c) {
    static const std::unordered_set<std::string> marks{"!", "\"", ",", ".", ":", ";", "?", "»", "—", "…", "”"};
    return marks.contains(c);
}

// Decides each blank from its neighbours in the input, so "ka ʔ ta" becomes "kaʔta". A blank
// before "ʔ" survives only at the start or after one of the marks above; one after "ʔ" survives
// only before an opening or straight quote.
std::string removingSpacesAroundGlottalStop(const std::string& text) {
    const auto chars = uni::characters(text);
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] != " ") {
            out += chars[i];
            continue;
        }
        const std::string* previous = i > 0 ? &chars[i - 1] : nullptr;
        const std::string* next = i + 1 < chars.size() ? &chars[i + 1] : nullptr;
        bool keep = true;
        if (next && *next == "ʔ")
            keep = !previous || isGlottalStopMark(*previous);
        else if (previous && *previous == "ʔ")
            keep = next && (*next == "\"" || *next == "«" || *next == "“");
        if (keep) out += ' ';
    }
    return out;
}

}  // namespace

std::string normalize(std::string_view text) {
    const auto chars = uni::characters(text);
    std::string first;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto& c = chars[i];
        // This must come before NFKC, which would turn ～ into an ASCII "~". For "3～5" the mark
        // becomes から and the digit is handled on the next turn.
        if ((c == "〜" || c == "～") && i + 1 < chars.size() && isSingleDecimal(chars[i + 1])) {
            first += "から";
            continue;
        }
        const auto extension = katakanaPhoneticExtensions().find(c);
        first += extension == katakanaPhoneticExtensions().end() ? c : extension->second;
    }
    std::string out, digits;
    // Digits are gathered until something else arrives, so that "12" is read as one number. The
    // blank keeps the reading apart from the text before it.
    const auto flush = [&] {
        if (digits.empty()) return;
        out += ' ';
        out += JapaneseNumberReader::hiragana(digits);
        digits.clear();
    };
    // NFKC has made full-width digits ASCII by now, so the byte test below finds them too.
    for (const auto& c : uni::characters(uni::nfkc(first))) {
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') {
            digits += c;
            continue;
        }
        flush();
        out += c;
    }
    flush();
    return out;
}

std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const CompoundWords& compounds,
                      const std::stop_token& stop, Work* work) {
    if (text.empty()) return {};
    Work unasked;
    // Without a caller's counters a local set is used, so the code below can count
    // unconditionally.
    Work& done = work ? *work : unasked;
    std::vector<Word> words;
    for (const auto& w : tokenizer.tokenize(normalize(text), stop, &done.lattice)) {
        // The pronunciation is preferred over the kana spelling; a word with neither is read from
        // its surface.
        const std::string& reading = !w.pron.empty() ? w.pron : !w.kana.empty() ? w.kana : w.surface;
        // Katakana lies 0x60 above hiragana: カ (U+30AB) becomes か (U+304B). ー is outside the range
        // and reaches singleMapping as it is.
        auto scalars = uni::scalars(reading);
        for (auto& s : scalars)
            if (s >= 0x30A1 && s <= 0x30F6) s -= 0x60;
        // Known words and katakana are read as kana whatever their category; other unknown words
        // keep theirs, which decides how romajiWord treats them.
        const std::int64_t type = (w.charType == katakanaCategory || !w.isUnknown) ? hiraganaCategory : w.charType;
        words.push_back({w.surface, uni::utf8(scalars), type});
    }
    std::string written;
    for (const auto& token : romajiTokens(words, compounds, stop, done)) {
        written += token.surface;
        if (token.space) written += ' ';
    }
    std::string joined;
    std::size_t start = 0;
    // Empty pieces are skipped, so leading, trailing and doubled blanks disappear. After a
    // trailing blank `start` equals the size, which substr still accepts.
    while (start <= written.size()) {
        const auto blank = written.find(' ', start);
        const auto piece = written.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        if (!piece.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    // Done after tokenizing, which looks for "(" and ")", and before the last step, which looks
    // for "«" and "»".
    std::string bracketed;
    for (const char c : joined)
        bracketed += c == '(' ? std::string("«") : c == ')' ? std::string("»") : std::string(1, c);
    return removingSpacesAroundGlottalStop(bracketed);
}

// Half-width forms are collected into runs before NFKC, so that ｶ and a following ﾞ compose to ガ.
// Text outside those runs is not normalized.
std::string foldingHalfWidthForms(std::string_view text) {
    const auto scalars = uni::scalars(text);
    std::u32string out, pending;
    const auto flush = [&] {
        if (pending.empty()) return;
        out += uni::scalars(uni::nfkc(uni::utf8(pending)));
        pending.clear();
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c >= 0xFF61 && c <= 0xFF9F) {
            pending += c;
        } else if (c == 0xFF5E && i + 1 < scalars.size() &&
                   uni::numericType(scalars[i + 1]) == uni::NumericType::decimal) {
            // The pending run goes out first to keep the order. NFKC leaves U+301C alone, whereas
            // it would fold U+FF5E to "~".
            flush();
            out += U'\u301C';
        } else {
            flush();
            out += c;
        }
    }
    flush();
    return uni::utf8(out);
}

}  // namespace JapaneseCutlet

namespace {

// A missing or unreadable file keeps its own error type and code through the bare rethrow;
// unsuitable content or a wrong file kind becomes modelNotLoaded.
std::string readWordList(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readHubFile(file, HubFileKinds::japaneseWordList);
    } catch (const HubFileError& error) {
        throw KokoroAneError::modelNotLoaded(std::string("Japanese G2P asset ja_words.txt: ") + error.what());
    } catch (const std::filesystem::filesystem_error& error) {
        if (error.code() == std::errc::not_supported || error.code() == std::errc::is_a_directory)
            throw KokoroAneError::modelNotLoaded("Japanese G2P asset ja_words.txt is not a regular file");
        throw;
    }
    if (!isValidUTF8(text)) throw KokoroAneError::modelNotLoaded("Japanese G2P asset ja_words.txt is not UTF-8");
    return text;
}

}  // namespace

std::unordered_set<std::string> JapaneseG2P::parseWordList(std::string_view text) {
    namespace uni = platform::unicode;
    std::unordered_set<std::string> words;
    const auto scalars = uni::scalars(text);
    std::size_t start = 0;
    // Adds the line from `start` up to `end`. Blanks inside a line are kept, and the set absorbs
    // duplicates.
    const auto take = [&](std::size_t end) {
        std::size_t a = start, b = end;
        const auto horizontal = [](char32_t c) { return c == U'\t' || uni::isSpaceSeparator(c); };
        while (a < b && horizontal(scalars[a])) ++a;
        while (b > a && horizontal(scalars[b - 1])) --b;
        if (b > a) words.insert(uni::utf8(scalars.substr(a, b - a)));
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (!uni::isNewline(scalars[i])) continue;
        take(i);
        // CR LF is one line end.
        if (scalars[i] == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    // The last line may have no line end.
    take(scalars.size());
    return words;
}

JapaneseCutlet::CompoundWords::CompoundWords(const std::unordered_set<std::string>& list) {
    for (const auto& word : list)
        if (word.size() <= longestKept) words.push_back(word);
    // CompoundPrefix searches this list by halving, so it must stay sorted.
    std::sort(words.begin(), words.end());
}

// The dictionary is loaded before the word list, so its error is the one thrown when both are bad.
JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_{std::make_shared<const JapaneseMecabDictionary>(directory)},
      compounds_(parseWordList(readWordList(directory / "ja_words.txt"))) {}

std::string JapaneseG2P::phonemize(std::string_view text, std::stop_token stop, std::size_t sentBytes,
                                   JapaneseCutlet::Work* work) const {
    // Checked first, so that an oversized text is refused before it is decoded.
    FrontendTextLimit::check(text, sentBytes, KokoroAneError::inputProcessingFailed);
    const auto scalars = platform::unicode::scalars(text);
    std::size_t a = 0, b = scalars.size();
    while (a < b && platform::unicode::isWhiteSpace(scalars[a])) ++a;
    while (b > a && platform::unicode::isWhiteSpace(scalars[b - 1])) --b;
    if (a == b) throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
    const auto result = JapaneseCutlet::phonemize(platform::unicode::utf8(scalars.substr(a, b - a)), tokenizer_,
                                                  compounds_, stop, work);
    // Text that is not blank can still come out empty, for instance when it holds only unknown
    // words of a category that is not read.
    if (result.empty()) {
        // The text may be megabytes long: the refusal quotes its head.
        constexpr std::size_t quoted = 64;
        // The cut falls between scalars, so the quoted head remains valid UTF-8.
        const auto head =
            scalars.size() > quoted ? platform::unicode::utf8(scalars.substr(0, quoted)) + "…" : std::string(text);
        throw KokoroAneError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + head + "'.");
    }
    return result;
}

}  // namespace vocalith
