/*
 * Pins the wording and case tag of Supertonic3Error, and the fixed tables and defaults that
 * callers of Supertonic3Constants rely on. The error test builds values through the factory
 * functions and compares case, what() and errorDescription() against literal text, so a change of
 * wording, order or punctuation fails here. The constants test checks the language list and then
 * the two lookups that take a language code, including codes that are not in the list. Nothing is
 * loaded from disk and the tests share no state.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using vocalith::Supertonic3Error;
namespace C = vocalith::Supertonic3Constants;

TEST(Supertonic3ErrorTests, EveryCaseDescribesItself) {
    // The message for an unsupported language lists the codes in table order, not sorted, so
    // reordering the table breaks this text as well as the front and back checks in the Constants
    // test.
    const std::string all =
        "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, "
        "pt, ro, ru, sk, sl, sv, tr, uk, vi, na";
    struct Row {
        Supertonic3Error error;
        Supertonic3Error::Case errorCase;
        std::string message;
    };
    // Arguments appear in the message in the order given: textTooLong(80, 70) reports 80 as the
    // length and 70 as the limit. A shape with no dimensions must print as "[]". In the
    // invalidTensorShape row the first "tensor" of "tensor tensor" is the name passed in and the
    // second is fixed wording.
    const std::vector<Row> rows{
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), Supertonic3Error::Case::modelFileNotFound,
         "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad"), Supertonic3Error::Case::corruptedModel,
         "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)"},
        {Supertonic3Error::downloadFailed("voice F2 missing after download"), Supertonic3Error::Case::downloadFailed,
         "Supertonic3 download failed: voice F2 missing after download"},
        {Supertonic3Error::unsupportedLanguage("zh"), Supertonic3Error::Case::unsupportedLanguage,
         "Supertonic3 unsupported language 'zh'. Available: " + all},
        {Supertonic3Error::voiceStyleLoadFailed("/v/F1.json", "decode: x"),
         Supertonic3Error::Case::voiceStyleLoadFailed, "Supertonic3 voice style load failed at /v/F1.json: decode: x"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {1, 50, 128}),
         Supertonic3Error::Case::voiceStyleShapeMismatch,
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {}),
         Supertonic3Error::Case::voiceStyleShapeMismatch,
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got []"},
        {Supertonic3Error::unicodeIndexerLoadFailed("why"), Supertonic3Error::Case::unicodeIndexerLoadFailed,
         "Supertonic3 unicode_indexer.json load failed: why"},
        {Supertonic3Error::configLoadFailed("why"), Supertonic3Error::Case::configLoadFailed,
         "Supertonic3 tts.json load failed: why"},
        {Supertonic3Error::textTooLong(80, 70), Supertonic3Error::Case::textTooLong,
         "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {Supertonic3Error::inferenceFailed("vocoder", "boom"), Supertonic3Error::Case::inferenceFailed,
         "Supertonic3 vocoder inference failed: boom"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1, 128]", "len=3"),
         Supertonic3Error::Case::invalidTensorShape,
         "Supertonic3 tensor tensor shape mismatch: expected [1, 128], got len=3"},
        {Supertonic3Error::notInitialized(), Supertonic3Error::Case::notInitialized,
         "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), Supertonic3Error::Case::emptyText,
         "Supertonic3 received empty text after normalization."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.errorCase(), row.errorCase);
        EXPECT_EQ(std::string(row.error.what()), row.message);
        // Both accessors must give the same text, so a caller may log either one.
        EXPECT_EQ(row.error.errorDescription(), row.message);
    }
}

TEST(Supertonic3ErrorTests, Constants) {
    EXPECT_EQ(C::availableLanguages().size(), 32u);
    EXPECT_EQ(C::availableLanguages().front(), "en");
    EXPECT_EQ(C::availableLanguages().back(), "na");
    struct Row {
        std::string code;
        bool available;
        int maxChunk;
    };
    // Lookup is case-sensitive and a miss is not an error: "KO" is unavailable and gets the
    // general limit of 70, not the 57 of "ko". The empty code takes the same path.
    for (const Row& row : std::vector<Row>{{"en", true, 70},
                                           {"ko", true, 57},
                                           {"ja", true, 57},
                                           {"vi", true, 70},
                                           {"EN", false, 70},
                                           {"zh", false, 70},
                                           {"", false, 70},
                                           {"KO", false, 70}}) {
        EXPECT_EQ(C::isAvailableLanguage(row.code), row.available) << row.code;
        EXPECT_EQ(C::maxChunkLength(row.code), row.maxChunk) << row.code;
    }
    // Multiplying by one gives the macro a temporary to bind its reference parameter to, rather
    // than the constant itself; the value is unchanged.
    EXPECT_EQ(C::sampleRate * 1, 44100);
    EXPECT_EQ(C::textTFixed * 1, 128);
    EXPECT_FLOAT_EQ(C::defaultSpeed, 1.05f);
    EXPECT_FLOAT_EQ(C::defaultSilenceDuration, 0.05f);
    EXPECT_EQ(C::defaultTotalSteps * 1, 8);
}

}  // namespace
