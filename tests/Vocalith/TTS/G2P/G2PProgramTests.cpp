// Both grapheme-to-phoneme pairs written as ML programs (G2PProgramWriter.hpp) that the runtime runs:
// they declare what the kit's stand-ins declare, each model call computes what a float64 peer of the
// program computes, and the models are loaded once. The word tables of G2PModelTests.cpp and
// MultilingualG2PModelTests.cpp run on both backends.
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"

#include <gtest/gtest.h>

#ifndef VOCALITH_G2P_FIXTURES
#error "VOCALITH_G2P_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::G2PDecoderScript;
using harness::TempFolder;

// The script of the reference file.
G2PDecoderScript referenceScript(const json& script) {
    G2PDecoderScript result;
    for (const auto& pair : script.at("table")) result.table[pair.at(0).get<int64_t>()] = pair.at(1).get<int64_t>();
    result.error = script.at("error").get<int64_t>();
    result.bos = script.at("bos").get<int64_t>();
    result.eos = script.at("eos").get<int64_t>();
    result.vocabulary = script.at("vocabulary").get<int64_t>();
    return result;
}

TEST(G2PProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    const TempFolder folder("g2p-twins");
    const G2PDecoderScript script = testsupport::catG2PScript();
    g2p_tests::writeEnglishModels(folder / "standins", "standins", script);
    g2p_tests::writeMultilingualModels(folder / "standins", "standins", script);
    g2p_tests::writeEnglishModels(folder / "programs", "programs", script);
    g2p_tests::writeMultilingualModels(folder / "programs", "programs", script);
    EXPECT_EQ(testsupport::folderDescriptionDifference(folder / "standins", folder / "programs"), "");
}

// One call of each model, with the inputs the engine gives and with inputs it must not give, computes
// what make_g2p_reference.py computes in float64 (fixtures/): ids and one-hot rows, exact in fp32.
TEST(G2PProgramTest, EachModelCallComputesWhatItsFloat64PeerComputes) {
    const fs::path fixtures = VOCALITH_G2P_FIXTURES;
    const json reference = json::parse(TempFolder::read(fixtures / "g2p_reference.json"));
    const TempFolder folder("g2p-reference");
    const G2PDecoderScript script = referenceScript(reference.at("script"));
    programkit::writeG2PPrograms(folder.path(), script);
    programkit::writeMultilingualG2PPrograms(folder.path(), script);
    ASSERT_EQ(reference.at("calls").size(), 6u);
    for (const json& call : reference.at("calls")) {
        const auto model = call.at("model").get<std::string>();
        SCOPED_TRACE(model + " " + call.value("case", ""));
        std::map<std::string, coreml::MLFeatureValue> inputs;
        for (const json& input : call.at("inputs"))
            inputs[input.at("name").get<std::string>()] = testsupport::referenceFeature(input);
        const auto outputs = coreml::MLModel::load(folder / "kokoro" / (model + ".mlmodelc"))
                                 ->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        for (const json& expected : call.at("outputs")) {
            const auto value = outputs->featureValue(expected.at("name").get<std::string>());
            ASSERT_TRUE(value && value->multiArrayValue());
            const coreml::MLMultiArray& array = *value->multiArrayValue();
            ASSERT_EQ(array.shape(), expected.at("shape").get<std::vector<int64_t>>());
            EXPECT_EQ(array.dataType(), coreml::MLMultiArrayDataType::float32);
            const auto& values = expected.at("values");
            ASSERT_EQ(static_cast<int64_t>(values.size()), array.count());
            for (int64_t i = 0; i < array.count(); ++i)
                ASSERT_EQ(array.valueAt(i), values.at(static_cast<size_t>(i)).get<double>()) << "element " << i;
        }
    }
}

// Both engines load their programs once: with the folder gone they still answer, through the runtime.
TEST(G2PProgramTest, TheEnginesLoadTheirProgramsOnce) {
    const harness::ScopedEnvironmentVariable ci("CI", nullptr);
    const TempFolder folder("g2p-once");
    const fs::path models = folder / "Models";
    testsupport::writeEnglishG2PFiles(models, testsupport::englishG2PVocabulary(), testsupport::catG2PScript(), true);
    G2PDecoderScript echo;
    echo.vocabulary = 320;
    g2p_tests::writeMultilingualModels(models, "programs", echo);
    G2PModel english(models);
    MultilingualG2PModel multilingual(models);
    EXPECT_EQ(english.phonemize("cat"), (std::vector<std::string>{"k", "\u00e6", "t"}));
    EXPECT_EQ(multilingual.phonemize("chat", MultilingualG2PLanguage::french),
              (std::vector<std::string>{"c", "h", "a", "t"}));
    fs::remove_all(models / "kokoro");
    EXPECT_EQ(english.phonemize("tac"), (std::vector<std::string>{"t", "\u00e6", "k"}));
    EXPECT_EQ(multilingual.phonemize("o\u00f9", MultilingualG2PLanguage::french),
              (std::vector<std::string>{"o", "\u00f9"}));
}

}  // namespace
}  // namespace vocalith
