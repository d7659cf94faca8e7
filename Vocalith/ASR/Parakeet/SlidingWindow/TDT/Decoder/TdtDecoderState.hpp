#pragma once
// The decoder's recurrent state, carried from one decoding call to the next. Copying a value
// shares its arrays (both copies see every decoder run); `from` makes an independent copy.
// One decoding call at a time may use a state.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vocalith {

struct TdtDecoderState {
    std::shared_ptr<coreml::MLMultiArray> hiddenState;  // float32 [decoderLayers, 1, 640]
    std::shared_ptr<coreml::MLMultiArray> cellState;    // float32 [decoderLayers, 1, 640]
    std::optional<int> lastToken;                       // none: decoding has not started
    // The "decoder" output for lastToken; when present the next step uses it instead of running
    // the decoder model. Null when absent.
    std::shared_ptr<coreml::MLMultiArray> predictorOutput;
    // How far the previous call's last step ran past its frames (negative when it stopped early);
    // none before any call and after a last chunk.
    std::optional<int64_t> timeJump;

    // Zeroed 64-byte aligned arrays; throws ANEMemoryError when they cannot be had.
    explicit TdtDecoderState(int decoderLayers);

    // The same, stopping the process with "Failed to allocate decoder state: <error>" on failure.
    static TdtDecoderState make(int decoderLayers);

    // An independent copy: new arrays with the same contents, lastToken and timeJump copied, no
    // cached predictor output. Throws the platform's error when an array cannot be made.
    static TdtDecoderState from(const TdtDecoderState& other);

    // Takes "h_out" as the hidden state and "c_out" as the cell state; a missing or non-array
    // feature leaves its field unchanged.
    void update(const coreml::MLFeatureProvider& provider);

private:
    TdtDecoderState(std::shared_ptr<coreml::MLMultiArray> hidden, std::shared_ptr<coreml::MLMultiArray> cell);
};

}  // namespace vocalith
