#pragma once
// Incremental LocalVQE enhancement. The caller pushes microphone and reference samples (16 kHz
// mono, equal counts per push, any push size) and gets the enhanced samples as soon as whole model
// blocks are available; flush() ends the clip and returns the rest, so that a clip's output has
// exactly as many samples as its input and lines up with it sample for sample (the model's fixed
// 256-sample output delay is removed). The recurrent state runs from block to block of a clip.
//
// Operations (enhance, flush, reset) run one at a time, in the order they asked for the stream,
// even across model calls; a waiting operation whose stop token fires leaves the queue and throws
// platform::CancellationError without ever holding the stream. A failed enhance or flush drops the
// clip (pending samples, states, counters) and the stream takes a new one.
#include "Vocalith/Enhancement/LocalVqeError.hpp"
#include "platform/concurrency/FirstComeLock.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

class LocalVqeStream {
public:
    static constexpr int outputDelaySamples = 256;

    // Checks the model's contract: "mic" and "ref" array inputs of one shape holding samplesPerCall
    // elements, an "out_" output for every "in_" state input, at least one state. Throws
    // LocalVqeError::modelLoadingFailed naming what is wrong.
    LocalVqeStream(std::shared_ptr<coreml::MLModel> model, int samplesPerCall);

    LocalVqeStream(const LocalVqeStream&) = delete;
    LocalVqeStream& operator=(const LocalVqeStream&) = delete;

    int samplesPerCall() const { return samplesPerCall_; }
    int stateCount() const { return static_cast<int>(stateNames_.size()); }

    // The enhanced samples that became available (possibly none). Throws LocalVqeError:
    // lengthMismatch for unequal counts (before anything changes), modelProcessingFailed when a model
    // call fails; platform::CancellationError on a stop.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference, std::stop_token stop = {});
    // The rest of the clip, padded through the model; a new clip begins. Throws as enhance does.
    std::vector<float> flush(std::stop_token stop = {});
    // Drops the clip without output. Throws platform::CancellationError on a stop.
    void reset(std::stop_token stop = {});

private:
    using StateMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

    template <class Work>
    auto exclusive(const std::stop_token& stop, bool clearOnFailure, Work work);

    std::vector<float> enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                        const std::stop_token& stop);
    std::vector<float> flushExclusive(const std::stop_token& stop);
    std::vector<float> emit(std::vector<float> samples);
    void runBlocks(std::vector<float>& output, const std::stop_token& stop);
    std::vector<float> runCall(const float* mic, const float* reference, const std::stop_token& stop);
    void clearClip();

    static StateMap zeroStates(const std::vector<std::string>& names,
                               const std::map<std::string, std::vector<int64_t>>& shapes);
    static std::vector<float> floats(const coreml::MLMultiArray& array, int64_t count);

    const std::shared_ptr<coreml::MLModel> model_;
    const int samplesPerCall_;
    std::shared_ptr<coreml::MLMultiArray> micInput_;
    std::shared_ptr<coreml::MLMultiArray> refInput_;
    std::vector<std::string> stateNames_;  // without "in_", ascending
    std::map<std::string, std::vector<int64_t>> stateShapes_;

    // The clip; touched only by the holder of the operation lock.
    StateMap states_;
    std::vector<float> pendingMic_;
    std::vector<float> pendingRef_;
    int64_t leadingSamplesToDrop_ = outputDelaySamples;
    int64_t samplesIn_ = 0;
    int64_t samplesOut_ = 0;

    platform::FirstComeLock operationLock_;
};

}  // namespace vocalith
