/*
 * Creates, copies and advances the recurrent state of the decoder. A fresh state starts from
 * zeroed arrays, and update then replaces them with the arrays a decoder run returned, so the
 * state moves forward by swapping pointers and not by writing elements.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> zeroedLayerArray(int decoderLayers) {
    auto array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, ASRConstants::decoderHiddenSize},
                                                    MLMultiArrayDataType::float32, true);
    resetData(*array, 0);
    return array;
}

// The copy is always made as float32 with the source's shape, whatever the source's own type.
std::shared_ptr<MLMultiArray> independentCopy(const MLMultiArray& source) {
    auto copy = MLMultiArray::make(source.shape(), MLMultiArrayDataType::float32);
    copyData(*copy, source);
    return copy;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(zeroedLayerArray(decoderLayers)), cellState(zeroedLayerArray(decoderLayers)) {}

// Adopts existing arrays, which spares `from` the zeroed ones the public constructor would
// allocate.
TdtDecoderState::TdtDecoderState(std::shared_ptr<MLMultiArray> hidden, std::shared_ptr<MLMultiArray> cell)
    : hiddenState(std::move(hidden)), cellState(std::move(cell)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed to allocate decoder state: %s\n", error.what());
        std::fflush(stderr);
        // The message is flushed first because abort need not flush open streams.
        std::abort();
    }
}

TdtDecoderState TdtDecoderState::from(const TdtDecoderState& other) {
    // predictorOutput is not carried over, so it stays null in the copy.
    TdtDecoderState copy(independentCopy(*other.hiddenState), independentCopy(*other.cellState));
    copy.lastToken = other.lastToken;
    copy.timeJump = other.timeJump;
    return copy;
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& provider) {
    // Each feature is handled separately: with only h_out present, the old cell state stays beside
    // the new hidden state.
    if (auto value = provider.featureValue("h_out"); value && value->multiArrayValue())
        hiddenState = value->multiArrayValue();
    if (auto value = provider.featureValue("c_out"); value && value->multiArrayValue())
        cellState = value->multiArrayValue();
}

}  // namespace vocalith
