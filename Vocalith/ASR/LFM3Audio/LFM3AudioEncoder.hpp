#pragma once
// The audio encoder on its Core ML functions, one per number of rows per call. The convolution and
// attention caches carry from one call to the next until reset; each prediction reads the caches
// the previous one wrote and writes the other of two output sets, so nothing is copied between calls.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoderPlanner.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vocalith {

class LFM3AudioCoreMLEncoder {
public:
    static constexpr std::int64_t rowWidth = 2048;
    static constexpr std::int64_t liveRowsPerCall = 12;
    static constexpr std::int64_t offlineFifo = 31;
    static constexpr std::int64_t offlineWindow = 32;

    // Throws LFM3AudioError modelNotFound ("AudioEncoder functions") for no models, invalidModel
    // ("missing tensor <name>") without the caches, or for an input, output or cache whose type or
    // size cannot serve the calls of its row count (naming the tensor).
    explicit LFM3AudioCoreMLEncoder(const std::map<std::int64_t, std::shared_ptr<coreml::MLModel>>& models);

    void resetState();
    // Runs the calls in order on the function of tokensPerCall rows and appends each call's rows.
    // A failure keeps the rows appended so far and the caches of the last prediction that succeeded.
    void run(const std::vector<LFM3AudioEncoderCall>& calls, std::int64_t tokensPerCall,
             std::vector<platform::Half>& rows);
    // All frames from reset caches on the smallest offline function that holds them (the largest
    // when none does); 2,048 values per row.
    std::vector<platform::Half> encode(const LFM3AudioMelBuffer& mel);

    // The rows per call of the function offline encoding picks for this many frames.
    std::int64_t offlineRowsPerCall(std::int64_t frames) const;

private:
    using Function = LFM3AudioFunction;

    void copy(const std::vector<float>& values, coreml::MLMultiArray& array) const;

    std::map<std::int64_t, Function> functions_;
    std::shared_ptr<coreml::MLMultiArray> zeroConv_, zeroK_, zeroV_;
    std::shared_ptr<coreml::MLMultiArray> conv_, k_, v_;
    int flip_ = 0;
};

}  // namespace vocalith
