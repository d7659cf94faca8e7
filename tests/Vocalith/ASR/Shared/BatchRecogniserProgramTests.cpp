// One call of each of the batch kit's models written as ML programs (BatchRecogniserPrograms.hpp)
// against a float64 reference of the same models.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"
#include "tools/programkit/BatchRecogniserPrograms.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

#ifndef VOCALITH_BATCH_FIXTURES
#error "VOCALITH_BATCH_FIXTURES names the folder of the committed PyTorch reference"
#endif

namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::formulaArray;

MLFeatureValue valueOf(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

std::shared_ptr<MLMultiArray> batchInt32(double value) {
    return formulaArray({1}, MLMultiArrayDataType::int32, [value](int64_t) { return value; });
}

// Element 0 of each row of a [1, R, W] output; every other element must be 0.
std::vector<double> firstElements(const MLMultiArray& rows) {
    const int64_t count = rows.shape()[1], width = rows.shape()[2];
    std::vector<double> first;
    for (int64_t r = 0; r < count; ++r) {
        first.push_back(rows.valueAt(r * width));
        for (int64_t w = 1; w < width; ++w)
            EXPECT_EQ(rows.valueAt(r * width + w), 0.0) << "row " << r << " element " << w;
    }
    return first;
}

// The one-hot id of each row of a [1, R, V] output.
std::vector<int64_t> hotIds(const MLMultiArray& rows) {
    const int64_t count = rows.shape()[1], width = rows.shape()[2];
    std::vector<int64_t> ids;
    for (int64_t r = 0; r < count; ++r) {
        int64_t hot = -1, ones = 0;
        for (int64_t w = 0; w < width; ++w)
            if (rows.valueAt(r * width + w) == 1.0) {
                hot = w;
                ++ones;
            }
        EXPECT_EQ(ones, 1) << "row " << r;
        ids.push_back(hot);
    }
    return ids;
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const fs::path& bundle,
                                                   std::map<std::string, std::shared_ptr<MLMultiArray>> inputs) {
    std::map<std::string, MLFeatureValue> values;
    for (auto& [name, array] : inputs) values.emplace(name, valueOf(array));
    return MLModel::load(bundle)->prediction(MLDictionaryFeatureProvider(std::move(values)));
}

// The preprocessor over a waveform of twelve coded blocks and a ragged rest, the Paraformer encoder,
// alphas and decoder and the SenseVoice encoder over formula frames answer what PyTorch computed in
// float64 from the models' descriptions (fixtures/, made by make_batch_reference.py): block t
// alternates ±(0.1 + 0.02 k) × 32768 for k = (5t) mod 9 − 1 (silent for −1; block 4 at 0.04, the rest
// at 0.3), and element 0 of frame t is (7t) mod 13 − 4 + 3 ((t mod 3) − 1) / 8 (never halfway
// between two integers: the stand-ins round ties away from zero, the runtime's round to even). The
// stand-ins answer the same.
TEST(BatchRecogniserPrograms, TheModelsComputeWhatTheirPyTorchPeerComputes) {
    const auto reference = testsupport::readReference(VOCALITH_BATCH_FIXTURES, "batch_reference.json");
    harness::TempFolder temp("batch-reference");
    batch_kit::writeParaformerFolder(temp / "paraformer stand-ins");
    batch_kit::writeSenseVoiceFolder(temp / "sensevoice stand-ins");
    programkit::batch_kit::writeParaformerProgramFolder(temp / "paraformer programs");
    programkit::batch_kit::writeSenseVoiceProgramFolder(temp / "sensevoice programs");

    const auto samples = reference.at("waveform_samples").get<int64_t>();
    const auto waveform = formulaArray({1, samples}, MLMultiArrayDataType::float32, [](int64_t i) {
        const int64_t t = i / 960, k = (5 * t) % 9 - 1;
        const double level = t >= 12 ? 0.3 : t == 4 ? 0.04 : k < 0 ? 0.0 : 0.1 + 0.02 * static_cast<double>(k);
        return (i % 2 == 0 ? level : -level) * 32768.0;
    });
    const auto frame = [](int64_t t) {
        return static_cast<double>((7 * t) % 13 - 4) + 3.0 * static_cast<double>(t % 3 - 1) / 8;
    };
    const auto f32 = MLMultiArrayDataType::float32;
    const auto speech =
        formulaArray({1, 128, 560}, f32, [&](int64_t i) { return i % 560 == 0 ? frame(i / 560) : 0.0; });
    const auto ac = formulaArray({1, 128, 512}, f32, [&](int64_t i) { return i % 512 == 0 ? frame(i / 512) : 0.0; });
    const auto length = reference.at("speech_lengths").get<double>();

    for (const char* side : {"stand-ins", "programs"}) {
        SCOPED_TRACE(side);
        const fs::path paraformer = temp / (std::string("paraformer ") + side);
        const fs::path sensevoice = temp / (std::string("sensevoice ") + side);
        for (const fs::path& folder :
             {paraformer / "ParaformerPreprocessor.mlmodelc", sensevoice / "SenseVoicePreprocessor.mlmodelc"}) {
            const auto features =
                predict(folder, {{"waveform", waveform}})->featureValue("features")->multiArrayValue();
            EXPECT_EQ(firstElements(*features), reference.at("features").get<std::vector<double>>());
        }

        const auto encOut = predict(paraformer / "ParaformerEncoder.mlmodelc",
                                    {{"speech", speech}, {"speech_lengths", batchInt32(length)}})
                                ->featureValue("enc_out")
                                ->multiArrayValue();
        EXPECT_EQ(firstElements(*encOut), reference.at("enc_out_first").get<std::vector<double>>());
        const auto alphas = predict(paraformer / "ParaformerCifAlphas.mlmodelc", {{"enc_out", encOut}})
                                ->featureValue("alphas")
                                ->multiArrayValue();
        std::vector<double> fired;
        for (int64_t t = 0; t < alphas->count(); ++t) fired.push_back(alphas->valueAt(t));
        EXPECT_EQ(fired, reference.at("alphas").get<std::vector<double>>());
        const auto logits = predict(paraformer / "ParaformerDecoder.mlmodelc",
                                    {{"enc", formulaArray({1, 512, 512}, f32, [](int64_t) { return 0.0; })},
                                     {"elen", batchInt32(length)},
                                     {"ac", ac},
                                     {"tn", batchInt32(reference.at("decoder_tn").get<double>())}})
                                ->featureValue("logits")
                                ->multiArrayValue();
        EXPECT_EQ(hotIds(*logits), reference.at("decoder_ids").get<std::vector<int64_t>>());

        const auto ctc = predict(sensevoice / "SenseVoiceSmall.mlmodelc",
                                 {{"speech", speech},
                                  {"speech_lengths", batchInt32(length)},
                                  {"language", batchInt32(reference.at("language").get<double>())},
                                  {"textnorm", batchInt32(15)}})
                             ->featureValue("ctc_logits")
                             ->multiArrayValue();
        EXPECT_EQ(hotIds(*ctc), reference.at("ctc_ids").get<std::vector<int64_t>>());
    }
}

}  // namespace
