/*
 * Builds the immutable tables behind the converter and reads single words from them. The
 * constructor inflates the lexicon, checks it as UTF-8 and splits it into rows, then fills
 * phrases, homographs, word sets and letter names from the auxiliary JSON; only then are the
 * tables shared as const, so later calls just read them. For a word, lookup tries the spelling as
 * given, the lower-cased form and the accent-free form. A word without a row goes to oovPron,
 * which tries a known stem with an -s ending, then letter names or camel-case parts, calling
 * itself on what remains.
 */
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2pResources.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2pTables.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <optional>
#include <zlib.h>

namespace vocalith {
namespace {

namespace uni = platform::unicode;
using nlohmann::json;

// Inflates in 64 KiB steps, so the output size need not be known beforehand and the cap is tested
// after each step. Bytes after the end of the stream are ignored.
std::string luxInflate(const std::string& packed) {
    z_stream stream{};
    // Negative window bits tell zlib that the data is raw DEFLATE, with no zlib or gzip header and
    // no checksum; 15 is the largest window, 32 KiB.
    if (inflateInit2(&stream, -15) != Z_OK)
        throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: the decompressor could not start");
    std::string out;
    // Errors inside the loop are noted here rather than thrown, so that inflateEnd releases the
    // decompressor's state before the exception leaves.
    std::string failure;
    // zlib's input pointer is not const by default, hence the cast; inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    char buffer[1 << 16];
    while (failure.empty()) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof buffer - stream.avail_out;
        // Tested before the append, so the text held stays within the cap even when a small file
        // expands enormously.
        if (out.size() + produced > LuxTtsG2p::maxInflatedLexiconBytes) {
            failure = "the inflated lexicon exceeds 256 MiB";
            break;
        }
        // The append comes before the status is examined because the call that reports
        // Z_STREAM_END can also deliver the last bytes.
        out.append(buffer, produced);
        if (status == Z_STREAM_END) break;
        if (status == Z_OK) continue;
        // Z_BUF_ERROR means that no progress was possible. The output buffer is fresh on each
        // turn, so with no input left the stream was cut short; an empty file ends here too.
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            failure = "the stream ends early";
        else
            failure = stream.msg != nullptr ? stream.msg : "invalid compressed data";
    }
    // This must follow the loop and not precede it: `stream.msg` is copied into `failure` while
    // the stream is still open.
    inflateEnd(&stream);
    if (!failure.empty()) throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + failure);
    return out;
}

// The bytes of a word and its pronunciations, as the table's cap counts them.
std::size_t luxEntryBytes(const std::string& word, const LuxTtsG2p::Row& row) {
    // Only text is counted, not the cost of the row or the map node; the separate cap on entries
    // covers that. "cat" with "kæt" counts 3 + 4 = 7 bytes, as æ takes two.
    std::size_t bytes = word.size() + row.mid.size();
    for (const auto* column : {&row.final, &row.unstr, &row.vowel, &row.pause, &row.start, &row.rvar})
        if (*column) bytes += (*column)->size();
    return bytes;
}

