// One call of the synthesis front end takes at most FrontendTextLimit::bytes of text: every entry
// point the engines call takes a text at the limit and refuses one byte more with the front end's
// error, and a call at the limit holds its memory to a bound.
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TextOfSize.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::caught;

constexpr std::size_t kLimit = FrontendTextLimit::bytes;

std::optional<std::string> unchanged(const std::string& text) { return text; }

struct EntryPoint {
    const char* name;
    std::function<void(const std::string& text)> call;
};

std::vector<EntryPoint> entryPoints(const std::filesystem::path& models) {
    return {
        {"SSMLProcessor::process", [](const std::string& text) { SSMLProcessor::process(text); }},
        {"normalizeForFrontend",
         [](const std::string& text) { EnglishTextNormalizer::normalizeForFrontend(text, unchanged); }},
        {"spellRomanEnumerators",
         [](const std::string& text) {
             EnglishTextNormalizer::spellRomanEnumerators(std::u16string(text.begin(), text.end()));
         }},
        {"spellNumericForms",
         [](const std::string& text) {
             EnglishTextNormalizer::spellNumericForms(std::u16string(text.begin(), text.end()));
         }},
        {"NemoTextNormalizer::normalize",
         [](const std::string& text) {
             const NemoTextNormalizer::Library echo{[](const char*, const char*) -> char* { return nullptr; },
                                                    [](char*) {}};
             NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::japanese, echo);
         }},
        // No model files: under "CI" the word past the check gives none.
        {"G2PModel::phonemize", [models](const std::string& text) { G2PModel(models).phonemize(text); }},
        {"MultilingualG2PModel::phonemize",
         [models](const std::string& text) {
             MultilingualG2PModel(models).phonemize(text, MultilingualG2PLanguage::french);
         }},
    };
}

TEST(FrontendTextLimit, EveryEntryPointTakesTheLimitAndRefusesOneByteMore) {
    const harness::TempFolder models;
    const harness::ScopedEnvironmentVariable ci("CI", "1");
    const std::string atLimit = testsupport::textOfSize("<s x='21st (iv) 3:05 pm'>word</s> ", kLimit);
    const std::string overLimit = atLimit + "a";
    for (const EntryPoint& entry : entryPoints(models.path())) {
        SCOPED_TRACE(entry.name);
        EXPECT_FALSE(caught<TTSError>([&] { entry.call(atLimit); }));
        const std::optional<TTSError> refused = caught<TTSError>([&] { entry.call(overLimit); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->errorCase(), TTSError::Case::processingFailed);
        EXPECT_EQ(std::string(refused->what()),
                  "Processing failed: text of 65537 bytes is over the front end's limit of 65536");
    }
}

// The shapes that cost most per byte, at the limit: one markup attribute as long as the text allows,
// and prose full of the forms the English rules rewrite (the library's grammar, which reads a long
// text in pieces, is held to its own bound by its tests).
TEST(FrontendTextLimit, ACallAtTheLimitStaysWithinItsMemoryBound) {
    // Under the sanitizers every freed block waits in quarantine, so the peak is near all that the
    // call allocates: some 400 bytes a byte of prose, 26 MB.
    constexpr std::int64_t bound = std::int64_t{96} << 20;
    const std::string attribute = "<phoneme ph='" + std::string(kLimit - 40, 'a') + "'>word</phoneme>";
    const std::string prose =
        testsupport::textOfSize("On 2024-03-15 at 3:05 pm, 21 of the 1980s (iv) cost $3.5bn. ", kLimit);
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"a markup attribute", [&] { SSMLProcessor::process(testsupport::textOfSize(attribute, kLimit)); }},
        {"English prose", [&] { EnglishTextNormalizer::normalizeForFrontend(prose, unchanged); }},
    };
    for (const auto& [name, call] : calls) {
        const testsupport::ChildOutcome outcome = testsupport::runInChild(
            [&] {
                call();
                return 0;
            },
            {.residentGrowthBytes = bound});
        EXPECT_TRUE(outcome.passed()) << name << ": " << outcome.describe();
        std::printf("%s at the limit: %.1f MB\n", name, static_cast<double>(outcome.peakGrowth) / 1e6);
    }
}

}  // namespace
}  // namespace vocalith
