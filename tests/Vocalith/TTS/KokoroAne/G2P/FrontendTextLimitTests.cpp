// The Kokoro phonemisers take a text at the front end's limit and refuse one byte more with their
// own error, and a call at the limit holds its memory to a bound.
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TextOfSize.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/kokoro/japanese/JapaneseDictionaryWriter.hpp"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace vocalith {
namespace {

constexpr std::size_t kLimit = FrontendTextLimit::bytes;

struct Phonemiser {
    const char* name;
    std::string unit;  // what the text at the limit repeats: the language's words, marks and digits
    // `sentBytes`: the size of the text the given one was written from (FrontendTextLimit::sent).
    std::function<std::string(const std::string& text, std::size_t sentBytes)> phonemize;
};

std::vector<Phonemiser> phonemisers(const std::filesystem::path& dictionary) {
    auto english = std::make_shared<KokoroAneEnglishPhonemizer>(
        KokoroAneEnglishPhonemizer{std::make_shared<const PhonemeLexicon>(PhonemeLexicon{{"cat", {"k", "æ", "t"}}}),
                                   std::make_shared<const PhonemeLexicon>(),
                                   {},
                                   {",", "."},
                                   false});
    auto french = std::make_shared<FrenchG2P>(KokoroAneLexicon::empty(),
                                              [](const std::string&) { return std::optional<std::string>("a"); });
    auto mandarin = std::make_shared<MandarinG2P>(MandarinPinyinDict({}, {{U'你', {"nǐ"}}, {U'好', {"hǎo"}}}),
                                                  MandarinCustomLexicon::empty());
    auto japanese = std::make_shared<JapaneseG2P>(dictionary);
    return {
        {"English", "The cat's x-ray, 42 cats. ",
         [english](const std::string& text, std::size_t sent) {
             return english->phonemize(
                 text, [](const std::string&) { return std::optional<std::vector<std::string>>({"a"}); }, sent);
         }},
        {"Spanish", "El perro come carne, ¿no? ",
         [](const std::string& text, std::size_t sent) {
             return SpanishG2P::phonemize(text, KokoroAneLexicon::empty(), sent);
         }},
        {"French", "Le chien mange la viande. ",
         [french](const std::string& text, std::size_t sent) { return french->phonemize(text, sent); }},
        {"Mandarin", "你好，你好abc 12。",
         [mandarin](const std::string& text, std::size_t sent) { return mandarin->phonemize(text, sent); }},
        {"Japanese", "日本語をabc、12かなカナ漢字。",
         [japanese](const std::string& text, std::size_t sent) { return japanese->phonemize(text, {}, sent); }},
    };
}

class KokoroFrontendTextLimit : public ::testing::Test {
protected:
    void SetUp() override {
        auto layout = programkit::standardJapaneseDictionary();
        layout.words = "日本語\n";
        programkit::writeMecabDictionary(folder_.path(), layout);
    }
    std::vector<Phonemiser> phonemisers() const { return vocalith::phonemisers(folder_.path()); }

private:
    harness::TempFolder folder_;
};

TEST_F(KokoroFrontendTextLimit, EveryPhonemiserTakesTheLimitAndRefusesOneByteMore) {
    for (const Phonemiser& phonemiser : phonemisers()) {
        SCOPED_TRACE(phonemiser.name);
        const std::string atLimit = testsupport::textOfSize(phonemiser.unit, kLimit);
        EXPECT_FALSE(phonemiser.phonemize(atLimit, FrontendTextLimit::theText).empty());
        const auto refusal = [&](const std::string& text, std::size_t sent) {
            const auto refused = testsupport::caught<KokoroAneError>([&] { phonemiser.phonemize(text, sent); });
            const auto* payload = refused ? refused->as<KokoroAneError::InputProcessingFailed>() : nullptr;
            return payload ? payload->text : std::string("(none)");
        };
        EXPECT_EQ(refusal(atLimit + "a", FrontendTextLimit::theText), FrontendTextLimit::refusal(kLimit + 1));
        // A normaliser's output is judged by the size of what the caller sent, and held to sixteen times
        // the limit whatever size is stated.
        EXPECT_EQ(refusal(phonemiser.unit, kLimit + 1), FrontendTextLimit::refusal(kLimit + 1));
        const std::string overDerived = testsupport::textOfSize(phonemiser.unit, FrontendTextLimit::derivedBytes + 1);
        for (const std::size_t sent : {std::size_t{0}, std::size_t{5}, kLimit})
            EXPECT_EQ(refusal(overDerived, sent), FrontendTextLimit::derivedRefusal(overDerived.size())) << sent;
    }
}

TEST(FrontendTextLimitTests, TheSentTextAndTheTextGivenAreEachHeldToTheirLimit) {
    // Every size around both limits, each with no stated sent text and with sent sizes around the limit.
    const std::size_t derived = FrontendTextLimit::derivedBytes;
    const std::vector<std::size_t> sizes{0, 1, kLimit - 1, kLimit, kLimit + 1, derived - 1, derived, derived + 1};
    const std::vector<std::size_t> sents{FrontendTextLimit::theText, 0, 5, kLimit - 1, kLimit, kLimit + 1};
    for (const std::size_t size : sizes) {
        const std::string text(size, 'a');
        for (const std::size_t sent : sents) {
            const std::size_t judged = sent == FrontendTextLimit::theText ? size : sent;
            const std::string expected = judged > kLimit  ? FrontendTextLimit::refusal(judged)
                                         : size > derived ? FrontendTextLimit::derivedRefusal(size)
                                                          : "(none)";
            std::string got = "(none)";
            try {
                FrontendTextLimit::check(text, sent, [](std::string message) { return std::runtime_error(message); });
            } catch (const std::runtime_error& error) {
                got = error.what();
            }
            EXPECT_EQ(got, expected) << "size " << size << ", sent " << sent;
        }
    }
    EXPECT_EQ(FrontendTextLimit::derivedRefusal(derived + 1),
              "normalised text of 1048577 bytes is over the front end's limit of 1048576 for a text written from one "
              "within 65536");
}

TEST_F(KokoroFrontendTextLimit, ACallAtTheLimitStaysWithinItsMemoryBound) {
    // Under the sanitizers every freed block waits in quarantine, so the peak is near all that the
    // call allocates: the Japanese phonemiser, the costliest, comes to some 850 bytes a byte of text,
    // 56 MB.
    constexpr std::int64_t bound = std::int64_t{96} << 20;
    for (const Phonemiser& phonemiser : phonemisers()) {
        const std::string atLimit = testsupport::textOfSize(phonemiser.unit, kLimit);
        const testsupport::ChildOutcome outcome = testsupport::runInChild(
            [&] { return phonemiser.phonemize(atLimit, FrontendTextLimit::theText).empty() ? 1 : 0; },
            {.residentGrowthBytes = bound});
        EXPECT_TRUE(outcome.passed()) << phonemiser.name << ": " << outcome.describe();
        std::printf("%s at the limit: %.1f MB\n", phonemiser.name, static_cast<double>(outcome.peakGrowth) / 1e6);
    }
}

}  // namespace
}  // namespace vocalith
