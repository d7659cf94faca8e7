#pragma once
// Pocket kit models loaded from a temporary folder, with the feature names the engine finds in
// them, and small constants and voices whose rows carry the kit's tags.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFeatureDiscovery.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace pockettest {

using programkit::pocket::KitModel;
using programkit::pocket::KitOptions;

inline std::shared_ptr<coreml::MLModel> loadKitModel(const harness::TempFolder& folder, KitModel model,
                                                     const KitOptions& options = {}) {
    static int counter = 0;
    const auto bundle = folder.path() / ("kit" + std::to_string(++counter) + ".mlmodelc");
    testsupport::pocket::writeKitBundle(bundle, model, options);
    return coreml::MLModel::load(bundle);
}

// What the store would hold for such a model: discovered names (joint) or the fixed ones (split).
inline vocalith::PocketTtsLayerKeys kitLayerKeys(const coreml::MLModel& model, const KitOptions& options, bool flowLM) {
    using Kind = vocalith::PocketTtsLayerKeys::ModelKind;
    const Kind kind = flowLM ? Kind::flowLM : Kind::conditioner;
    if (options.split) return vocalith::PocketTtsLayerKeys::aneKeys(options.layers, kind);
    return vocalith::PocketTtsLayerKeys::discover(model.modelDescription(), kind, options.layers, "kit");
}

// `rows` table rows tagged 1.0 (column 1 holds the row), a start latent of i / 10 and a separator
// tagged 5.0.
inline vocalith::PocketTtsConstantsBundle kitConstants(std::size_t rows = 100) {
    vocalith::PocketTtsConstantsBundle constants{
        {}, {}, vocalith::SentencePieceTokenizer(programkit::pocket::characterModel()), std::nullopt};
    for (int i = 0; i < 32; ++i) constants.bosEmbedding.push_back(static_cast<float>(i) / 10.0f);
    constants.textEmbedTable.assign(rows * 1024, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        constants.textEmbedTable[r * 1024] = 1.0f;
        constants.textEmbedTable[r * 1024 + 1] = static_cast<float>(r);
    }
    std::vector<float> separator(1024, 0.0f);
    separator[0] = 5.0f;
    constants.bosBeforeVoice = separator;
    return constants;
}

// A cloned voice of `frames` frames: rows tagged 2.0, column 1 the frame.
inline vocalith::PocketTtsVoiceData kitVoice(std::int64_t frames) {
    vocalith::PocketTtsVoiceData voice;
    voice.promptLength = frames;
    voice.audioPrompt.assign(static_cast<std::size_t>(frames) * 1024, 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
        voice.audioPrompt[static_cast<std::size_t>(f) * 1024] = 2.0f;
        voice.audioPrompt[static_cast<std::size_t>(f) * 1024 + 1] = static_cast<float>(f);
    }
    return voice;
}

// `count` text embeddings tagged 1.0, column 1 the token.
inline std::vector<std::vector<float>> kitEmbeddings(std::size_t count) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(1024, 0.0f));
    for (std::size_t i = 0; i < count; ++i) {
        rows[i][0] = 1.0f;
        rows[i][1] = static_cast<float>(i);
    }
    return rows;
}

// The flow noise as the formula gives it, drawn here apart from the pipeline: `count` values after
// the first `skipValues`.
inline std::vector<float> referenceNoise(std::uint64_t seed, float temperature, std::size_t skipValues,
                                         std::size_t count) {
    vocalith::SeededRNG rng(seed);
    std::vector<float> out;
    for (std::size_t i = 0; i < skipValues + count; ++i) {
        const float u1 = vocalith::unitDraw(rng);
        const float u2 = vocalith::unitDraw(rng);
        const float z = std::sqrt(-2.0f * std::log(u1 + 1.4e-45f)) * std::cos(6.283185f * u2);
        if (i >= skipValues) out.push_back(std::sqrt(temperature) * z);
    }
    return out;
}

}  // namespace pockettest
