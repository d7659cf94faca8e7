/*
 * Checks how detected keywords change a finished transcript: which terms are reported, which
 * replace similar words and which are inserted. The tests of the rewriting rules build a booster
 * over empty CTC models and hand rewrite its detections directly, so scores, times and limits are
 * exact. One test loads a booster from a tiny model folder instead and lets boost find the keyword
 * in coded audio. The random test compares rewrite with referenceRewrite, which works through the
 * same steps plainly, so a deliberate change to the rules must be made in both.
 */
#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>

namespace vocalith {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;
using Texts = std::vector<std::string>;

// Comparisons such as >= and > are false for NaN, so it shows which way each limit falls when a
// score or a similarity setting is not a number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The start time is in seconds and matters only when the term is inserted; the default of 0 would
// put it before the first word.
Detection detection(const std::string& text, float score, double startTime = 0) {
    Detection d;
    d.term = CustomVocabularyTerm(text);
    d.score = score;
    d.startTime = startTime;
    return d;
}

// The minimum score is fixed at -5 and the upper similarity limit at 0.97. With the default floor
// of -1, a term scored -1.5 is still detected and may replace words, but is not inserted even when
// insertion is on.
CanaryKeywordBooster booster(float minSimilarity = 0.8f, bool insertOnMiss = false, float insertScoreFloor = -1.0f) {
    return CanaryKeywordBooster{
        CtcKeywordSpotter(CtcModels{}, 1024), nullptr, -5.0f, minSimilarity, 0.97f, insertOnMiss, insertScoreFloor};
}

// The settings are as permissive as they get here, yet -5.5, NaN and -9 all miss the minimum score
// of -5. With no detection kept, the text comes back byte for byte, doubled and outer spaces
// included.
TEST(CanaryKeywordBoosterTest, NothingConfidentLeavesTheTranscriptAsItIs) {
    const std::string transcript = "  the  kube was   here ";
    const auto result =
        booster(0.1f, true)
            .rewrite(transcript, {detection("Kubernetes", -5.5f), detection("cube", kNaN), detection("kube", -9.0f)},
                     10.0);
    EXPECT_EQ(result, (CanaryKeywordBooster::Result{transcript, {}, {}}));
    EXPECT_EQ(booster().rewrite(transcript, {}, 10.0).text, transcript);
}

// Presence is a case-blind substring search, so "kubernetes" is found inside
// "Kubernetes-clusters". Since detections were kept, the text is rebuilt from its words and the
// extra spaces go, although nothing was applied.
TEST(CanaryKeywordBoosterTest, PresentTermsAreListedNotApplied) {
    const auto result = booster(0.1f, true)
                            .rewrite("  we  run Kubernetes-clusters daily ",
                                     {detection("kubernetes", -1.0f), detection("Daily", -2.0f)}, 10.0);
    EXPECT_EQ(result.text, "we run Kubernetes-clusters daily");
    EXPECT_EQ(result.detected, (Texts{"Daily", "kubernetes"}));
    EXPECT_TRUE(result.applied.empty());
}

TEST(CanaryKeywordBoosterTest, OneEntryPerTermWhateverItsCase) {
    const auto result = booster(0.5f).rewrite(
        "a kubo here",
        {detection("kube", -3.0f), detection("KUBE", -1.0f), detection("Kube", -1.0f), detection("zebra", -2.0f)},
        10.0);
    EXPECT_EQ(result.detected, (Texts{"KUBE", "zebra"}));
    EXPECT_EQ(result.applied, (Texts{"KUBE"}));
    EXPECT_EQ(result.text, "a KUBE here");
}

// Capitals sort before small letters and accented letters after both, with no locale involved. The
// limit of 0.99 keeps the terms out of the text, which shows that detection does not depend on
// being applied.
TEST(CanaryKeywordBoosterTest, DetectedTermsSortByScalars) {
    const auto result = booster(0.99f).rewrite(
        "x",
        {detection("beta", -1), detection("Alpha", -1), detection("\xC3\xA9t\xC3\xA9", -1), detection("alpha2", -1)},
        1.0);
    EXPECT_EQ(result.detected, (Texts{"Alpha", "alpha2", "beta", "\xC3\xA9t\xC3\xA9"}));
}

// At 5 s of 10 s the insertion point among three words is round(0.5 * 3) = 2, hence the term after
// the second word. The last case scores -3: above the minimum of -5, but below the insertion floor
// of -2.
TEST(CanaryKeywordBoosterTest, ReplacementAndInsertionBySimilarity) {
    // "abcdefghix" is one letter in ten away from the term: similarity 0.9.
    struct Case {
        const char* name;
        float minSimilarity;
        bool insertOnMiss;
        float score;
        std::string text;
        Texts applied;
    };
    const Case cases[] = {
        {"replaced at 0.8", 0.8f, false, -1.0f, "say Abcdefghij now", {"Abcdefghij"}},
        {"kept at 0.95", 0.95f, false, -1.0f, "say abcdefghix now", {}},
        {"inserted at 0.95", 0.95f, true, -1.0f, "say abcdefghix Abcdefghij now", {"Abcdefghij"}},
        {"below the insertion floor", 0.95f, true, -3.0f, "say abcdefghix now", {}},
    };
    for (const Case& c : cases) {
        const auto result = booster(c.minSimilarity, c.insertOnMiss, -2.0f)
                                .rewrite("say abcdefghix now", {detection("Abcdefghij", c.score, 5.0)}, 10.0);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.applied, c.applied) << c.name;
    }
}

