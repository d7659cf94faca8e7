#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::caught;
using testsupport::G2PDecoderScript;
using testsupport::LogCapture;
using harness::ScopedEnvironmentVariable;
using harness::TempFolder;
using Symbols = std::optional<std::vector<std::string>>;

// Bytes start at id 3, so 'a' (97) is 100 and the highest byte, 255, is 258; ids 0 to 2 and those
// from 259 up stand for no byte. The unsigned parameter keeps bytes such as 0x80 positive, giving
// 131.
constexpr int64_t byteId(unsigned char byte) { return int64_t{byte} + 3; }

TEST(MultilingualG2PLanguageTests, CodesPrefixesAndRawValues) {
    const std::vector<std::string> codes{"eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn"};
    const auto languages = allCases<MultilingualG2PLanguage>();
    ASSERT_EQ(languages.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The enumerators' numeric order must match the list of codes, so a language inserted in
        // the middle or moved fails here even if its own code is right.
        EXPECT_EQ(static_cast<std::size_t>(languages[i]), i);
        EXPECT_EQ(charsiuCode(languages[i]), codes[i]);
        EXPECT_EQ(rawValue(languages[i]), codes[i]);
        EXPECT_EQ(fromRawValue<MultilingualG2PLanguage>(codes[i]), languages[i]);
    }
    EXPECT_EQ(prefix(MultilingualG2PLanguage::french), "<fra>: ");
    EXPECT_EQ(prefix(MultilingualG2PLanguage::brazilianPortuguese), "<por-bz>: ");
    // Raw values are matched exactly: another case, a shorter form, a trailing space or a mere
    // beginning of a code finds no language.
    for (const char* other : {"FRA", "fr", "fra ", "", "eng"})
        EXPECT_EQ(fromRawValue<MultilingualG2PLanguage>(other), std::nullopt) << other;
}

TEST(MultilingualG2PLanguageTests, KokoroVoicesNameTheirLanguageByTheFirstTwoLetters) {
    using L = MultilingualG2PLanguage;
    // Both letters count. The first picks the language and the second has to be f or m, so "bx"
    // and "fb" give nothing although b and f are known first letters. Two letters are enough, what
    // follows them is ignored, and capitals do not match.
    const std::vector<std::pair<std::string, std::optional<L>>> cases{
        {"af_heart", L::americanEnglish},
        {"am", L::americanEnglish},
        {"bf_emma", L::britishEnglish},
        {"bm_george", L::britishEnglish},
        {"ef_dora", L::spanish},
        {"em", L::spanish},
        {"ff_siwis", L::french},
        {"fm", L::french},
        {"hf_alpha", L::hindi},
        {"hm", L::hindi},
        {"if_sara", L::italian},
        {"im", L::italian},
        {"jf_alpha", L::japanese},
        {"jm", L::japanese},
        {"pf_dora", L::brazilianPortuguese},
        {"pm", L::brazilianPortuguese},
        {"zf_xiaobei", L::mandarinChinese},
        {"zm", L::mandarinChinese},
        {"b", std::nullopt},
        {"", std::nullopt},
        {"BF", std::nullopt},
        {"Bf_emma", std::nullopt},
        {"bx", std::nullopt},
        {"xf", std::nullopt},
        {"fb", std::nullopt},
        {"\u00e9f", std::nullopt},
    };
    for (const auto& [voice, language] : cases) EXPECT_EQ(fromKokoroVoice(voice), language) << voice;
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // Both bundles are written on each call, so a test can call this again to replace a broken
    // pair while it keeps the same model object.
    void writeModels(const G2PDecoderScript& script, json encoder = testsupport::multilingualG2PEncoderBundle()) {
        testsupport::writeMultilingualG2PBundles(models_, encoder, testsupport::multilingualG2PDecoderBundle(script));
    }

    // CI is unset for the whole test because a load failure under CI answers nullopt instead of
    // throwing, which would change what the failure tests see on a build machine.
    ScopedEnvironmentVariable ci_{"CI", nullptr};
    TempFolder folder_{"mg2p-model"};
    const fs::path models_ = folder_ / "Models";
};

// The decoder's error id is "!" so that a wrong input shows in the text.
G2PDecoderScript echoScript() {
    // A vocabulary of 320 reaches past 258, the id of the last byte, so a script's table can make
    // the decoder answer ids such as 259 and 300 that stand for no byte.
    G2PDecoderScript script;
    script.error = byteId('!');
    script.vocabulary = 320;
    return script;
}

struct MultilingualCase {
    const char* name;
    std::string word;
    std::function<void(G2PDecoderScript&)> change;
    Symbols expected;
};

class MultilingualG2PBackendTest : public ::testing::TestWithParam<const char*> {
protected:
    // Kept unset here as well, so that a bundle that fails to load throws and cannot pass as one
    // of the cases that expect nullopt.
    ScopedEnvironmentVariable ci_{"CI", nullptr};
};

