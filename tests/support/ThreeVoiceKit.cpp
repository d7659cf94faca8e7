#include "tests/support/ThreeVoiceKit.hpp"

#include "tests/support/standin/WriteBundle.hpp"

namespace testsupport {

using namespace coreml::testing;
using nlohmann::json;

json diarSegmentationBundle(double floor, int64_t frames) {
    return mainFunctionDescription({arrayDeclaration("audio", {1, 1, 160000})},
                                   {arrayDeclaration("segments", {1, frames, 7})}, "diar-segmentation",
                                   {{"floor", floor}});
}

// The counts of frames, rows and columns change the declaration alone, since the kind receives an
// empty parameter object.
json diarEmbeddingBundle(int64_t frames, int64_t rows, int64_t width) {
    return mainFunctionDescription({arrayDeclaration("waveform", {3, 160000}), arrayDeclaration("mask", {3, frames})},
                                   {arrayDeclaration("embedding", {rows, width})}, "diar-embedding", json::object());
}

void writeDiarizerBundles(const std::filesystem::path& folder, double floor) {
    coreml::testing::writeBundle(folder / "pyannote_segmentation.mlmodelc", diarSegmentationBundle(floor));
    coreml::testing::writeBundle(folder / "wespeaker_v2.mlmodelc", diarEmbeddingBundle());
}

json camppFeaturesBundle(const std::string& featureType) {
    json waveform = arrayDeclaration("waveform", {1, 160});
    // A model's flexible input ranges from one: an utterance too short for a frame is refused.
    waveform["shapeRange"] = {{1, 1}, {1, -1}};
    json features = arrayDeclaration("features", {1, 1, 80}, featureType);
    // The frame count may be zero, unlike the waveform's length: 100 samples are fewer than one
    // 160-sample hop and give ⌊100 / 160⌋ = 0 frames. The embedding model's "feats" starts at one
    // frame, so such a result does not fit it.
    features["shapeRange"] = {{1, 1}, {0, -1}, {80, 80}};
    return mainFunctionDescription({waveform}, {features}, "campp-features", json::object());
}

json camppEmbeddingBundle() {
    json feats = arrayDeclaration("feats", {1, 1, 80});
    feats["shapeRange"] = {{1, 1}, {1, -1}, {80, 80}};
    return mainFunctionDescription({feats}, {arrayDeclaration("embedding", {1, 192})}, "campp-embedding",
                                   json::object());
}

}  // namespace testsupport