// One entry per line: word, ordinary pronunciation, then up to six variants, separated by tabs. A
// repeated word replaces the whole earlier row, so variants given only on the earlier line are
// lost.
void luxParseLexicon(std::string_view text, std::unordered_map<std::string, LuxTtsG2p::Row>& entries) {
    // Buckets for 140,000 entries are set aside at once, which spares repeated rehashing while the
    // table grows.
    entries.reserve(140000);
    std::size_t held = 0;  // the bytes of the entries' words and pronunciations
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // For a last line without a newline this steps one past the end, which ends the loop.
        lineStart = lineEnd + 1;
        std::vector<std::string_view> fields;
        // Stops at eight fields, which keeps `column - 2` below within the six variant columns.
        // Anything after an eighth field's tab is dropped.
        for (std::size_t at = 0; fields.size() < 8;) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        // Blank lines and lines without a tab have no pronunciation and are passed over without an
        // error.
        if (fields.size() < 2) continue;
        LuxTtsG2p::Row row;
        row.mid = std::string(fields[1]);
        // In the order of the file's columns: the third field goes to `final`, the eighth to
        // `rvar`. Reordering this list would assign pronunciations to the wrong positions.
        std::optional<std::string>* const columns[] = {&row.final, &row.unstr, &row.vowel,
                                                       &row.pause, &row.start, &row.rvar};
        // An empty field leaves its variant unset, which keeps "no variant" distinct from an empty
        // pronunciation.
        for (std::size_t column = 2; column < fields.size(); ++column)
            if (!fields[column].empty()) *columns[column - 2] = std::string(fields[column]);
        // The entry is made empty first, so that a repeated word can be told from a new one and
        // its old bytes are still there to subtract.
        const auto [entry, added] = entries.try_emplace(std::string(fields[0]));
        if (added && entries.size() > LuxTtsG2p::maxLexiconEntries)
            throw LuxTtsError::tokenizerFailed("the lexicon holds more than " +
                                               std::to_string(LuxTtsG2p::maxLexiconEntries) + " entries");
        // A replaced row gives its bytes back. If "cat" held 7 bytes and a later line has a
        // three-byte pronunciation, the sum goes 7 - 7 + 6 = 6. This has to run before the row is
        // moved into the table.
        held = held - (added ? 0 : luxEntryBytes(entry->first, entry->second)) + luxEntryBytes(entry->first, row);
        if (held > LuxTtsG2p::maxLexiconTableBytes)
            throw LuxTtsError::tokenizerFailed("the lexicon's words and pronunciations exceed " +
                                               std::to_string(LuxTtsG2p::maxLexiconTableBytes >> 20) + " MiB");
        entry->second = std::move(row);
    }
}

LuxTtsError luxMalformedAux() { return LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// True for an object whose members all pass `inner`; an empty object passes.
bool luxObjectOf(const json& value, bool (*inner)(const json&)) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items())
        if (!inner(member)) return false;
    return true;
}

bool luxIsString(const json& value) { return value.is_string(); }
bool luxIsObject(const json& value) { return value.is_object(); }
bool luxIsStringObject(const json& value) { return luxObjectOf(value, luxIsString); }
bool luxIsStringArray(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_string()) return false;
    return true;
}

// A missing member and one that is not a string both count as no value, so a wrongly typed variant
// does not make the file malformed.
std::optional<std::string> luxOptionalString(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// One entry of the phrase table; a later entry of a name replaces the earlier.
void luxAddPhrase(std::string name, const json& value, LuxTtsG2p::Tables& tables) {
    // The order follows PhraseEntry's fields, since they are filled by position. `atEndOnly` keeps
    // its default of false until a flag sets it.
    LuxTtsG2p::PhraseEntry entry{luxOptionalString(value, "mid"),   luxOptionalString(value, "midcap"),
                                 luxOptionalString(value, "final"), luxOptionalString(value, "vowel"),
                                 luxOptionalString(value, "start"), luxOptionalString(value, "startcap"),
                                 luxOptionalString(value, "r")};
    if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array())
        for (const auto& flag : *flags) entry.atEndOnly = entry.atEndOnly || (flag.is_string() && flag == "$atend");
    // Counts the non-empty pieces between spaces, so doubled or outer spaces add nothing. "of the"
    // ends pieces at 2 and 6 and gives 2 words.
    std::int64_t words = 0;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t space = name.find(' ', at);
        if (space == std::string::npos) space = name.size();
        words += space > at;
        at = space + 1;
    }
    // Both uses of `name` come before the move below, which empties it.
    tables.maxPhraseLength = std::max(tables.maxPhraseLength, words);
    tables.phrases.insert_or_assign(std::move(name), std::move(entry));
}