INSTANTIATE_TEST_SUITE_P(Backends, MultilingualG2PBackendTest, ::testing::Values("standins", "programs"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(MultilingualG2PBackendTest, PhonemizesWordsThroughTheKit) {
    const auto none = [](G2PDecoderScript&) {};
    // The twelve ids of the second case are the 7 bytes of "<fra>: " and the 5 bytes of the
    // accented word, whose two outer letters take two bytes each. Nine symbols come back, since
    // the space is dropped and each byte pair joins into one character. Nullopt and an empty list
    // differ: nullopt means that no text could be made from the ids, the empty list that the text
    // held blanks only.
    const std::vector<MultilingualCase> cases{
        {"the word comes back", "chat", none, std::vector<std::string>{"c", "h", "a", "t"}},
        {"the prefix and an accented word are twelve ids", "\u00e9t\u00e9", [](G2PDecoderScript& s) { s.whole = true; },
         std::vector<std::string>{"<", "f", "r", "a", ">", ":", "\u00e9", "t", "\u00e9"}},
        {"eos first gives none", "", none, std::nullopt},
        {"ids 0, 2 and beyond 258 vanish", "awxyzb",
         [](G2PDecoderScript& s) {
             s.table = {{byteId('w'), 0}, {byteId('x'), 2}, {byteId('y'), 259}, {byteId('z'), 300}};
         },
         std::vector<std::string>{"a", "b"}},
        {"only vanishing ids give none", "xz",
         [](G2PDecoderScript& s) {
             s.table = {{byteId('x'), 2}, {byteId('z'), 300}};
         },
         std::nullopt},
        {"a lone continuation byte gives none", "aqb",
         [](G2PDecoderScript& s) {
             s.table = {{byteId('q'), byteId(0x80)}};
         },
         std::nullopt},
        {"a decoder that never ends yields 128 ids", "chat", [](G2PDecoderScript& s) { s.stuck = byteId('a'); },
         std::vector<std::string>(128, "a")},
        {"blanks are dropped, line breaks kept", "a b\tc\nd\u00a0e\r\nf\u2003", none,
         std::vector<std::string>{"a", "b", "c", "\n", "d", "e", "\r\n", "f"}},
        {"only blanks give an empty list", " \t\u3000", none, std::vector<std::string>{}},
        {"a blank with a mark is no blank", " \u0301", none, std::vector<std::string>{" \u0301"}},
        {"symbols are characters", "\u0283\u0251\u0303", none, std::vector<std::string>{"\u0283", "\u0251\u0303"}},
        {"a decoder without ids answers 0", "chat", [](G2PDecoderScript& s) { s.vocabulary = 0; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        G2PDecoderScript script = echoScript();
        c.change(script);
        if (!g2p_tests::backendDeclares(GetParam(), script)) continue;
        // A new folder and a new model for each case keep one script's bundles from answering for
        // the next.
        const TempFolder folder("mg2p-word");
        g2p_tests::writeMultilingualModels(folder / "Models", GetParam(), script);
        MultilingualG2PModel model(folder / "Models");
        EXPECT_EQ(model.phonemize(c.word, MultilingualG2PLanguage::french), c.expected);
    }
}

TEST_F(MultilingualG2PModelTest, EachLanguageSendsItsOwnPrefix) {
    G2PDecoderScript script = echoScript();
    script.whole = true;
    writeModels(script);
    MultilingualG2PModel model(models_);
    for (const MultilingualG2PLanguage language : allCases<MultilingualG2PLanguage>()) {
        const Symbols symbols = model.phonemize("x", language);
        ASSERT_TRUE(symbols);
        // The prefix ends in a space, which is dropped as a blank: French sends "<fra>: x" and
        // gets "<fra>:x" back.
        EXPECT_EQ(joined(*symbols, ""), "<" + std::string(charsiuCode(language)) + ">:x");
    }
}

TEST_F(MultilingualG2PModelTest, MissingModelsAreNamedBeforeEitherLoads) {
    // This encoder is present but fails when loaded. With the decoder absent, the error has to
    // name the missing decoder; an encoder loaded before both files were looked for would show its
    // own failure instead.
    json broken = testsupport::multilingualG2PEncoderBundle();
    broken["failures"] = {{"load", "broken encoder"}};
    const fs::path kokoro = models_ / "kokoro";
    struct MissingCase {
        const char* name;
        json encoder;
        json decoder;
        std::string expected;
    };
    const std::vector<MissingCase> cases{
        {"nothing", nullptr, nullptr,
         "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
             (kokoro / "MultilingualG2PEncoder.mlmodelc").string()},
        {"no decoder beside an encoder that cannot load", broken, nullptr,
         "Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not found at " +
             (kokoro / "MultilingualG2PDecoder.mlmodelc").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bundles of the row before have to go, or the second row could find files that it
        // expects to be absent.
        fs::remove_all(kokoro);
        testsupport::writeMultilingualG2PBundles(models_, c.encoder, c.decoder);
        MultilingualG2PModel model(models_);
        const auto error = caught<MultilingualG2PError>([&] { model.ensureModelsAvailable(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), MultilingualG2PError::Case::modelLoadFailed);
        EXPECT_EQ(error->what(), c.expected);
    }
    // A model that fails to load passes its own error on; mended, the next call loads.
    fs::remove_all(kokoro);
    testsupport::writeMultilingualG2PBundles(models_, broken, testsupport::multilingualG2PDecoderBundle(echoScript()));
    MultilingualG2PModel model(models_);
    // The error type tells the two failures apart: a missing file is a `MultilingualG2PError`, a
    // bundle that is there but cannot load gives the `MLModelError`.
    EXPECT_THROW(model.phonemize("a", MultilingualG2PLanguage::french), coreml::MLModelError);
    writeModels(echoScript());
    // The capture starts after the failed call, so the single record belongs to the successful
    // load.
    const testsupport::LogCapture log;
    EXPECT_EQ(model.phonemize("a", MultilingualG2PLanguage::french), std::vector<std::string>{"a"});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Loaded multilingual G2P CoreML models from " + kokoro.string());
    EXPECT_EQ(log.records()[0].category, "MultilingualG2PModel");
}

TEST_F(MultilingualG2PModelTest, UnderCIALoadFailureAnswersNothingAndNamesTheWord) {
    // An empty value counts as being under CI too: the variable's presence decides, not its
    // content.
    for (const char* value : {"", "yes"}) {
        const ScopedEnvironmentVariable ci("CI", value);
        const testsupport::LogCapture log;
        MultilingualG2PModel model(models_);
        // No bundles were written, so the load fails. The word ends in a control character, which
        // the log line has to show escaped as \x01 while the accented letters stay as they are.
        EXPECT_EQ(model.phonemize("\u00e9t\u00e9\x01", MultilingualG2PLanguage::french), std::nullopt);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].message,
                  "Multilingual G2P unavailable in CI, returning nil for word: \u00e9t\u00e9\\x01");
    }
    // Outside the loop CI is unset again, and the same missing bundles now throw.
    MultilingualG2PModel model(models_);
    EXPECT_THROW(model.phonemize("chat", MultilingualG2PLanguage::french), MultilingualG2PError);
}

TEST_F(MultilingualG2PModelTest, ALogitsOutputTooSmallOrOfAnotherRankFailsTheDecoder) {
    // The first two shapes have the wrong rank. The third has the right rank but a single row of
    // 320 values, too few once the output has to cover more than one position.
    for (const std::vector<int64_t>& logits :
         {std::vector<int64_t>{1, 320}, std::vector<int64_t>{320}, std::vector<int64_t>{1, 1, 320}}) {
        SCOPED_TRACE(logits.size());
        G2PDecoderScript script = echoScript();
        script.fixedLogits = logits;
        writeModels(script);
        MultilingualG2PModel model(models_);
        const auto error =
            caught<MultilingualG2PError>([&] { model.phonemize("chat", MultilingualG2PLanguage::french); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), MultilingualG2PError::Case::decoderPredictionFailed);
        EXPECT_STREQ(error->what(), "Multilingual G2P decoder prediction failed.");
    }
}

TEST_F(MultilingualG2PModelTest, MissingOutputsAreFailedPredictions) {
    // The encoder loads, since its inputs are unchanged, and the failure shows only when its
    // answer lacks the expected output. The second half does the same with the decoder beside a
    // working encoder, so the error case tells which of the two fell short.
    writeModels(echoScript(), g2p_tests::withoutItsOutput(testsupport::multilingualG2PEncoderBundle()));
    MultilingualG2PModel first(models_);
    const auto encoderError =
        caught<MultilingualG2PError>([&] { first.phonemize("chat", MultilingualG2PLanguage::french); });
    ASSERT_TRUE(encoderError);
    EXPECT_EQ(encoderError->errorCase(), MultilingualG2PError::Case::encoderPredictionFailed);

    testsupport::writeMultilingualG2PBundles(models_, testsupport::multilingualG2PEncoderBundle(),
                                             g2p_tests::withoutItsOutput(testsupport::multilingualG2PDecoderBundle()));
    // A new model is built because `first` may already hold the encoder that was written without
    // its output.
    MultilingualG2PModel second(models_);
    const auto decoderError =
        caught<MultilingualG2PError>([&] { second.phonemize("chat", MultilingualG2PLanguage::french); });
    ASSERT_TRUE(decoderError);
    EXPECT_EQ(decoderError->errorCase(), MultilingualG2PError::Case::decoderPredictionFailed);
}

TEST_F(MultilingualG2PModelTest, FailedPredictionsAreTheModelsOwnErrors) {
    json encoder = testsupport::multilingualG2PEncoderBundle();
    // The count of 1 makes a single prediction fail. The second call on the same model succeeds,
    // so a failed prediction leaves the model usable and needs no reload by the caller.
    encoder["failures"] = {{"prediction", 1}};
    writeModels(echoScript(), encoder);
    MultilingualG2PModel model(models_);
    const auto error = caught<MultilingualG2PError>([&] { model.phonemize("chat", MultilingualG2PLanguage::french); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Multilingual G2P encoder prediction failed.");
    EXPECT_EQ(model.phonemize("chat", MultilingualG2PLanguage::french), (std::vector<std::string>{"c", "h", "a", "t"}));
}

}  // namespace
}  // namespace vocalith
