/*
 * Adapts an AsrManager to the interface the sliding-window recogniser calls. Nearly every method
 * forwards its arguments unchanged and keeps no state of its own. Two do slightly more:
 * processTranscriptionResult fills in arguments the interface does not offer, and
 * createTokenTimings calls a free function with the engine's vocabulary.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowEngine.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenPostProcessing.hpp"

namespace vocalith {

// The pointer is not checked here, and every method dereferences it, so it must not be null.
AsrManagerSlidingWindowEngine::AsrManagerSlidingWindowEngine(std::shared_ptr<AsrManager> engine)
    : engine_(std::move(engine)) {}

int AsrManagerSlidingWindowEngine::decoderLayerCount() const { return engine_->decoderLayerCount(); }

AsrManager::ChunkResult AsrManagerSlidingWindowEngine::transcribeChunk(
    const std::vector<float>& samples, TdtDecoderState& decoderState, const std::vector<int>& previousTokens,
    const std::vector<int64_t>& previousTokenTimestamps, int64_t globalFrameOffset, bool isLastChunk,
    std::optional<Language> language, int64_t stableTokenFloor, std::stop_token stop) {
    // decoderState is passed on by reference, so whatever the engine changes in it is seen by the
    // caller.
    return engine_->transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps, globalFrameOffset,
                                    isLastChunk, language, stableTokenFloor, std::move(stop));
}

ASRResult AsrManagerSlidingWindowEngine::processTranscriptionResult(const std::vector<int>& tokenIds,
                                                                    const std::vector<int64_t>& timestamps,
                                                                    const std::vector<float>& confidences,
                                                                    int64_t audioSampleCount,
                                                                    double processingTime) const {
    // The {} and the 0 fill parameters that the interface leaves out, which is why this call has
    // more arguments than the method.
    return engine_->processTranscriptionResult(tokenIds, timestamps, confidences, {}, 0, audioSampleCount,
                                               processingTime);
}

std::string AsrManagerSlidingWindowEngine::convertTokensToText(const std::vector<int>& tokenIds) const {
    return engine_->convertTokensToText(tokenIds);
}

std::string AsrManagerSlidingWindowEngine::trailingWordText(const std::vector<int>& tokenIds) const {
    return engine_->trailingWordText(tokenIds);
}

int64_t AsrManagerSlidingWindowEngine::stableStreamingTokenCount(const std::vector<int>& tokenIds) const {
    return engine_->stableStreamingTokenCount(tokenIds);
}

std::shared_ptr<const TokenVocabulary> AsrManagerSlidingWindowEngine::vocabulary() const {
    return engine_->vocabulary();
}

std::vector<TokenTiming> AsrManagerSlidingWindowEngine::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int64_t>& timestamps,
    const std::vector<float>& confidences) const {
    // The vocalith:: qualifier is needed: inside this class the plain name finds the member
    // function, which hides the free one. The vocabulary must be present, as its pieces are read
    // directly.
    return vocalith::createTokenTimings(engine_->vocabulary()->pieces, tokenIds, timestamps, confidences, {});
}

// The manager is shared, so other holders of the same AsrManager are affected too.
void AsrManagerSlidingWindowEngine::cleanup() { engine_->cleanup(); }

}  // namespace vocalith