// Fills the tables while the JSON is being read, then checks the overall shape. On an exception
// the tables may be half filled, so the caller must discard them, as the constructor does by
// publishing them only afterwards.
void luxLoadAux(const std::filesystem::path& auxURL, LuxTtsG2p::Tables& tables) {
    // The four tables come entry by entry. An entry of the wrong shape makes the file malformed,
    // said once all of it is read, so that a file that is no JSON says that first.
    bool wellFormed = true;
    // Once one entry fails, this returns false for all later ones without examining them, so
    // nothing more is stored from a file that will be rejected.
    const auto shaped = [&wellFormed](const json& value, bool (*shape)(const json&)) {
        wellFormed = wellFormed && shape(value);
        return wellFormed;
    };
    // Sets are gathered by name first, because some of the final sets are combined from two and
    // the file may give them in any order.
    std::unordered_map<std::string, LuxTtsG2p::WordSet> flagSets;
    const HubJsonTable auxTables[] = {
        {{"phrases"},
         true,
         [&](std::string name, json value) {
             if (shaped(value, luxIsObject)) luxAddPhrase(std::move(name), value, tables);
         }},
        {{"homographs"},
         true,
         [&](std::string word, json tags) {
             // The shape test must come before the loop: `get_ref<std::string&>` throws for a
             // value that is not a string.
             if (!shaped(tags, luxIsStringObject)) return;
             std::unordered_map<std::string, std::string> row;
             for (auto& [tag, pronunciation] : tags.items())
                 row.emplace(tag, std::move(pronunciation.get_ref<std::string&>()));
             tables.homographs.insert_or_assign(std::move(word), std::move(row));
         }},
        {{"flag_sets"},
         true,
         [&](std::string name, json words) {
             if (!shaped(words, luxIsStringArray)) return;
             LuxTtsG2p::WordSet set;
             for (auto& word : words) set.insert(std::move(word.get_ref<std::string&>()));
             flagSets.insert_or_assign(std::move(name), std::move(set));
         }},
        {{"letters"},
         true,
         [&](std::string letter, json name) {
             if (shaped(name, luxIsString))
                 tables.letters.insert_or_assign(std::move(letter), std::move(name.get_ref<std::string&>()));
         }},
    };
    json aux;
    try {
        aux = readHubJson(auxURL, HubFileKinds::g2pAuxiliary, auxTables);
    } catch (const HubFileError& error) {
        // Only HubFileError is turned into the engine's own error; other exceptions, such as a
        // JSON parse error, pass through as they are.
        throw LuxTtsError::tokenizerFailed(error.what());
    }
    // An absent table calls none of the handlers, so `wellFormed` cannot notice it. The loop below
    // therefore demands that all four members exist and are objects.
    if (!aux.is_object() || !wellFormed) throw luxMalformedAux();
    for (const char* member : {"phrases", "homographs", "flag_sets", "letters"})
        if (const auto found = aux.find(member); found == aux.end() || !found->is_object()) throw luxMalformedAux();
    // A set the file does not name comes back empty and is not an error.
    const auto set = [&flagSets](const char* name) {
        const auto found = flagSets.find(name);
        return found == flagSets.end() ? LuxTtsG2p::WordSet() : found->second;
    };
    tables.verbf = set("verbf");
    tables.verbsf = set("verbsf");
    tables.nounf = set("nounf");
    tables.pastf = set("pastf");
    tables.verbextend = set("verbextend");
    tables.pauseWords = set("pause");
    // Words of "brk" join those of "pause" in one set; a word in both is held once.
    tables.pauseWords.merge(set("brk"));
    tables.allcapsWords = set("allcaps");
    // Runs after `allcapsWords` is filled: a word listed under both "allcaps" and "abbrev" ends up
    // outside the set.
    for (const auto& word : set("abbrev")) tables.allcapsWords.erase(word);
}

// The boundaries include both ends of the text, so the last but one is where the last character
// starts. For "kæt" they are 0, 1, 3, 4 and the result starts at 3, "t". Cutting by bytes instead
// would split letters such as ʃ.
std::string_view luxLastCharacter(std::string_view text) {
    const auto bounds = uni::characterBoundaries(text);
    if (bounds.size() < 2) return {};
    return text.substr(bounds[bounds.size() - 2]);
}

