#pragma once
// What the rescorer's tests and its confusion-set benchmark share: a tiny CTC tokenizer whose pieces
// spell the test words, a builder of CTC log-probabilities that writes a known path with its word
// and token timings (0.08 s per frame), and rescorers over them.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// A BPE "tokenizer.json" over the pieces (ids by position) with these merges ("a b").
std::string tokenizerJson(const std::vector<std::string>& pieces, const std::vector<std::string>& merges,
                          const nlohmann::json& addedTokens = nlohmann::json::array());

}  // namespace harness

namespace rescorertest {

using vocalith::VocabularyRescorer;

inline constexpr double frameDuration = 0.08;
inline constexpr float background = -10.0f;

// The words the tokenizer holds as single pieces with a leading "▁"; any other text falls apart into
// its letters ("a"…"z", "'", "-"), and characters outside those (a lone "▁" too) are dropped, so
// punctuation alone encodes to nothing. The blank is the id after the last piece.
const std::vector<std::string>& tokenizerWords();
const std::vector<std::string>& pieces();
int blankId();
int classCount();  // the pieces and the blank
int pieceId(const std::string& piece);

// "tokenizer.json" into the folder, and the tokenizer loaded from it.
void writeTokenizer(const std::filesystem::path& folder);
std::shared_ptr<const vocalith::CtcTokenizer> loadTokenizer(const std::filesystem::path& folder);

// A spotter over no models whose blank is blankId().
vocalith::CtcKeywordSpotter spotter();

// Terms with CTC ids from the tokenizer (its boundary encoding).
vocalith::CustomVocabularyTerm term(const vocalith::CtcTokenizer& tokenizer, const std::string& text,
                                    std::vector<std::string> aliases = {});

// A CTC path over `frameCount` frames: every frame's blank at 0 and every other class at the
// background, except frames given ids, where that id carries the given log-probability and the
// blank the background.
class CtcPathBuilder {
public:
    explicit CtcPathBuilder(int frameCount);

    // The ids on consecutive frames from `firstFrame`.
    CtcPathBuilder& ids(int firstFrame, const std::vector<int>& ids, float logProb = 0.0f);
    // The ids as above, and a recognised word over those frames: its word timing (start at
    // firstFrame × 0.08 s, end after the last frame) and one token timing per id but the blank.
    CtcPathBuilder& word(const std::string& text, int firstFrame, const std::vector<int>& ids,
                         std::optional<float> confidence = 0.5f, float logProb = 0.0f);
    // A recognised word whose frames carry nothing but blank.
    CtcPathBuilder& silentWord(const std::string& text, int firstFrame, int frames,
                               std::optional<float> confidence = 0.5f);

    // Every class the path left at the background moved to `absent`, and the blank of a frame that
    // carries a token to `runnerUp`: a matrix graded as an acoustic model's are, where a missing
    // token costs far more than the background's -10.
    CtcPathBuilder& graded(float absent, float runnerUp);

    const vocalith::CtcLogProbs& logProbs() const { return logProbs_; }
    const std::vector<VocabularyRescorer::WordTiming>& wordTimings() const { return words_; }
    const std::vector<vocalith::TokenTiming>& tokenTimings() const { return tokens_; }

private:
    vocalith::CtcLogProbs logProbs_;
    std::vector<VocabularyRescorer::WordTiming> words_;
    std::vector<vocalith::TokenTiming> tokens_;
};

// A matrix that spells what was said: each word of the sentence as its boundary encoding on
// consecutive frames (a blank between equal neighbours) with a blank frame after it, from frame 5,
// 12 blank frames at the end; every word recognised with the given confidence.
// Graded (absent -14, blank -3 beside each token) unless `graded` is false.
CtcPathBuilder spelledSentence(const vocalith::CtcTokenizer& tokenizer, const std::string& sentence,
                               std::optional<float> confidence = 0.9f, bool graded = true);

// The ids with a blank between equal neighbours, as a CTC path must have them.
std::vector<int> ctcSpelling(const std::vector<int>& ids);

// "we flew to <word> today" over 30 frames, every word recognised; the word's frames from 15 carry
// `acoustic` (its own pieces when empty).
CtcPathBuilder flight(const vocalith::CtcTokenizer& tokenizer, const std::string& word,
                      const std::vector<int>& acoustic = {});

// One token per word ("▁" and the word) over the word's time, with the word's confidence (NaN when
// it has none); buildWordTimings gives the words back.
std::vector<vocalith::TokenTiming> wordTokens(const std::vector<VocabularyRescorer::WordTiming>& words);
// The words of the text (split at spaces), 0.4 s each from 0.4 s, with token ranges i ..< i + 1.
std::vector<VocabularyRescorer::WordTiming> spacedWords(const std::string& text);

// A candidate for `term` over the word indices [first, last] of the words.
VocabularyRescorer::CTCMatchCandidate candidate(const std::vector<VocabularyRescorer::WordTiming>& words, int64_t first,
                                                int64_t last, const std::string& term, std::vector<int> vocabTokens,
                                                float similarity);

}  // namespace rescorertest