// The upper limit is inclusive, so this pins the comparison right at its edge, where a change from
// >= to > would show.
TEST(CanaryKeywordBoosterTest, ARunAtExactlyMaxSimilarityIsTheTermAlready) {
    std::string term;
    for (int i = 0; i < 10; ++i) term += "abcdefghij";
    struct Case {
        int lettersOff;
        bool replaced;
    };
    // Three letters in a hundred off: exactly 0.97f, the term already; four: 0.96, replaced.
    for (const Case c : {Case{3, false}, Case{4, true}}) {
        std::string run = term;
        // The term has no "z" and the positions are ten apart, so each step adds exactly one
        // differing letter.
        for (int i = 0; i < c.lettersOff; ++i) run[static_cast<std::size_t>(i * 10)] = 'z';
        const std::string transcript = "say " + run + " now";
        const auto result = booster(0.8f).rewrite(transcript, {detection(term, -1.0f, 5.0)}, 10.0);
        EXPECT_EQ(result.text, c.replaced ? "say " + term + " now" : transcript) << c.lettersOff;
        EXPECT_EQ(result.applied, c.replaced ? Texts{term} : Texts{}) << c.lettersOff;
    }
}

// The substring search misses "kubenet" in "kube-net", but normalizing the word drops the hyphen
// and gives a similarity of 1. A run that close ends the work on the term before insertion is
// considered.
TEST(CanaryKeywordBoosterTest, TermWrittenWithPunctuationIsNotAddedAgain) {
    const auto result = booster(0.5f, true).rewrite("we use kube-net here", {detection("kubenet", -1.0f, 9.0)}, 10.0);
    EXPECT_EQ(result.text, "we use kube-net here");
    EXPECT_TRUE(result.applied.empty());
    EXPECT_EQ(result.detected, (Texts{"kubenet"}));
}

// In the first case "New York" goes first despite its lower score and replaces "new yolk" at 7/8 =
// 0.875; "York" is then found in the text and skipped. In the second, "New Yorke" is two edits in
// nine letters from "new yorc", about 0.78, and once it is written "New York" is a substring of
// it.
TEST(CanaryKeywordBoosterTest, LongerTermsFirstThenHigherScores) {
    struct Case {
        const char* name;
        std::string transcript;
        std::vector<Detection> detections;
        std::string text;
        Texts applied;
    };
    const Case cases[] = {
        {"two words before one",
         "I love new yolk city",
         {detection("York", -0.5f), detection("New York", -3.0f)},
         "I love New York city",
         {"New York"}},
        {"higher score first",
         "in new yorc today",
         {detection("New York", -2.0f), detection("New Yorke", -1.0f)},
         "in New Yorke today",
         {"New Yorke"}},
    };
    for (const Case& c : cases) {
        const auto result = booster(0.7f).rewrite(c.transcript, c.detections, 10.0);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.applied, c.applied) << c.name;
    }
}