// Judged by the first scalar, so a capital followed by a combining accent still counts as a
// capital.
bool luxIsUpper(std::string_view character) {
    const auto s = uni::scalars(character);
    return !s.empty() && uni::isUppercase(s.front());
}
// The apostrophe counts as a small letter so that camelParts keeps it inside a part instead of
// splitting there.
bool luxIsLowerOrApostrophe(std::string_view character) {
    if (character == "'") return true;
    const auto s = uni::scalars(character);
    return !s.empty() && uni::isLowercase(s.front());
}

}  // namespace

namespace LuxTtsPhonemes {

// The symbols before which letterNameWithStress may put a stress mark. A diphthong is several
// scalars, and the mark goes before its first one.
bool isVowel(char32_t s) {
    switch (s) {
        case U'a':
        case U'e':
        case U'i':
        case U'o':
        case U'u':
        case U'\u00E6':
        case U'\u0251':
        case U'\u0250':
        case U'\u0254':
        case U'\u0259':
        case U'\u025B':
        case U'\u025C':
        case U'\u026A':
        case U'\u028A':
        case U'\u028C':
        case U'\u0289':
        case U'\u0252':
        case U'\u025A':
        case U'\u1D7B': return true;
        default: return false;
    }
}

bool isStressMark(char32_t s) { return s == U'\u02C8' || s == U'\u02CC'; }

// Works on bytes: in valid UTF-8 the three bytes of "’" cannot begin in the middle of another
// character. The result is two bytes shorter for each one replaced, so offsets into the original
// do not carry over.
std::string foldedApostrophes(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size();) {
        if (word.substr(i, 3) == "\xE2\x80\x99") {
            out += '\'';
            i += 3;
        } else {
            out += word[i++];
        }
    }
    return out;
}

}  // namespace LuxTtsPhonemes

LuxTtsG2p::LuxTtsG2p() {
    const auto lexicon = LuxTtsG2pResources::url("luxtts_en_us_lexicon.tsv", "zz");
    const auto aux = LuxTtsG2pResources::url("luxtts_en_us_g2p_aux", "json");
    // Both resources are checked before either is dereferenced or read.
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    *this = LuxTtsG2p(*lexicon, *aux);
}

LuxTtsG2p::LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL) {
    // Filled through a non-const pointer that stays local. It reaches `tables_`, which is const,
    // only when both files have loaded, so a failed load leaves no partly built converter.
    auto tables = std::make_shared<Tables>();
    {
        // The inner block frees the packed and the inflated text before the auxiliary file is
        // read, which lowers the peak memory.
        std::string packed;
        try {
            packed = readHubFile(lexiconURL, HubFileKinds::packedLexicon);
        } catch (const HubFileError& error) {
            throw LuxTtsError::tokenizerFailed(error.what());
        }
        const std::string text = luxInflate(packed);
        // Checked once for the whole text. The parser cuts only at tabs and newlines, which are
        // ASCII, so each field is valid UTF-8 as well.
        if (!isValidUTF8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
        luxParseLexicon(text, tables->entries);
    }
    luxLoadAux(auxURL, *tables);
    tables_ = std::move(tables);
}

namespace {

// The letters that do not decompose, small and capital, by their usual spelling.
struct LuxFold {
    // Either case finds the row; which of the two matched decides how `spelled` is capitalised.
    char32_t small, capital;
    std::string_view spelled;
};
// Consulted only after NFKD has failed to give ASCII. "ŀ" needs its row because NFKD turns it into
// "l" and a middle dot. The capital "I" beside "ı" is never matched, as ASCII letters are copied
// before the search.
constexpr LuxFold luxFolds[] = {
    {U'\u00DF', U'\u1E9E', "ss"}, {U'\u00E6', U'\u00C6', "ae"}, {U'\u0153', U'\u0152', "oe"},
    {U'\u00F8', U'\u00D8', "o"},  {U'\u0142', U'\u0141', "l"},  {U'\u0111', U'\u0110', "d"},
    {U'\u00FE', U'\u00DE', "th"}, {U'\u00F0', U'\u00D0', "d"},  {U'\u0131', U'I', "i"},
    {U'\u0127', U'\u0126', "h"},  {U'\u0167', U'\u0166', "t"},  {U'\u014B', U'\u014A', "ng"},
    {U'\u0140', U'\u013F', "l"},
};

bool luxIsAscii(std::u32string_view scalars) {
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0x80; });
}

}  // namespace

