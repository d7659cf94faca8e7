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

namespace vocalith {
namespace {

constexpr std::size_t kLimit = FrontendTextLimit::bytes;

struct Phonemiser {
    const char* name;
    std::string unit;  // what the text at the limit repeats: the language's words, marks and digits
    std::function<std::string(const std::string& text)> phonemize;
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
         [english](const std::string& text) {
             return english->phonemize(
                 text, [](const std::string&) { return std::optional<std::vector<std::string>>({"a"}); });
         }},
        {"Spanish", "El perro come carne, ¿no? ",
         [](const std::string& text) { return SpanishG2P::phonemize(text, KokoroAneLexicon::empty()); }},
        {"French", "Le chien mange la viande. ", [french](const std::string& text) { return french->phonemize(text); }},
        {"Mandarin", "你好，你好abc 12。", [mandarin](const std::string& text) { return mandarin->phonemize(text); }},
        {"Japanese", "日本語をabc、12かなカナ漢字。",
         [japanese](const std::string& text) { return japanese->phonemize(text); }},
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
    testsupport::TempFolder folder_;
};

TEST_F(KokoroFrontendTextLimit, EveryPhonemiserTakesTheLimitAndRefusesOneByteMore) {
    for (const Phonemiser& phonemiser : phonemisers()) {
        SCOPED_TRACE(phonemiser.name);
        const std::string atLimit = testsupport::textOfSize(phonemiser.unit, kLimit);
        EXPECT_FALSE(phonemiser.phonemize(atLimit).empty());
        const auto refused = testsupport::caught<KokoroAneError>([&] { phonemiser.phonemize(atLimit + "a"); });
        ASSERT_TRUE(refused);
        const auto* payload = refused->as<KokoroAneError::InputProcessingFailed>();
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->text, FrontendTextLimit::refusal(kLimit + 1));
    }
}

TEST_F(KokoroFrontendTextLimit, ACallAtTheLimitStaysWithinItsMemoryBound) {
    // Under the sanitizers every freed block waits in quarantine, so the peak is near all that the
    // call allocates: the Japanese phonemiser, the costliest, comes to some 850 bytes a byte of text,
    // 56 MB.
    constexpr std::int64_t bound = std::int64_t{96} << 20;
    for (const Phonemiser& phonemiser : phonemisers()) {
        const std::string atLimit = testsupport::textOfSize(phonemiser.unit, kLimit);
        const testsupport::ChildOutcome outcome = testsupport::runInChild(
            [&] { return phonemiser.phonemize(atLimit).empty() ? 1 : 0; }, {.residentGrowthBytes = bound});
        EXPECT_TRUE(outcome.passed()) << phonemiser.name << ": " << outcome.describe();
        std::printf("%s at the limit: %.1f MB\n", phonemiser.name, static_cast<double>(outcome.peakGrowth) / 1e6);
    }
}

}  // namespace
}  // namespace vocalith
