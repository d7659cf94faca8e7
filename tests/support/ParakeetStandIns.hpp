#pragma once
// Fixtures for the Parakeet stand-in kit: decoder and joint bundle descriptions, and encoder outputs
// built from runs of frames (see tests/support/standin/ParakeetKit.hpp for what a frame holds).
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace testsupport {

// A decoder of `layers` recurrent layers whose "decoder" output is [1, 1, 640], or [1, 640, 1]
// when `projectionHiddenMajor`.
nlohmann::json parakeetDecoderBundle(int layers, int blankId, bool projectionHiddenMajor = false);

// A joint over frames of width `hiddenSize`; `topK` is the kit's top-K table; the optional top-K
// outputs are declared when `declareTopK`.
nlohmann::json parakeetJointBundle(int hiddenSize, int blankId, const nlohmann::json& topK = nlohmann::json::object(),
                                   bool declareTopK = true);

struct FrameRun {
    FrameRun(int token, int64_t length, float confidence = 0.9f, std::optional<int> second = std::nullopt,
             std::optional<int> runLeft = std::nullopt)
        : token(token), length(length), confidence(confidence), second(second), runLeft(runLeft) {}

    int token;  // -1: silence
    int64_t length;
    float confidence;
    std::optional<int> second;  // a second token in every frame of the run
    // Overrides of the run-left count (default: frames left in the run, this one included).
    std::optional<int> runLeft;
};

// The frames of the runs, each `hiddenSize` wide.
std::vector<std::vector<float>> framesOf(const std::vector<FrameRun>& runs, int hiddenSize);

enum class EncoderLayout { hiddenMajor /* [1, H, T] */, timeMajor /* [1, T, H] */ };

// An encoder output holding the frames, with the inner dimensions' strides padded by `padding`
// extra elements (0: dense).
std::shared_ptr<coreml::MLMultiArray> encoderOutput(const std::vector<std::vector<float>>& frames, int hiddenSize,
                                                    EncoderLayout layout = EncoderLayout::hiddenMajor,
                                                    int64_t padding = 0);

}  // namespace testsupport