// The position is the start time's share of the duration times the word count, rounded. Times
// outside the recording are clamped to its ends, and NaN goes to the front. No word resembles
// "zzz", so replacement never interferes.
TEST(CanaryKeywordBoosterTest, InsertionFollowsTheDetectionTime) {
    const double duration = 10.0;
    const std::pair<double, std::string> cases[] = {
        {4.0, "alpha beta zzz gamma delta"},  // round(1.6) = 2
        {0.0, "zzz alpha beta gamma delta"},
        {10.0, "alpha beta gamma delta zzz"},
        {12.0, "alpha beta gamma delta zzz"},
        {-3.0, "zzz alpha beta gamma delta"},
        {std::numeric_limits<double>::quiet_NaN(), "zzz alpha beta gamma delta"},
        {1.25, "alpha zzz beta gamma delta"},  // round(0.5) = 1: halves away from zero
        {1.2, "zzz alpha beta gamma delta"},
    };
    for (const auto& [start, text] : cases)
        EXPECT_EQ(
            booster(0.9f, true).rewrite("alpha beta gamma delta", {detection("zzz", -1.0f, start)}, duration).text,
            text)
            << start;
    // A duration of zero counts as 1 ms.
    EXPECT_EQ(booster(0.9f, true).rewrite("alpha beta", {detection("zzz", -1.0f, 0.0005)}, 0.0).text, "alpha zzz beta");
}

// Insertion needs at least one word to stand beside. The result is empty and not the three spaces,
// because a kept detection means the text is rebuilt from its words.
TEST(CanaryKeywordBoosterTest, EmptyTranscriptGetsNothing) {
    const auto result = booster(0.1f, true).rewrite("   ", {detection("kube", -1.0f, 1.0)}, 10.0);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.detected, (Texts{"kube"}));
    EXPECT_TRUE(result.applied.empty());
}

// The plus sign is a symbol and not punctuation in Unicode, so "3+4" survives, while the hyphen,
// comma, quotation marks and exclamation mark go.
TEST(CanaryKeywordBoosterTest, NormalizeDropsPunctuationOnly) {
    EXPECT_EQ(CanaryKeywordBooster::normalize("Kube-Net, \xC2\xABOK\xC2\xBB! 3+4"), "kubenet ok 3+4");
}

