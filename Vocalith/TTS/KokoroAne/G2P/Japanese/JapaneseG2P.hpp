#pragma once
// Japanese text to the phoneme string the Kokoro model reads: words separated by one blank, with
// punctuation attached to the word before it. Words come from the lattice tokenizer, are read kana
// by kana from their dictionary reading, digits through the number reader, and adjacent words of
// one category are written as one when their joined surface is in the compound-word list.
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

namespace JapaneseCutlet {

struct Word {
    std::string surface;
    std::string hira;
    std::int64_t charType = 0;
};

// The category indices of "char.bin" that carry meaning here.
inline constexpr std::int64_t symbolCategory = 3;
inline constexpr std::int64_t hiraganaCategory = 6;
inline constexpr std::int64_t katakanaCategory = 7;

const std::unordered_map<std::string, std::string>& kanaTable();
const std::unordered_set<std::string>& sutegana();
const std::unordered_set<std::string>& odoriji();
const std::unordered_map<std::string, std::string>& katakanaPhoneticExtensions();
// The voiced partner of one of the twenty unvoiced kana, or empty.
std::string voicedPartner(std::string_view kana);

// The compound-word list, sorted. A listed compound longer than longestKept is ignored: the real
// list's longest is some tens of bytes, and a walk that may run as long as the longest entry would
// let one long line of a downloaded list cost every start of a text its whole length.
struct CompoundWords {
    static constexpr std::size_t longestKept = 256;
    CompoundWords() = default;
    explicit CompoundWords(const std::unordered_set<std::string>& list);
    std::vector<std::string> words;
};

// What one conversion did, counted for the rows and benchmarks that hold its cost to its bound.
struct Work {
    JapaneseTokenizer::Work lattice;
    std::uint64_t groupStarts = 0;      // words the compound grouping began a group at
    std::uint64_t groupStopChecks = 0;  // its looks at the stop
    std::uint64_t groupBytes = 0;       // bytes its walks narrowed the listed compounds by
    // `groupStarts` as the call goes, as JapaneseTokenizer::Work::startsSoFar.
    std::atomic<std::uint64_t> groupStartsSoFar{0};
};

// The conversion; the empty text for empty input. Throws platform::CancellationError once the stop
// is requested. Counts what it did in `work` when given one.
std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const CompoundWords& compounds,
                      const std::stop_token& stop = {}, Work* work = nullptr);
// Half-width katakana runs composed to full width; "～" before a decimal digit becomes "〜".
std::string foldingHalfWidthForms(std::string_view text);
// The digits read, ～/〜 before a digit as から, the phonetic extensions replaced, NFKC applied.
std::string normalize(std::string_view text);

}  // namespace JapaneseCutlet

class JapaneseG2P {
public:
    // Throws what the dictionary throws, std::system_error when "ja_words.txt" cannot be read, and
    // KokoroAneError.modelNotLoaded when it is not a regular file, beyond
    // HubFileKinds::japaneseWordList's cap or not UTF-8.
    explicit JapaneseG2P(const std::filesystem::path& directory);

    // Throws KokoroAneError.inputProcessingFailed for a text over FrontendTextLimit, blank input or when
    // nothing is read aloud (quoting at most the text's first 64 characters),
    // platform::CancellationError once the stop is requested. Calls read only what construction built,
    // so any number may run at once, none waiting for another.
    // `sentBytes`: see FrontendTextLimit::sent; a text given over FrontendTextLimit::derivedBytes is refused
    // too. Counts what the call did in `work` when given one.
    std::string phonemize(std::string_view text, std::stop_token stop = {},
                          std::size_t sentBytes = FrontendTextLimit::theText,
                          JapaneseCutlet::Work* work = nullptr) const;

    const std::vector<std::string>& dictionaryWords() const { return compounds_.words; }

    // The word list's lines: split at every Unicode newline, trimmed of horizontal blanks, empty
    // lines skipped.
    static std::unordered_set<std::string> parseWordList(std::string_view text);

private:
    JapaneseTokenizer tokenizer_;
    JapaneseCutlet::CompoundWords compounds_;
};

}  // namespace vocalith
