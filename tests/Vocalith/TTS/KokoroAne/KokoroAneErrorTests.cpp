/*
 * Pins the text of the errors and the data behind it. Each table row builds an error through its
 * factory, and the loop requires the case, what() and errorDescription() to agree with the row.
 * Separate tests cover a prediction failure whose cause has no readable message, and the variant
 * names that the voice error puts into its text.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace vocalith {
namespace {

// The factories format what they are given without judging it: a length of 3 still yields the "too
// long" text, and the frame message prints the 4096 passed in rather than a constant. An empty
// voice list leaves "Available: " with its trailing blank. A prediction failure appends the
// message of its cause, even when that cause is another KokoroAneError.
TEST(KokoroAneErrorTests, EveryCaseRendersItsMessage) {
    using E = KokoroAneError;
    struct Case {
        E error;
        E::Case errorCase;
        std::string message;
    };
    const std::vector<Case> cases{
        {E::modelNotLoaded("mecab"), E::Case::modelNotLoaded,
         "KokoroAne model 'mecab' not loaded. Call initialize() first."},
        {E::downloadFailed("HTTP 503"), E::Case::downloadFailed, "KokoroAne download failed: HTTP 503"},
        {E::vocabMissing("/m/kokoro/vocab.json"), E::Case::vocabMissing,
         "KokoroAne vocab.json not found at /m/kokoro/vocab.json."},
        {E::vocabParseFailed("/m/vocab.json", "not an object"), E::Case::vocabParseFailed,
         "KokoroAne vocab.json at /m/vocab.json is malformed: not an object"},
        {E::voicePackMissing("/m/voices/af_x.bin"), E::Case::voicePackMissing,
         "KokoroAne voice pack not found at /m/voices/af_x.bin."},
        {E::voiceNotFound("zf_x", KokoroAneVariant::mandarin, {"zf_a", "zm_b"}), E::Case::voiceNotFound,
         "KokoroAne voice 'zf_x' is not available for the mandarin variant. Available: zf_a, zm_b"},
        {E::voiceNotFound("x", KokoroAneVariant::french, {}), E::Case::voiceNotFound,
         "KokoroAne voice 'x' is not available for the french variant. Available: "},
        {E::invalidVoicePack("short read"), E::Case::invalidVoicePack, "KokoroAne voice pack is invalid: short read"},
        {E::phonemeSequenceTooLong(600), E::Case::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {E::phonemeSequenceTooLong(3), E::Case::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 3 characters (max 510)."},
        {E::inputProcessingFailed("(empty input)"), E::Case::inputProcessingFailed,
         "KokoroAne input processing failed: (empty input)"},
        {E::acousticFramesExceedCap(4100, 4096), E::Case::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=4100 frames > MAX_FRAMES=4096. Chunk the input."},
        {E::predictionFailed("decoder", std::make_exception_ptr(std::runtime_error("out of memory"))),
         E::Case::predictionFailed, "KokoroAne stage 'decoder' failed: out of memory"},
        {E::predictionFailed("albert", std::make_exception_ptr(E::downloadFailed("gone"))), E::Case::predictionFailed,
         "KokoroAne stage 'albert' failed: KokoroAne download failed: gone"},
        {E::unexpectedOutputShape("f0", "[1, 2]", "[3]"), E::Case::unexpectedOutputShape,
         "KokoroAne stage 'f0' returned unexpected shape (expected [1, 2], got [3])."},
        {E::nonFiniteModelOutput("vocoder", "audio"), E::Case::nonFiniteModelOutput,
         "KokoroAne stage 'vocoder' returned non-finite values in 'audio'. The CoreML runtime mis-executed the "
         "model on this OS (seen on iOS 27 betas, see Vocalith issue #738)."},
        {E::audioConversionFailed("rate 0"), E::Case::audioConversionFailed,
         "KokoroAne audio conversion failed: rate 0"},
    };
    // Collects distinct cases, since several rows may share one.
    std::set<E::Case> seen;
    for (const Case& c : cases) {
        // Names the row in a failure, as the expectations below are the same for all rows.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        EXPECT_EQ(std::string(c.error.what()), c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
        seen.insert(c.errorCase);
    }
    // Seventeen rows, three of them second examples of a case, leave 14. The number does not
    // notice a new enumerator by itself: add a row and raise it together.
    EXPECT_EQ(seen.size(), 14u);
}

TEST(KokoroAneErrorTests, APredictionFailureWithoutAMessageReadsAsTheGenericText) {
    // The cause here is an int, which has no what() to quote. The call below passes an empty
    // exception pointer, which must be caught before any rethrow, because rethrowing a null
    // pointer is undefined. Both fall back to the generic sentence, whose apostrophe is the
    // typographic one.
    EXPECT_EQ(std::string(KokoroAneError::predictionFailed("s", std::make_exception_ptr(42)).what()),
              "KokoroAne stage 's' failed: The operation couldn’t be completed.");
    EXPECT_EQ(std::string(KokoroAneError::predictionFailed("s", nullptr).what()),
              "KokoroAne stage 's' failed: The operation couldn’t be completed.");
}

TEST(KokoroAneErrorTests, VariantsInOrderWithLowerCaseRawValues) {
    const std::vector<std::string> names{"english", "mandarin", "japanese", "spanish", "french"};
    const auto cases = allCases<KokoroAneVariant>();
    // Stops on a different count, so that indexing by i below stays in range.
    ASSERT_EQ(cases.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each position equals the enumerator's numeric value, from english at 0 to french at 4,
        // so reordering the enumeration fails here.
        EXPECT_EQ(static_cast<std::size_t>(cases[i]), i);
        EXPECT_EQ(rawValue(cases[i]), names[i]);
        EXPECT_EQ(fromRawValue<KokoroAneVariant>(names[i]), cases[i]);
    }
    EXPECT_EQ(fromRawValue<KokoroAneVariant>("English"), std::nullopt);
    EXPECT_EQ(fromRawValue<KokoroAneVariant>(""), std::nullopt);
}

}  // namespace
}  // namespace vocalith