// One pass may leave letters that a second would fold: "ǿ" first loses its accent and becomes "ø",
// and only the next pass gives "o". Callers therefore call themselves on the result until nothing
// changes.
std::optional<std::string> LuxTtsG2p::folded(std::string_view word) {
    const std::u32string scalars = uni::scalars(word);
    if (luxIsAscii(scalars)) return std::nullopt;
    // A word of capitals spells a capital's letters as capitals ("ÆON" → "AEON"); ß has no capital in
    // most writing and stays among them ("STRAßE" → "STRASSE").
    bool capitals = false, small = false;
    // "ß" is not counted as a small letter here, or one of them would stop "STRAßE" from being a
    // word of capitals.
    for (const char32_t c : scalars) {
        capitals = capitals || uni::isUppercase(c);
        small = small || (uni::isLowercase(c) && c != U'\u00DF');
    }
    const bool allCapitals = capitals && !small;
    std::string out;
    for (const char32_t c : scalars) {
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        std::u32string bare;
        for (const char32_t d : uni::scalars(uni::nfkd(uni::utf8(std::u32string(1, c)))))
            if (!uni::isMark(d)) bare += d;
        // Also true when nothing is left: a combining accent standing on its own adds nothing, so
        // "e" followed by U+0301 becomes "e" just as "é" does.
        if (luxIsAscii(bare)) {
            out += uni::utf8(bare);
            continue;
        }
        const auto fold = std::find_if(std::begin(luxFolds), std::end(luxFolds),
                                       [c](const LuxFold& f) { return f.small == c || f.capital == c; });
        if (fold != std::end(luxFolds)) {
            std::string spelled(fold->spelled);
            // No word begins with ß, so a capital ẞ among small letters is a small one written large
            // ("straẞe"): only a word of capitals spells it in capitals.
            const bool capital = fold->capital == c && fold->small != U'\u00DF';
            // In "ÆON" both letters are raised, giving "AE". In "Øre" the single-letter spelling
            // is raised to "O". In "Æther" only the first letter is, giving "Ae".
            if (allCapitals || (capital && spelled.size() == 1))
                spelled = uni::uppercased(spelled);
            else if (capital)
                spelled[0] = char(spelled[0] - 'a' + 'A');
            out += spelled;
            continue;
        }
        // Another script's letter keeps its base letter.
        for (const char32_t d : uni::scalars(uni::nfd(uni::utf8(std::u32string(1, c)))))
            if (!uni::isMark(d)) uni::appendUtf8(out, d);
    }
    // Returning none for an unchanged word is what ends the recursion in lookup, spellLetters and
    // oovPron.
    if (out == word) return std::nullopt;
    return out;
}

// The exact spelling wins over the lower-cased one, so a capitalised entry can have its own
// pronunciation. The pointer leads into the shared tables and is valid while a converter sharing
// them exists.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const std::string key = LuxTtsPhonemes::foldedApostrophes(word);
    if (const auto found = tables_->entries.find(key); found != tables_->entries.end()) return &found->second;
    if (const auto found = tables_->entries.find(uni::lowercased(key)); found != tables_->entries.end())
        return &found->second;
    // "café" reads as "cafe", "Straße" as "Strasse".
    if (const auto bare = folded(key)) return lookup(*bare);
    return nullptr;
}

// Sibilants are tested first because "s" and "ʃ" are in both lists: "bʌs" must give "bʌsɪz", while
// "kæt" gives "kæts" and "dɔɡ" gives "dɔɡz". An empty pronunciation stays empty, so an unreadable
// word does not turn into a lone "z".
std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
    if (pronunciation.empty()) return std::string(pronunciation);
    const std::string_view last = luxLastCharacter(pronunciation);
    static constexpr std::string_view sibilants[] = {"s", "z", "\xCA\x83", "\xCA\x92"};
    static constexpr std::string_view voiceless[] = {"p", "t", "k", "f", "\xCE\xB8", "s", "\xCA\x83"};
    for (const auto sibilant : sibilants)
        if (last == sibilant) return std::string(pronunciation) + "\xC9\xAAz";
    for (const auto sound : voiceless)
        if (last == sound) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

