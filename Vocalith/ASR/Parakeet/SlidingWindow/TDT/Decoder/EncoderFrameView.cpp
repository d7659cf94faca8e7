/*
 * Turns an encoder output array into frames that can be copied out one at a time. The constructor
 * settles which axis is time and which is hidden, then proves once, from strides and storage size,
 * that the furthest element of the last frame lies inside the storage. copyFrame relies on that
 * proof, so it only has to check the index and the strides before doing pointer arithmetic.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/coreml/ArrayCopy.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace vocalith {
namespace {

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

std::string stridesText(std::span<const int64_t> strides) {
    return coreml::shapeText(std::vector<int64_t>(strides.begin(), strides.end()));
}

}  // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : encoderOutput_(std::move(encoderOutput)) {
    const auto& shape = encoderOutput_->shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid encoder output shape: " + coreml::shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // With both axes equal to the expected size, as in [1, 1024, 1024], this first test decides
    // and axis 1 is taken as hidden.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + coreml::shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    hiddenSize_ = expectedHiddenSize;
    // Frames past validLength are left out, so copyFrame refuses them even though the array holds
    // them.
    frameCount_ = std::min(shape[static_cast<size_t>(timeAxis_)], validLength);
    if (frameCount_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput_->dataType() != coreml::MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         TdtModelInference::dataTypeText(encoderOutput_->dataType()));
    const auto& strides = encoderOutput_->strides();
    timeStride_ = strides[static_cast<size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<size_t>(hiddenAxis_)];
    // Must follow the axis and frame count choices above, because the bound is computed from them.
    checkFrameReads(strides, timeAxis_, hiddenAxis_, frameCount_, hiddenSize_, encoderOutput_->storageCount());
    // The raw pointer stays usable because encoderOutput_ shares ownership of the array for the
    // life of the view.
    dataPointer_ = encoderOutput_->dataAs<const float>();
}

void EncoderFrameView::checkFrameReads(std::span<const int64_t> strides, int timeAxis, int hiddenAxis,
                                       int64_t frameCount, int64_t hiddenSize, int64_t storageCount) {
    const auto fail = [&] {
        throw ASRError::processingFailed("Unsupported encoder output strides: " + stridesText(strides));
    };
    // With no negative stride, offsets grow with both indices, so testing the last element below
    // covers every earlier one.
    for (int64_t stride : strides)
        if (stride < 0) fail();
    if (frameCount < 1 || hiddenSize < 1) return;
    const auto time = strides[static_cast<size_t>(timeAxis)];
    const auto hidden = strides[static_cast<size_t>(hiddenAxis)];
    int64_t lastFrame = 0;
    int64_t lastHidden = 0;
    int64_t last = 0;
    // Example: 188 frames with stride 1 and 1024 hidden values with stride 192 give 187 + 1023 ×
    // 192 = 196603, which fits a storage of 196608 elements. Overflow counts as out of range,
    // since a wrapped sum could look small enough to pass.
    if (__builtin_mul_overflow(frameCount - 1, time, &lastFrame) ||
        __builtin_mul_overflow(hiddenSize - 1, hidden, &lastHidden) ||
        __builtin_add_overflow(lastFrame, lastHidden, &last) || last >= storageCount)
        fail();
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= frameCount_)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    // checkFrameReads lets a zero stride through; here it would make every element read the same
    // float.
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    // The BLAS call takes int arguments, so these three range checks keep the casts below from
    // truncating.
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    if (hiddenSize_ == 0) return;
    const float* source = dataPointer_ + index * timeStride_ + baseOffset();
    // Contiguous on both sides: one block move does it, and memmove also allows the two ranges to
    // overlap.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    platform::blas::cblas_scopy(static_cast<int>(hiddenSize_), source, static_cast<int>(hiddenStride_), destination,
                                static_cast<int>(destinationStride));
}

}  // namespace vocalith
