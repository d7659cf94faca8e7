/*
 * Checks that TermTextIndex, which narrows down the terms worth comparing with a text, does not
 * cost a match. The first test holds its answer against a brute-force similarity check over random
 * forms and texts. The second runs two rescorers that differ only in debug mode, one using the
 * index and one walking the whole vocabulary, and expects equal results. Both draw from fixed
 * seeds and carry a guard against passing because nothing was filtered or replaced.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermTextIndex.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <gtest/gtest.h>
#include <random>

namespace {

using namespace vocalith;
using namespace rescorertest;
using Rescorer = VocabularyRescorer;

// Words from a small alphabet, so that random texts resemble random terms often enough.
std::string indexTestWord(std::mt19937& random, int shortest, int longest) {
    // Two of these characters take more than one byte in UTF-8, so byte length and character
    // length differ. Choosing among strings keeps each character whole.
    static const std::vector<std::string> letters{"a", "b", "c", "d", "e", "o", "\u00e9", "-", "\u6771"};
    std::uniform_int_distribution<int> length(shortest, longest);
    std::uniform_int_distribution<size_t> letter(0, letters.size() - 1);
    std::string word;
    for (int n = length(random); n > 0; --n) word += letters[letter(random)];
    return word;
}

TEST(TermTextIndexTest, NeverMissesATermAnyTextReaches) {
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::vector<std::string>> forms(30);
        // One to three forms per term, as with a term and its aliases.
        for (auto& term : forms)
            for (int f = 1 + static_cast<int>(random() % 3); f > 0; --f) term.push_back(indexTestWord(random, 1, 9));
        std::vector<std::string> texts;
        // A length of 0 is allowed, so empty texts are tried as well.
        for (int t = 0; t < 6; ++t) texts.push_back(indexTestWord(random, 0, 12));
        std::vector<float> thresholds;
        // Thresholds run from 0 to 1 in tenths, both ends included.
        for (size_t i = 0; i < forms.size(); ++i) thresholds.push_back(0.1f * static_cast<float>(random() % 11));
        const TermTextIndex index(forms);
        const auto reached = index.reachable(texts, [&](size_t i) { return thresholds[i]; });
        size_t skipped = 0;
        for (size_t i = 0; i < forms.size(); ++i) {
            // A threshold of 0 is met without any text, so the index has to keep such a term in
            // every case.
            bool reaches = !(thresholds[i] > 0);
            for (const auto& text : texts)
                for (const auto& form : forms[i])
                    if (!text.empty() && Rescorer::stringSimilarity(text, form) >= thresholds[i]) reaches = true;
            // Checked in one direction only: a term kept for nothing costs a comparison, but a
            // term dropped by mistake loses a match.
            if (reaches) {
                EXPECT_TRUE(reached[i]) << "round " << round << ", term " << i;
            }
            skipped += !reached[i];
        }
        // Without this an index that kept every term would pass.
        EXPECT_GT(skipped, 0u) << "round " << round << ": the index filtered nothing";
    }
}

// The indexed run against the full walk (a debug run visits every term): the same text,
// replacements and evidence, over random vocabularies and sentences.
TEST(TermTextIndexTest, AnIndexedRunGivesTheFullWalksResults) {
    harness::TempFolder folder{"term-index"};
    const auto tokenizer = loadTokenizer(folder.path());
    // Takes the lines logged by the debug rescorer; clearing it after each round keeps them from
    // piling up.
    const auto sink = platform::MemoryLogSink::install();
    std::mt19937 random(17);
    std::uniform_int_distribution<int> letter('a', 'z');
    const auto word = [&](int shortest, int longest) {
        // Both ends are included: word(3, 9) adds 0 to 6 to 3.
        std::string w(static_cast<size_t>(shortest + static_cast<int>(random() % (longest - shortest + 1))), 'a');
        for (char& c : w) c = static_cast<char>(letter(random));
        return w;
    };
    size_t replaced = 0;
    for (int round = 0; round < 25; ++round) {
        CustomVocabularyContext vocabulary;
        const int terms = 11 + static_cast<int>(random() % 40);  // past the rescue's ten
        for (int i = 0; i < terms; ++i) {
            std::string text = word(3, 9);
            if (random() % 4 == 0) text.append(" ").append(word(2, 6));
            std::vector<std::string> aliases;
            if (random() % 5 == 0) aliases.push_back(word(3, 8));
            vocabulary.terms.push_back(term(*tokenizer, text, aliases));
            // About one term in six gets its own minimum, from 0 to 0.7, which the index must
            // respect in place of the run's minimum.
            if (random() % 6 == 0) vocabulary.terms.back().minSimilarity = 0.1f * static_cast<float>(random() % 8);
        }
        std::string sentence;
        for (int w = 0; w < 12; ++w) {
            std::string next = word(2, 8);
            if (random() % 3 == 0) {
                // A term, a letter changed, or split in two.
                next = vocabulary.terms[random() % vocabulary.terms.size()].textLowercased;
                // This can overwrite the space of a two-word term and join its halves, or draw the
                // letter already there and leave an exact match.
                next[random() % next.size()] = static_cast<char>(letter(random));
                // Splits a longer single word in the middle: "abcde" becomes "ab cde".
                if (random() % 3 == 0 && next.size() > 3 && next.find(' ') == std::string::npos)
                    next.insert(next.size() / 2, " ");
            }
            sentence += (sentence.empty() ? "" : " ") + next;
        }
        const auto path = spelledSentence(*tokenizer, sentence);
        Rescorer::Config config;
        // Off on both sides, so the comparison covers only the walk over terms that the index
        // shortens.
        config.spotterRescueEnabled = false;
        const Rescorer indexed(spotter(), vocabulary, config, tokenizer, false);
        const Rescorer full(spotter(), vocabulary, config, tokenizer, true);
        // The lower minimum brings more terms within reach, so the index must keep more of them.
        for (const float minSimilarity : {0.52f, 0.3f}) {
            Rescorer::CandidateEvidenceCollector a, b;
            const auto fast = indexed.rescoreWithConstrainedCTCTermCentric(
                sentence, path.wordTimings(), path.logProbs(), frameDuration, 4.5f, 0.5, minSimilarity, &a);
            const auto slow = full.rescoreWithConstrainedCTCTermCentric(sentence, path.wordTimings(), path.logProbs(),
                                                                        frameDuration, 4.5f, 0.5, minSimilarity, &b);
            EXPECT_EQ(fast.text, slow.text) << sentence;
            EXPECT_EQ(fast.replacements, slow.replacements) << sentence;
            EXPECT_EQ(a.candidates, b.candidates) << sentence;
            replaced += slow.replacements.size();
            // The second pair of calls passes a flag and no evidence collector, so runs that
            // gather no evidence are compared too.
            bool foundFast = false, foundSlow = false;
            indexed.rescoreWithConstrainedCTCTermCentric(sentence, path.wordTimings(), path.logProbs(), frameDuration,
                                                         4.5f, 0.5, minSimilarity, nullptr, &foundFast);
            full.rescoreWithConstrainedCTCTermCentric(sentence, path.wordTimings(), path.logProbs(), frameDuration,
                                                      4.5f, 0.5, minSimilarity, nullptr, &foundSlow);
            EXPECT_EQ(foundFast, foundSlow) << sentence;
        }
        sink->clear();
    }
    EXPECT_GT(replaced, 0u) << "no run replaced anything: the comparison proves little";
}

}  // namespace