// The name's own marks are removed first, so the result carries just the one asked for: "bˈi" with
// "ˌ" becomes "bˌi".
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::u32string scalars;
    for (const char32_t s : uni::scalars(name))
        if (!LuxTtsPhonemes::isStressMark(s)) scalars.push_back(s);
    std::string out;
    bool marked = false;
    for (const char32_t s : scalars) {
        if (!marked && LuxTtsPhonemes::isVowel(s)) {
            out += mark;
            marked = true;
        }
        uni::appendUtf8(out, s);
    }
    return marked ? out : std::string(mark) + out;
}

// In a run of capitals followed by a small letter, the last capital belongs to the next part. For
// "HTMLParser" the run ends at 5, so "HTML" is emitted and "P" starts "Parser". "iPhone" gives "i"
// and "Phone", "MP3" gives "MP" and "3". Joined together, the parts give the word again.
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const std::vector<std::string> chars = uni::characters(word);
    std::vector<std::string> parts;
    std::string current;
    // Skips empty parts, which arise when a single capital starts a word and no capitals precede
    // it. The clear is needed because a moved-from string has no guaranteed content.
    const auto emit = [&parts](std::string& part) {
        if (!part.empty()) parts.push_back(std::move(part));
        part.clear();
    };
    std::size_t i = 0;
    const auto takeLowerRun = [&] {
        while (i < chars.size() && luxIsLowerOrApostrophe(chars[i])) current += chars[i++];
        emit(current);
    };
    while (i < chars.size()) {
        if (luxIsUpper(chars[i])) {
            std::size_t end = i;
            while (end < chars.size() && luxIsUpper(chars[end])) ++end;
            if (end < chars.size() && luxIsLowerOrApostrophe(chars[end])) {
                std::string run;
                for (std::size_t k = i; k + 1 < end; ++k) run += chars[k];
                emit(run);
                current = chars[end - 1];
                i = end;
                takeLowerRun();
            } else {
                std::string run;
                for (std::size_t k = i; k < end; ++k) run += chars[k];
                emit(run);
                i = end;
            }
        } else {
            // Takes one character whatever it is, a digit or a hyphen too, so each turn moves
            // forward; small letters after it join its part.
            current += chars[i++];
            takeLowerRun();
        }
    }
    return parts;
}

std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    if (const auto bare = folded(word)) return spellLetters(*bare);
    // A letter the table has no name for (another script's) is left out: spelled as nothing, it
    // would leave its stress mark alone.
    std::vector<std::string_view> names;
    // Names are collected before any is written, so the main stress falls on the last letter that
    // has a name and not on a trailing digit or unnamed letter.
    for (const auto& character : uni::characters(uni::lowercased(word)))
        if (uni::isLetterCharacter(character))
            if (const auto name = tables_->letters.find(character); name != tables_->letters.end())
                names.push_back(name->second);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += letterNameWithStress(
            names[i], i + 1 == names.size() ? LuxTtsPhonemes::primaryStress : LuxTtsPhonemes::secondaryStress);
    return out;
}

