/*
 * Checks a session that ties a vocabulary, a CTC model set and a rescorer together and corrects a
 * transcript from its audio. Construction is where terms get their token ids, unusable terms are
 * dropped and the similarity threshold is settled; rescore() then works with the result and gives
 * nothing when it has no input, fails or finds nothing to change. The tests run on a tiny model
 * set written to disk, so the files must exist before the models are loaded or a session is built.
 * Log lines are part of what is checked, which is why the sink is often cleared between steps. The
 * last test goes the whole way from a vocabulary file and coded audio to the corrected sentence.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTestSupport.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vocalith;
using namespace vocabularytest;
using Session = VocabularyBoostingSession;
using Detection = CtcKeywordSpotter::KeywordDetection;

class VocabularyBoostingSessionTest : public VocabularyFixture {
protected:
    // Overriding replaces the base setup, so it is called explicitly. After that the order
    // matters: the model files are written first and then loaded from the same folder.
    void SetUp() override {
        VocabularyFixture::SetUp();
        testsupport::ctc::writeTinyFolder(folder());
        models_ = CtcModels::load(folder(), CtcModelVariant::ctc110m);
    }
    fs::path folder() const { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
    // Ids given here are kept as they are, even if the tokenizer would choose others. An empty
    // list counts as having none, so the session tokenizes the term.
    static CustomVocabularyTerm withIds(const std::string& text, std::vector<int> ids) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
    }
    static CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
        CustomVocabularyContext v;
        v.terms = std::move(terms);
        return v;
    }
    // Narrows the captured log to the session's own category, so messages from other parts don't
    // disturb the exact comparisons.
    std::vector<std::string> lines() const { return messages("VocabBoosting"); }

    CtcModels models_;
};

TEST_F(VocabularyBoostingSessionTest, ConstructionGivesTermsTheirIds) {
    const auto& set = testsupport::ctc::tinySet();
    const int dog = set.idOf("\u2581dog");
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::pair<std::string, std::vector<int>>> expected;
        std::vector<std::string> lines;
    };
    // In the second case "Cat" keeps its 5, while "dog" without ids and "cat" with an empty list
    // are both encoded, hence the 2 in the message. "Cat" and "cat" both stay: construction does
    // not merge spellings that differ in case. An empty vocabulary still gives a session, with one
    // line in the log.
    const Case cases[] = {
        {"ids on every term", {withIds("Cat", {5}), withIds("Dog", {6, 7})}, {{"Cat", {5}}, {"Dog", {6, 7}}}, {}},
        {"one term without ids",
         {withIds("Cat", {5}), CustomVocabularyTerm("dog"), withIds("cat", {})},
         {{"Cat", {5}}, {"dog", {dog}}, {"cat", {set.idOf("\u2581cat")}}},
         {"Tokenized 2 vocabulary term(s) with the CTC tokenizer"}},
        {"no terms", {}, {}, {"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"}},
    };
    for (const auto& c : cases) {
        // The lines under test are written by the constructor, so leftovers from the previous case
        // have to go first.
        sink_->clear();
        const Session session(vocabulary(c.terms), models_, VocabularyRescorer::Config{}, {});
        std::vector<std::pair<std::string, std::vector<int>>> terms;
        for (const auto& t : session.vocabulary().terms)
            terms.emplace_back(t.text, t.ctcTokenIds.value_or(std::vector<int>{}));
        EXPECT_EQ(terms, c.expected) << c.name;
        EXPECT_EQ(lines(), c.lines) << c.name;
        // The blank comes right after the last piece: with n pieces numbered from 0 its id is n.
        EXPECT_EQ(session.spotter().blankId(), static_cast<int>(models_.vocabulary.size())) << c.name;
    }
}

TEST_F(VocabularyBoostingSessionTest, UntokenisableTermsAreDroppedAndNotCounted) {
    // Without "<unk>" and "▁" a text of pieces the set lacks encodes to nothing.
    const auto& set = testsupport::ctc::tinySet();
    std::vector<std::string> pieces = set.pieces;
    // The pieces are renamed in place rather than removed, so the ids of all the others stay the
    // same.
    pieces[static_cast<size_t>(set.idOf("<unk>"))] = "<none>";
    pieces[static_cast<size_t>(set.idOf("\u2581"))] = "<gone>";
    // The models were loaded in SetUp, but the changed tokenizer still takes effect because the
    // session reads it when it is built. The temporary stream closes at the end of this statement,
    // so the file is complete by then.
    std::ofstream(folder() / "tokenizer.json") << testsupport::ctc::tokenizerJson(pieces, set.merges);
    std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("\u2603\u2603"), CustomVocabularyTerm("dog")};
    // Twelve terms go in and eleven stay. The ten with ready ids don't count as tokenized, so the
    // message speaks of 1 term, "dog".
    for (int i = 0; i < 10; ++i) terms.push_back(withIds("Term" + std::to_string(i), {1}));
    const Session session(vocabulary(terms), models_, VocabularyRescorer::Config{}, {});
    ASSERT_EQ(session.vocabulary().terms.size(), 11u);
    EXPECT_EQ(session.vocabulary().terms[0].text, "dog");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Tokenized 1 vocabulary term(s) with the CTC tokenizer",
                                                 "Vocabulary term '\u2603\u2603' produced no CTC tokens; dropped"}));
    EXPECT_EQ(session.vocabSizeConfig().minSimilarity, 0.55f);  // 11 usable terms
}

TEST_F(VocabularyBoostingSessionTest, EffectiveThresholdsAreOnlyEverRaised) {
    struct Case {
        size_t terms;
        std::optional<float> given;
        float expected;
    };
    // Without a given value the size decides: 0.52 up to 10 terms, 0.55 from 11 to 100, 0.6 from
    // 101. A given value is lifted to 0.52 if it is lower, whatever the size: 0.4 with 101 terms
    // becomes 0.52, not 0.6. A higher one such as 0.7 is kept.
    const Case cases[] = {{10, std::nullopt, 0.52f}, {11, std::nullopt, 0.55f}, {100, std::nullopt, 0.55f},
                          {101, std::nullopt, 0.6f}, {10, 0.4f, 0.52f},         {101, 0.4f, 0.52f},
                          {10, 0.7f, 0.7f}};
    for (const auto& c : cases) {
        std::vector<CustomVocabularyTerm> terms;
        for (size_t i = 0; i < c.terms; ++i) terms.push_back(withIds("Term" + std::to_string(i), {1}));
        Session::Thresholds thresholds;
        thresholds.minSimilarity = c.given;
        const Session session(vocabulary(terms), models_, VocabularyRescorer::Config{}, thresholds);
        EXPECT_EQ(session.effectiveMinSimilarity(), c.expected) << c.terms;
        // These three were not set above, so they show the defaults, and they don't change with
        // the number of terms.
        EXPECT_EQ(session.effectiveCbw(), 4.5f) << c.terms;
        EXPECT_EQ(session.thresholds().marginSeconds, 0.5);
        EXPECT_EQ(session.thresholds().detectionMinScore, -6.5f);
    }
}

TEST_F(VocabularyBoostingSessionTest, RescoreWithoutInputsOrWithAFailingSpotterGivesNone) {
    const std::vector<TokenTiming> timings{{"\u2581cat", 1, 0.1, 0.3, 0.9f}};
    const std::vector<float> audio(16000, 0.0f);
    const Session session(vocabulary({withIds("Cat", {1})}), models_, VocabularyRescorer::Config{}, {});
    // Missing timings or missing audio is a normal way out: no result and, as checked below, no
    // log line. A failed prediction gives no result either but leaves a message.
    EXPECT_EQ(session.rescore("cat", {}, audio), std::nullopt);
    EXPECT_EQ(session.rescore("cat", timings, {}), std::nullopt);
    EXPECT_TRUE(lines().empty());
    // An encoder whose output has another name: the prediction fails.
    testsupport::ctc::EncoderOptions broken;
    broken.outputName = "something_else";
    testsupport::ctc::writeTinyFolder(folder_.path() / "broken", {}, broken);
    const Session failing(vocabulary({withIds("Cat", {1})}),
                          CtcModels::loadDirect(folder_.path() / "broken", CtcModelVariant::ctc110m),
                          VocabularyRescorer::Config{}, {});
    sink_->clear();
    EXPECT_EQ(failing.rescore("cat", timings, audio), std::nullopt);
    ASSERT_EQ(lines().size(), 1u);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The rest of the message is left open.
    EXPECT_EQ(lines()[0].rfind("Vocabulary rescoring failed: ", 0), 0u) << lines()[0];
    // A model set that never loaded: the same failed prediction, not a null model dereferenced.
    const Session unloaded(vocabulary({withIds("Cat", {1})}), CtcModels{}, VocabularyRescorer::Config{}, {});
    sink_->clear();
    EXPECT_EQ(unloaded.rescore("cat", timings, audio), std::nullopt);
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "Vocabulary rescoring failed: ASR processing failed: CTC MelSpectrogram model is not loaded"});
}

TEST(VocabularyBoostingSessionDetections, DetectedTermTexts) {
    const auto detection = [](const std::string& text, float score, double start) {
        Detection d;
        d.term = CustomVocabularyTerm(text);
        d.score = score;
        d.startTime = start;
        return d;
    };
    struct Case {
        const char* name;
        std::vector<Detection> detections;
        std::vector<std::string> expected;
    };
    // MARSEILLE has the better score, but Marseille starts earlier, at 1.0 against 2.0, so its
    // spelling is kept and it comes before Kube at 1.5. The minimum is inclusive: -6.5 stays and
    // -6.51 goes.
    const Case cases[] = {
        {"none", {}, {}},
        {"earliest spelling of a case duplicate",
         {detection("MARSEILLE", -1, 2.0), detection("Marseille", -2, 1.0), detection("Kube", -1, 1.5)},
         {
             "Marseille",
             "Kube",
         }},
        {"exactly the minimum counts", {detection("Cat", -6.5f, 0), detection("Dog", -6.51f, 0)}, {"Cat"}},
        {"equal starts keep their order", {detection("B", 0, 1), detection("A", 0, 1)}, {"B", "A"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Session::detectedTermTexts(c.detections, -6.5f), c.expected) << c.name;
}

// In a child process, where the process-wide value is made afresh.
int inChild(const std::function<bool()>& body) {
    const pid_t pid = fork();
    // The verdict travels back as the exit code. _exit leaves without running the exit handlers or
    // flushing the buffers that the child inherited from the test process.
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash in the body fails the caller's check for 0 as
    // well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VocabularyBoostingSessionConfig, ItnDefaultConfigReadsTheEnvironmentOnce) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        VocabularyRescorer::Config expected;
    };
    // Pivot 4, exponent 3.5 and the switched-off rescue arrive in the config. The 0.9 does not:
    // both similarity values remain at 0.3 and 0.5, as with no variables set.
    const Case cases[] = {
        {{}, {true, 3, 1, 2.0f, 0.3f, 0.5f, true, false}},
        {{{"VOCAL_CBW_TAPER_PIVOT", "4"},
          {"VOCAL_CBW_TAPER_EXP", "3.5"},
          {"VOCAL_SPOTTER_MIN_SIM", "0.9"},
          {"VOCAL_SPOTTER_RESCUE", "off"}},
         {true, 3, 4, 3.5f, 0.3f, 0.5f, false, false}},
    };
    const char* names[] = {"VOCAL_CBW_TAPER_PIVOT", "VOCAL_CBW_TAPER_EXP", "VOCAL_SPOTTER_MIN_SIM",
                           "VOCAL_SPOTTER_MIN_SIM_MULTI", "VOCAL_SPOTTER_RESCUE"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The parent must not have asked for this config before the fork, or the child would
        // inherit the value already made.
        const int status = inChild([&] {
            // Clears all five names first, so variables set in the surrounding shell can't reach
            // the case.
            for (const char* name : names) unsetenv(name);
            for (const auto& [name, value] : c.environment) setenv(name, value, 1);
            const auto first = Session::itnDefaultConfig();
            // Changing every variable after the first call shows that the second call returns the
            // stored value and does not read the environment again.
            for (const char* name : names) setenv(name, "7", 1);
            return first == c.expected && Session::itnDefaultConfig() == c.expected;
        });
        EXPECT_EQ(status, 0) << "case " << i;
    }
}

}  // namespace

namespace {

using namespace vocalith;
using namespace vocabularytest;

class VocabularyBoostingEndToEnd : public VocabularyFixture {};

TEST_F(VocabularyBoostingEndToEnd, AClipThatSpellsTheTermCorrectsTheText) {
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    testsupport::ctc::writeTinyFolder(folder);
    // Offline, so loading has to make do with the files just written and no download is attempted.
    ModelHub::setOfflineMode(true);
    const auto path = folder_.write("vocabulary.txt", "Kubernetes\n");
    auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
    const VocabularyBoostingSession session(vocabulary, models, VocabularyRescorer::Config{}, {});
    const auto& set = testsupport::ctc::tinySet();
    // 0.08 s per block: "kubernetties" is heard over blocks 4…9.
    const std::vector<TokenTiming> timings{{"\u2581we", 1, 0.0, 0.24, 0.9f},
                                           {"\u2581use", 2, 0.24, 0.32, 0.9f},
                                           {"\u2581kuber", 3, 0.32, 0.56, 0.6f},
                                           {"netties", 4, 0.56, 0.80, 0.6f},
                                           {"\u2581today", 5, 0.80, 1.2, 0.9f}};
    struct Case {
        const char* name;
        std::vector<int> codes;
        std::optional<std::string> expected;
    };
    // One code per block: the four pieces of the term sit in blocks 4 to 7, within the span of the
    // misheard words. Sixteen blocks make 1.28 s, enough to cover the last timing, which ends at
    // 1.2 s.
    const Case cases[] = {
        {"the term spelt",
         {0, 0, 0, 0, set.codeOf("\u2581kube"), set.codeOf("r"), set.codeOf("net"), set.codeOf("es"), 0, 0, 0, 0, 0, 0,
          0, 0},
         "we use Kubernetes today"},
    };
    // Words that resemble no term over a clip without it.
    const std::vector<TokenTiming> plain{{"\u2581we", 1, 0.0, 0.24, 0.9f},
                                         {"\u2581use", 2, 0.24, 0.32, 0.9f},
                                         {"\u2581cat", 3, 0.32, 0.80, 0.6f},
                                         {"\u2581today", 5, 0.80, 1.2, 0.9f}};
    // A run that changes nothing comes back as no value, not as an output holding the same text.
    EXPECT_EQ(session.rescore("we use cat today", plain, testsupport::ctc::codedAudio(std::vector<int>(16, 0))),
              std::nullopt);
    for (const auto& c : cases) {
        const auto output =
            session.rescore("we use kuber netties today", timings, testsupport::ctc::codedAudio(c.codes));
        // Has to stop the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(output.has_value(), c.expected.has_value()) << c.name;
        if (!output) continue;
        EXPECT_EQ(output->text, *c.expected) << c.name;
        EXPECT_TRUE(output->wasModified) << c.name;
        // Counts the entries marked for replacement instead of taking the length of the list, so
        // an entry without that mark would not upset the check.
        EXPECT_EQ(std::count_if(output->replacements.begin(), output->replacements.end(),
                                [](const auto& r) { return r.shouldReplace; }),
                  1)
            << c.name;
        // The detected term is reported in the spelling of the vocabulary file.
        EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Kubernetes"}) << c.name;
    }
}

}  // namespace