TEST(CanaryKeywordBoosterTest, LoadAndBoostOverTheStandInCtcSet) {
    namespace ctc = testsupport::ctc;
    harness::TempFolder temp("canary-booster");
    // Points the model cache at the temporary folder, so it must be in place before load looks for
    // the models written below.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", temp.path().string());
    ctc::registerCtcExecutors();
    ctc::writeTinyFolder(temp / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml");
    const bool wasOffline = ModelHub::offlineMode();
    // With downloads off, load can use nothing but the folder just written. The mode is global, so
    // the earlier value is put back for the tests that follow.
    ModelHub::setOfflineMode(true);
    const CanaryKeywordBooster loaded = CanaryKeywordBooster::load(-2.0f, 0.6f, false, -1.0f);
    ModelHub::setOfflineMode(wasOffline);
    EXPECT_FLOAT_EQ(loaded.maxSimilarity, 0.97f);
    ASSERT_TRUE(loaded.tokenizer);

    // Silence, "▁dog" over blocks 10…13, silence.
    std::vector<int> codes(10, 0);
    codes.insert(codes.end(), 4, ctc::tinySet().codeOf("\u2581dog"));
    codes.insert(codes.end(), 20, 0);
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Dog"), CustomVocabularyTerm("cat")};
    // "dig" is two letters of three like "dog", a similarity of about 0.67 against the limit of
    // 0.6. The text receives the vocabulary's spelling "Dog", and "cat", which is not in the
    // audio, is not even detected.
    const auto result = loaded.boost("the dig barked", ctc::codedAudio(codes), vocabulary);
    EXPECT_EQ(result.detected, (Texts{"Dog"}));
    EXPECT_EQ(result.applied, (Texts{"Dog"}));
    EXPECT_EQ(result.text, "the Dog barked");
}

// The rewrite as it was first written, every run joined, normalised and scored for every term: the
// reference the indexed rewrite must equal byte for byte.
CanaryKeywordBooster::Result referenceRewrite(const CanaryKeywordBooster& b, std::string_view transcript,
                                              const std::vector<Detection>& detections, double audioDuration) {
    struct ReferenceKept {
        CustomVocabularyTerm term;
        float score = 0;
        double startTime = 0;
        std::string key;
        std::size_t wordCount = 0;
    };
    // Holds one entry per lowercase term in order of first appearance; both stable sorts below
    // fall back on that order for ties.
    std::vector<ReferenceKept> kept;
    for (const auto& detection : detections) {
        // Written as a negated >= so that a NaN score is dropped too; score < minScore would let
        // it through.
        if (!(detection.score >= b.minScore)) continue;
        std::string key = platform::unicode::lowercased(detection.term.text);
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const ReferenceKept& k) { return k.key == key; });
        ReferenceKept candidate{detection.term, detection.score, detection.startTime, std::move(key),
                                spaceSeparatedWords(detection.term.text).size()};
        // A better score overwrites the entry in place, spelling and time included, so the term
        // keeps its position. A tie leaves the earlier detection.
        if (same == kept.end())
            kept.push_back(std::move(candidate));
        else if (detection.score > same->score)
            *same = std::move(candidate);
    }
    CanaryKeywordBooster::Result result;
    for (const ReferenceKept& k : kept) result.detected.push_back(k.term.text);
    // Comparing NFC forms makes composed and decomposed accents sort alike, and the byte order of
    // UTF-8 is the order of the scalars.
    std::stable_sort(result.detected.begin(), result.detected.end(), [](const std::string& x, const std::string& y) {
        return platform::unicode::nfc(x) < platform::unicode::nfc(y);
    });
    if (kept.empty()) {
        result.text = std::string(transcript);
        return result;
    }
    // Longer terms go first so that a one-word term cannot alter part of a phrase before the
    // phrase has been compared with it.
    std::stable_sort(kept.begin(), kept.end(), [](const ReferenceKept& x, const ReferenceKept& y) {
        if (x.wordCount != y.wordCount) return x.wordCount > y.wordCount;
        return x.score > y.score;
    });
    std::vector<std::string> current = spaceSeparatedWords(transcript);
    const double duration = std::max(audioDuration, 0.001);
    for (const ReferenceKept& k : kept) {
        // Searched again for each term, because earlier terms may have changed the words. A term
        // contained in one already written is skipped here.
        if (platform::unicode::lowercased(joined(current, " ")).find(k.key) != std::string::npos) continue;
        const std::vector<std::string> termWords = spaceSeparatedWords(k.term.text);
        if (termWords.empty()) continue;
        const std::size_t n = termWords.size();
        std::optional<std::size_t> bestRun;
        float bestSimilarity = 0;
        // A transcript shorter than the term has no run to compare, which leaves insertion as the
        // only way in.
        if (current.size() >= n)
            for (std::size_t start = 0; start + n <= current.size(); ++start) {
                const std::vector<std::string> run(current.begin() + static_cast<std::ptrdiff_t>(start),
                                                   current.begin() + static_cast<std::ptrdiff_t>(start + n));
                const float similarity =
                    VocabularyRescorer::stringSimilarity(CanaryKeywordBooster::normalize(joined(run, " ")), k.key);
                // Strictly greater, so the leftmost of equal runs wins and a run with similarity 0
                // is never chosen, even when the lower limit is 0.
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestRun = start;
                }
            }
        // Must come before the lower limit: a run this close counts as the term already, and it
        // would otherwise be rewritten and listed as applied.
        if (bestRun && bestSimilarity >= b.maxSimilarity) continue;
        if (bestRun && bestSimilarity >= b.minSimilarity) {
            const auto first = current.begin() + static_cast<std::ptrdiff_t>(*bestRun);
            current.erase(first, first + static_cast<std::ptrdiff_t>(n));
            // The position is worked out anew because erase invalidated the iterator. As many
            // words go in as came out, so the word count stays the same.
            current.insert(current.begin() + static_cast<std::ptrdiff_t>(*bestRun), termWords.begin(), termWords.end());
            result.applied.push_back(k.term.text);
            continue;
        }
        if (b.insertOnMiss && k.score >= b.insertScoreFloor && !current.empty()) {
            double fraction = k.startTime / duration;
            // The negated test sends NaN to the front along with negative times; converting NaN to
            // an integer below would be undefined.
            if (!(fraction >= 0)) fraction = 0;
            if (fraction > 1) fraction = 1;
            const auto position =
                std::min(current.size(), static_cast<std::size_t>(std::round(fraction * double(current.size()))));
            current.insert(current.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(), termWords.end());
            result.applied.push_back(k.term.text);
        }
    }
    result.text = joined(current, " ");
    return result;
}

