#include "tests/support/ParakeetStandIns.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <cstdlib>

namespace testsupport {

using namespace coreml::testing;
using nlohmann::json;

json parakeetDecoderBundle(int layers, int blankId, bool projectionHiddenMajor) {
    // One shape serves both states on the way in and out, so a step's outputs fit the next step's
    // inputs.
    const std::vector<int64_t> state{layers, 1, 640};
    const std::vector<int64_t> projection =
        projectionHiddenMajor ? std::vector<int64_t>{1, 640, 1} : std::vector<int64_t>{1, 1, 640};
    return mainFunctionDescription(
        {arrayDeclaration("targets", {1, 1}, "int32"), arrayDeclaration("target_length", {1}, "int32"),
         arrayDeclaration("h_in", state), arrayDeclaration("c_in", state)},
        {arrayDeclaration("decoder", projection), arrayDeclaration("h_out", state), arrayDeclaration("c_out", state)},
        "parakeetDecoder", {{"blankId", blankId}});
}

json parakeetJointBundle(int hiddenSize, int blankId, const json& topK, bool declareTopK) {
    json outputs = {arrayDeclaration("token_id", {1, 1, 1}, "int32"), arrayDeclaration("token_prob", {1, 1, 1}),
                    arrayDeclaration("duration", {1, 1, 1}, "int32")};
    if (declareTopK) {
        outputs.push_back({{"name", "top_k_ids"},
                           {"dataType", "int32"},
                           {"shape", {1}},
                           {"shapeRange", {{0, -1}}},
                           {"optional", true}});
        outputs.push_back({{"name", "top_k_logits"},
                           {"dataType", "float32"},
                           {"shape", {1}},
                           {"shapeRange", {{0, -1}}},
                           {"optional", true}});
    }
    // The table is passed on even when the optional outputs are not declared.
    return mainFunctionDescription(
        {arrayDeclaration("encoder_step", {1, hiddenSize, 1}), arrayDeclaration("decoder_step", {1, 640, 1})}, outputs,
        "parakeetJoint", {{"blankId", blankId}, {"topK", topK}});
}

std::vector<std::vector<float>> framesOf(const std::vector<FrameRun>& runs, int hiddenSize) {
    std::vector<std::vector<float>> frames;
    for (const FrameRun& run : runs) {
        for (int64_t i = 0; i < run.length; ++i) {
            std::vector<float> frame(static_cast<size_t>(hiddenSize), 0.0f);
            // Tokens are stored plus one so that token 0 differs from silence, which is 0. A run
            // of token 4 and length 3 gives 5, 5, 5 in the first slot, 3, 2, 1 in the second and
            // 1, 0, 0 in the third. An override of the run-left count stays constant through the
            // run.
            const float values[5] = {run.token < 0 ? 0.0f : float(run.token + 1),
                                     float(run.runLeft ? *run.runLeft : run.length - i), i == 0 ? 1.0f : 0.0f,
                                     run.confidence, run.second ? float(*run.second + 1) : 0.0f};
            // Widths below five keep just the leading slots; wider frames stay zero beyond them.
            for (size_t k = 0; k < 5 && k < frame.size(); ++k) frame[k] = values[k];
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

std::shared_ptr<coreml::MLMultiArray> encoderOutput(const std::vector<std::vector<float>>& frames, int hiddenSize,
                                                    EncoderLayout layout, int64_t padding) {
    const int64_t t = static_cast<int64_t>(frames.size());
    const int64_t h = hiddenSize;
    const bool hiddenMajor = layout == EncoderLayout::hiddenMajor;
    const std::vector<int64_t> shape = hiddenMajor ? std::vector<int64_t>{1, h, t} : std::vector<int64_t>{1, t, h};
    // Innermost stride 1 + padding, the middle one padded as well, so no two layouts coincide.
    const int64_t inner = 1 + padding;
    // With 3 frames of width 4, hidden-major and padding 2, the strides are inner 3, middle 11 and
    // outer 44, so value 1 of frame 2 sits at 11 + 6 = 17.
    const int64_t middle = shape[2] * inner + padding;
    const int64_t outer = shape[1] * middle;
    // No frames can make the outer stride 0, so at least one element is allocated.
    const size_t elements = static_cast<size_t>(std::max<int64_t>(outer, 1));
    // Zeroed memory keeps the padding gaps at 0. The deleter given to the array frees it.
    auto* storage = static_cast<float*>(std::calloc(elements, sizeof(float)));
    auto array = coreml::MLMultiArray::make(storage, shape, coreml::MLMultiArrayDataType::float32,
                                            {outer, middle, inner}, [](void* p) { std::free(p); });
    for (int64_t f = 0; f < t; ++f)
        for (int64_t k = 0; k < h; ++k) {
            const int64_t offset = hiddenMajor ? k * middle + f * inner : f * middle + k * inner;
            storage[offset] = frames[static_cast<size_t>(f)][static_cast<size_t>(k)];
        }
    return array;
}

}  // namespace testsupport
