/*
 * Declares two abstract interfaces, the adapter that serves the first from an AsrManager, and the
 * result type of the second. The state of a stream travels through the arguments: the caller
 * passes the decoder state, the earlier tokens and their timestamps into each transcribeChunk
 * call. Token ids can then be turned into text, a result or timings by the const methods.
 * Rescoring takes text, timings of that same TokenTiming type and the audio samples, and hands
 * back an optional output.
 */
#pragma once
// What the sliding-window recogniser asks of its collaborators: the TDT engine's streaming
// operations (AsrManager serves them through AsrManagerSlidingWindowEngine) and the custom
// vocabulary rescoring of a window. Both are seams, so that tests can script them.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/Shared/Language.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

// Every operation but the destructor is pure virtual, so a new one must be added to each
// implementation, scripted test engines included.
class SlidingWindowEngine {
public:
    // Virtual so that deleting an implementation through a pointer to this interface runs its own
    // destructor.
    virtual ~SlidingWindowEngine() = default;

    virtual int decoderLayerCount() const = 0;
    // One window against the stream's tokens so far (AsrManager::transcribeChunk).
    virtual AsrManager::ChunkResult transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                    const std::vector<int>& previousTokens,
                                                    const std::vector<int64_t>& previousTokenTimestamps,
                                                    int64_t globalFrameOffset, bool isLastChunk,
                                                    std::optional<Language> language, int64_t stableTokenFloor,
                                                    std::stop_token stop) = 0;
    // The window's result without token durations.
    virtual ASRResult processTranscriptionResult(const std::vector<int>& tokenIds,
                                                 const std::vector<int64_t>& timestamps,
                                                 const std::vector<float>& confidences, int64_t audioSampleCount,
                                                 double processingTime) const = 0;
    // Takes bare ids, so it can be applied to any list of tokens, not just the latest window's.
    virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;
    virtual std::string trailingWordText(const std::vector<int>& tokenIds) const = 0;
    virtual int64_t stableStreamingTokenCount(const std::vector<int>& tokenIds) const = 0;
    // Shared and read-only: a holder keeps the vocabulary object alive for as long as it needs it
    // but cannot change it.
    virtual std::shared_ptr<const TokenVocabulary> vocabulary() const = 0;
    // Yields one of the inputs that SlidingWindowVocabularyBoosting::rescore takes beside the text
    // and the audio.
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int64_t>& timestamps,
                                                        const std::vector<float>& confidences) const = 0;
    // Releases the models and state.
    virtual void cleanup() = 0;
};

// The override marks make the build fail if a signature here drifts from the interface, instead of
// quietly adding an unrelated method.
class AsrManagerSlidingWindowEngine : public SlidingWindowEngine {
public:
    // Explicit, so a plain AsrManager pointer is not silently wrapped. It must not be null.
    explicit AsrManagerSlidingWindowEngine(std::shared_ptr<AsrManager> engine);

    // Returns a reference to the member, valid only while this adapter lives; copy the pointer to
    // keep the manager longer. The const covers the pointer, not the manager, which can still be
    // changed through it.
    const std::shared_ptr<AsrManager>& asrManager() const { return engine_; }

    int decoderLayerCount() const override;
    // decoderState is both input and output and stays owned by the caller, who must keep it alive
    // for the whole call.
    AsrManager::ChunkResult transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                            const std::vector<int>& previousTokens,
                                            const std::vector<int64_t>& previousTokenTimestamps,
                                            int64_t globalFrameOffset, bool isLastChunk,
                                            std::optional<Language> language, int64_t stableTokenFloor,
                                            std::stop_token stop) override;
    ASRResult processTranscriptionResult(const std::vector<int>& tokenIds, const std::vector<int64_t>& timestamps,
                                         const std::vector<float>& confidences, int64_t audioSampleCount,
                                         double processingTime) const override;
    std::string convertTokensToText(const std::vector<int>& tokenIds) const override;
    std::string trailingWordText(const std::vector<int>& tokenIds) const override;
    int64_t stableStreamingTokenCount(const std::vector<int>& tokenIds) const override;
    std::shared_ptr<const TokenVocabulary> vocabulary() const override;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                const std::vector<int64_t>& timestamps,
                                                const std::vector<float>& confidences) const override;
    void cleanup() override;

private:
    // No method here replaces it after construction. Shared ownership keeps the manager alive as
    // long as the adapter, even if its creator lets go.
    std::shared_ptr<AsrManager> engine_;
};

// What vocabulary rescoring made of one window's text.
struct SlidingWindowRescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    // False unless the implementation sets it, so code that changes the text must set this as
    // well.
    bool wasModified = false;
    std::vector<std::string> detectedTerms;
};

// The vocabulary-boosting session as the recogniser uses it.
class SlidingWindowVocabularyBoosting {
public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~SlidingWindowVocabularyBoosting() = default;
    // Token times are seconds from the first of the given 16 kHz samples. None when nothing can be
    // rescored. Never throws.
    virtual std::optional<SlidingWindowRescoreOutput> rescore(const std::string& text,
                                                              const std::vector<TokenTiming>& tokenTimings,
                                                              const std::vector<float>& audioSamples) = 0;
};

}  // namespace vocalith