// The order of the steps matters: known stems first, then the possessive of an unknown stem, then
// capitals by letter, then camel-case parts, and spelling as the last resort. The result can be
// empty when no letter has a name.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    // Before the possessive is split off and before spelling: "café's" is "cafe" and "s".
    if (const auto bare = folded(word)) return oovPron(*bare);
    const std::string w = LuxTtsPhonemes::foldedApostrophes(uni::lowercased(word));
    const auto& entries = tables_->entries;
    const auto exactOrLower = [&entries](const std::string& key) -> const Row* {
        if (const auto found = entries.find(key); found != entries.end()) return &found->second;
        if (const auto found = entries.find(uni::lowercased(key)); found != entries.end()) return &found->second;
        return nullptr;
    };
    // "dog's" and "dogs'" both lead to "dog". The stem's ordinary pronunciation is used, not its
    // position-dependent variants.
    for (const std::string_view suffix : {std::string_view("'s"), std::string_view("s'")})
        if (w.ends_with(suffix))
            if (const Row* row = exactOrLower(w.substr(0, w.size() - suffix.size()))) return suffixS(row->mid);
    if (w.ends_with('s'))
        if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    // The possessive of a word read otherwise (spelled, or by its parts) is its ending after that
    // reading: "USA's" is U, S, A and "z", never the letter S.
    if (w.ends_with("'s") && w.size() > 2) {
        // Cut from the word in its original case, not from `w`: the recursion must still see "USA"
        // in capitals to spell it. Folding the apostrophe first makes the ending exactly two
        // bytes.
        const std::string stem = LuxTtsPhonemes::foldedApostrophes(word);
        return suffixS(oovPron(std::string_view(stem).substr(0, stem.size() - 2)));
    }
    // Text without case, such as digits, also equals its upper-cased form and is spelled here. A
    // word with an apostrophe goes on to the parts: "O'BRIEN" gives "O'" and "BRIEN".
    if (uni::characterCount(word) > 1 && uni::uppercased(word) == word && word.find('\'') == std::string_view::npos)
        return spellLetters(word);
    const auto parts = camelParts(word);
    // A single part would be the same word again, and reading it by parts would recurse without
    // end. With two or more, each part is shorter than the word.
    if (parts.size() < 2) return spellLetters(word);
    std::string out;
    for (const auto& part : parts) {
        std::string read;
        // A part of one character is read by its letter name without asking the lexicon, so the
        // "i" of "iPhone" is the letter.
        if (uni::characterCount(part) == 1) {
            // A letter with no name is read as nothing, as spellLetters leaves it out.
            if (const auto name = tables_->letters.find(uni::lowercased(part)); name != tables_->letters.end())
                read = letterNameWithStress(name->second, LuxTtsPhonemes::primaryStress);
        } else if (const Row* row = exactOrLower(LuxTtsPhonemes::foldedApostrophes(part))) {
            read = row->mid;
        } else {
            read = oovPron(part);
        }
        // Skipped before the separator is added, so a part with no reading leaves no doubled or
        // outer space.
        if (read.empty()) continue;
        if (!out.empty()) out += ' ';
        out += read;
    }
    return out;
}

// The accessors return references into the shared tables, not copies; they stay valid only while
// some converter holding those tables exists.
const std::unordered_map<std::string, LuxTtsG2p::Row>& LuxTtsG2p::entries() const { return tables_->entries; }
const std::unordered_map<std::string, LuxTtsG2p::PhraseEntry>& LuxTtsG2p::phrases() const { return tables_->phrases; }
// Counted in words, not in bytes or characters: the longest phrase key seen while loading.
std::int64_t LuxTtsG2p::maxPhraseLength() const { return tables_->maxPhraseLength; }
const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& LuxTtsG2p::homographs() const {
    return tables_->homographs;
}
const LuxTtsG2p::WordSet& LuxTtsG2p::verbf() const { return tables_->verbf; }
const LuxTtsG2p::WordSet& LuxTtsG2p::verbsf() const { return tables_->verbsf; }
const LuxTtsG2p::WordSet& LuxTtsG2p::nounf() const { return tables_->nounf; }
const LuxTtsG2p::WordSet& LuxTtsG2p::pastf() const { return tables_->pastf; }
const LuxTtsG2p::WordSet& LuxTtsG2p::verbextend() const { return tables_->verbextend; }
const LuxTtsG2p::WordSet& LuxTtsG2p::pauseWords() const { return tables_->pauseWords; }
const LuxTtsG2p::WordSet& LuxTtsG2p::allcapsWords() const { return tables_->allcapsWords; }
const std::unordered_map<std::string, std::string>& LuxTtsG2p::letters() const { return tables_->letters; }

}  // namespace vocalith