TEST(CanaryKeywordBoosterTest, TheIndexedRewriteEqualsTheReferenceOnRandomTranscripts) {
    // Words that differ by a letter or two, in other cases, with punctuation, Greek capitals (final
    // sigma), accents, a combining mark, a CR and an emoji.
    const std::vector<std::string> pool = {"kube",
                                           "Kube",
                                           "cube",
                                           "kubernetes",
                                           "Kubernetes-clusters",
                                           "net",
                                           "kubenet",
                                           "kube-net",
                                           "alpha",
                                           "alfa",
                                           "ALPHA,",
                                           "beta",
                                           "betta",
                                           "a",
                                           "an",
                                           "the",
                                           "ΟΔΟΣ",
                                           "οδος",
                                           "caf\xC3\xA9",
                                           "cafe",
                                           "cafe\xCC\x81",
                                           "x\ry",
                                           "\xF0\x9F\x98\x80",
                                           "--",
                                           "zebra.",
                                           "deployment",
                                           "deploymint",
                                           "ab",
                                           "abc",
                                           "abcd",
                                           "(kube)",
                                           "Σ"};
    std::mt19937 random(11);
    // Both ends of the distribution are included, so n must be at least 1; n - 1 would wrap at
    // zero. The seed is fixed, but the standard leaves the distribution's algorithm open, so a
    // trial number may mean other data with another library.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto mutate = [&](std::string word) {
        // The emptiness check has to come first to keep zero out of pick. A single byte is
        // overwritten, which can split a multi-byte character.
        if (!word.empty() && pick(3) == 0) word[pick(word.size())] = static_cast<char>('a' + pick(26));
        if (pick(4) == 0) word += static_cast<char>('a' + pick(26));
        // Mends sequences broken by the byte change, so both rewrites receive valid UTF-8.
        return repairedUTF8(word);
    };
    const float similarities[] = {0.0f, 0.5f, 0.8f, 0.9f, 0.97f, 0.99f, kNaN};
    for (int trial = 0; trial < 200; ++trial) {
        std::string transcript;
        // Between 0 and 39 words, so empty transcripts and ones shorter than a term occur as well.
        const std::size_t words = pick(40);
        for (std::size_t i = 0; i < words; ++i)
            transcript += (pick(8) == 0 ? "  " : " ") + mutate(pool[pick(pool.size())]);
        std::vector<Detection> detections;
        const std::size_t terms = 1 + pick(12);
        for (std::size_t t = 0; t < terms; ++t) {
            std::string term;
            const std::size_t termWords = 1 + pick(3);
            for (std::size_t w = 0; w < termWords; ++w)
                term.append(w ? " " : "").append(mutate(pool[pick(pool.size())]));
            // Scores run from 0 down to -7 and so fall on both sides of the minimum of -5 and the
            // insertion floor of -4. Start times reach 11 s, past the 10 s duration, to exercise
            // the clamp.
            detections.push_back(detection(term, -static_cast<float>(pick(8)), static_cast<double>(pick(12))));
        }
        CanaryKeywordBooster b = booster(similarities[pick(std::size(similarities))], pick(2) == 0, -4.0f);
        // The upper limit may land below the lower one or be NaN, so the order of the two checks
        // matters and has to agree as well.
        if (pick(4) == 0) b.maxSimilarity = similarities[pick(std::size(similarities))];
        const auto expected = referenceRewrite(b, transcript, detections, 10.0);
        const auto actual = b.rewrite(transcript, detections, 10.0);
        // Compares text, detected and applied terms together, and stops at the first difference so
        // that the printed trial is the one to study.
        ASSERT_EQ(actual, expected) << "trial " << trial << ": " << transcript;
    }
}

}  // namespace
}  // namespace vocalith
