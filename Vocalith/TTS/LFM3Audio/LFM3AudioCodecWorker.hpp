#pragma once
// The codec side of speech: frames of twelve codes to 24 kHz samples through a stateful codec
// decoder, a linear head, an inverse real DFT with a synthesis window and a streaming overlap-add;
// and the queue that hands frames from the generating loop to the decoding thread.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"
#include "platform/coreml/MLModel.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vocalith {

class LFM3AudioFrameQueue {
public:
    void push(std::vector<std::int32_t> frame);
    void finish();
    // Everything pending as one batch, waiting while nothing is; none once finished and drained.
    std::optional<std::vector<std::vector<std::int32_t>>> next();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::vector<std::int32_t>> pending_;
    bool finished_ = false;
};

// Joins windowed frames 320 samples apart, normalised by the summed squared window, holding back
// the last 960 samples of each call until the next completes them.
class LFM3AudioOverlapAdd {
public:
    static constexpr int hop = 320;
    static constexpr int tail = 960;
    static constexpr int trim = 480;

    LFM3AudioOverlapAdd(const std::vector<float>& window, int maxRows);
    // processingFailed "overlap-add of <n> rows (max <m>)" beyond maxRows.
    std::vector<float> add(const float* rows, int count, bool finalize);
    void reset() { started_ = hasTail_ = false; }

private:
    int maxRows_, n_;
    std::vector<float> windowSquared_, audio_, envelope_, audioTail_, envelopeTail_;
    bool started_ = false, hasTail_ = false;
};

class LFM3AudioCodecWorker {
public:
    static constexpr int rowsPerFrame = 6;
    static constexpr int latentsPerFrame = 48;
    static constexpr int maskWindow = 30;
    static constexpr int maskFifo = 29;

    // modelNotFound "CodecDecoder function f1" without function 1; invalidModel naming a tensor that
    // is missing or too small for its function.
    LFM3AudioCodecWorker(const std::map<int, std::shared_ptr<coreml::MLModel>>& models,
                         std::shared_ptr<const LFM3AudioCodecHead> head);

    void reset();
    // Decodes the frames in calls of 25, 4 or 1 and returns the samples that became final; with no
    // frames and `finalize`, the held-back end of the utterance.
    std::vector<float> push(const std::vector<std::vector<std::int32_t>>& frames, bool finalize);
    // Frames per call of each model call made since construction, for the batching's sake.
    std::vector<int> callSizes() const;
    // Whether each of those calls wrote its function's attention mask.
    std::vector<bool> maskWrites() const;
    // Rows the work buffers and the overlap-add hold: 6 × the largest frames per call.
    int maxRows() const { return maxRows_; }

private:
    struct Function : LFM3AudioFunction {
        bool steadyMask = false;
    };

    std::vector<float> decode(const std::vector<std::vector<std::int32_t>>& frames, std::size_t first, int q,
                              bool finalize);
    void synthesisFrames(const platform::Half* hidden, int rows);

    mutable std::mutex mutex_;
    std::map<int, Function> functions_;
    std::shared_ptr<const LFM3AudioCodecHead> head_;
    std::vector<float> fsq_;
    std::vector<float> latents_, projected_, spectrum_, magnitude_, sine_, cosine_, frames_;
    std::unique_ptr<LFM3AudioOverlapAdd> overlapAdd_;
    std::shared_ptr<coreml::MLMultiArray> zeroConv_, zeroK_, zeroV_, conv_, k_, v_;
    int flip_ = 0;
    int maxRows_ = 0;
    std::int64_t decodedRows_ = 0;
    std::vector<int> callSizes_;
    std::vector<bool> maskWrites_;
};

}  // namespace vocalith
