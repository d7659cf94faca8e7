#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/support/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;
using Texts = std::vector<std::string>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Detection detection(const std::string& text, float score, double startTime = 0) {
    Detection d;
    d.term = CustomVocabularyTerm(text);
    d.score = score;
    d.startTime = startTime;
    return d;
}

CanaryKeywordBooster booster(float minSimilarity = 0.8f, bool insertOnMiss = false, float insertScoreFloor = -1.0f) {
    return CanaryKeywordBooster{
        CtcKeywordSpotter(CtcModels{}, 1024), nullptr, -5.0f, minSimilarity, 0.97f, insertOnMiss, insertScoreFloor};
}

TEST(CanaryKeywordBoosterTest, NothingConfidentLeavesTheTranscriptAsItIs) {
    const std::string transcript = "  the  kube was   here ";
    const auto result =
        booster(0.1f, true)
            .rewrite(transcript, {detection("Kubernetes", -5.5f), detection("cube", kNaN), detection("kube", -9.0f)},
                     10.0);
    EXPECT_EQ(result, (CanaryKeywordBooster::Result{transcript, {}, {}}));
    EXPECT_EQ(booster().rewrite(transcript, {}, 10.0).text, transcript);
}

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

TEST(CanaryKeywordBoosterTest, DetectedTermsSortByScalars) {
    const auto result = booster(0.99f).rewrite(
        "x",
        {detection("beta", -1), detection("Alpha", -1), detection("\xC3\xA9t\xC3\xA9", -1), detection("alpha2", -1)},
        1.0);
    EXPECT_EQ(result.detected, (Texts{"Alpha", "alpha2", "beta", "\xC3\xA9t\xC3\xA9"}));
}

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

TEST(CanaryKeywordBoosterTest, TermWrittenWithPunctuationIsNotAddedAgain) {
    const auto result = booster(0.5f, true).rewrite("we use kube-net here", {detection("kubenet", -1.0f, 9.0)}, 10.0);
    EXPECT_EQ(result.text, "we use kube-net here");
    EXPECT_TRUE(result.applied.empty());
    EXPECT_EQ(result.detected, (Texts{"kubenet"}));
}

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

TEST(CanaryKeywordBoosterTest, EmptyTranscriptGetsNothing) {
    const auto result = booster(0.1f, true).rewrite("   ", {detection("kube", -1.0f, 1.0)}, 10.0);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.detected, (Texts{"kube"}));
    EXPECT_TRUE(result.applied.empty());
}

TEST(CanaryKeywordBoosterTest, NormalizeDropsPunctuationOnly) {
    EXPECT_EQ(CanaryKeywordBooster::normalize("Kube-Net, \xC2\xABOK\xC2\xBB! 3+4"), "kubenet ok 3+4");
}

TEST(CanaryKeywordBoosterTest, LoadAndBoostOverTheStandInCtcSet) {
    namespace ctc = testsupport::ctc;
    testsupport::TempFolder temp("canary-booster");
    const testsupport::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", temp.path().string());
    ctc::registerCtcExecutors();
    ctc::writeTinyFolder(temp / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml");
    const bool wasOffline = ModelHub::offlineMode();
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
    const auto result = loaded.boost("the dig barked", ctc::codedAudio(codes), vocabulary);
    EXPECT_EQ(result.detected, (Texts{"Dog"}));
    EXPECT_EQ(result.applied, (Texts{"Dog"}));
    EXPECT_EQ(result.text, "the Dog barked");
}

}  // namespace
}  // namespace vocalith
