#pragma once
// A read-only view of an encoder output, [1, H, T] or [1, T, H] float32, from which one frame at
// a time is copied through the array's own strides. Every read stays inside the array's storage.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vocalith {

class EncoderFrameView {
public:
    // Throws ASRError::processingFailed, checking in this order: "Invalid encoder output shape: [..]"
    // (not three dimensions), "Unsupported batch dimension: <d0>", "Encoder hidden size mismatch:
    // [..], expected <H>" (neither d1 nor d2 is H; d1 wins when both are), "Encoder output has no
    // frames" (min(T, validLength) < 1), "Unsupported encoder output type: <type>" (not float32),
    // then the stride checks of checkFrameReads.
    EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int64_t validLength,
                     int64_t expectedHiddenSize);

    int64_t hiddenSize() const { return hiddenSize_; }
    int64_t frameCount() const { return frameCount_; }
    const std::shared_ptr<coreml::MLMultiArray>& encoderOutput() const { return encoderOutput_; }
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }
    int64_t timeStride() const { return timeStride_; }
    int64_t hiddenStride() const { return hiddenStride_; }
    // Strides are never negative here, so frame 0 starts at the storage's start.
    int64_t baseOffset() const { return 0; }
    const float* dataPointer() const { return dataPointer_; }

    // Copies frame `index` (H floats) to `destination`, element i at i × destinationStride.
    // Throws ASRError::processingFailed: "Encoder frame index out of range: <index>",
    // "Invalid hidden stride: 0", "Hidden size exceeds supported range", "Hidden stride exceeds
    // supported range", "Destination stride exceeds supported range".
    void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

    // Throws ASRError::processingFailed "Unsupported encoder output strides: [..]" when a stride is
    // negative, or when frame `frameCount` − 1 would reach past `storageCount` elements.
    static void checkFrameReads(std::span<const int64_t> strides, int timeAxis, int hiddenAxis, int64_t frameCount,
                                int64_t hiddenSize, int64_t storageCount);

private:
    int64_t hiddenSize_ = 0;
    int64_t frameCount_ = 0;
    std::shared_ptr<coreml::MLMultiArray> encoderOutput_;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    int64_t timeStride_ = 0;
    int64_t hiddenStride_ = 0;
    const float* dataPointer_ = nullptr;
};

}  // namespace vocalith
