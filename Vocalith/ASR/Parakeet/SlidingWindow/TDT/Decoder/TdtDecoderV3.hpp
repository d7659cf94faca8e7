#pragma once
// Greedy token-and-duration decoding of one window of encoder output. At each step the joint
// network looks at one encoder frame and the decoder's projection of the last token and answers a
// token (or the blank) and how many frames to advance. The caller's decoder state carries the
// recurrent state, the last token and the frame overshoot from one window to the next.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Language.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

struct TdtHypothesis {
    float score = 0;  // sum of confidences
    std::vector<int> tokenIds;
    // After the call's last decoder run: the caller's hidden and cell arrays, with lastToken,
    // predictorOutput and timeJump as they were when the call began.
    TdtDecoderState decoderState;
    std::vector<int64_t> timestamps;  // global frames
    std::vector<int> tokenDurations;  // frames
    std::vector<float> confidences;   // in [0, 1]
    std::vector<int> suppressedTokenIds;
    std::vector<int64_t> suppressedTimestamps;
    std::optional<int> lastToken;  // the last token decoded in the call, else the state's at entry

    explicit TdtHypothesis(TdtDecoderState state) : decoderState(std::move(state)) {}
};

struct TdtDecoderV3 {
    // The default punctuation set and the English tokens refused when decoding French.
    static const std::set<int>& defaultPunctuationTokenIds();
    static const std::set<int>& englishBlocklistIds();

    AppLogger logger{"TDT"};
    ASRConfig config;
    TdtModelInference modelInference;

    // Decodes frames [start, E) of `encoderOutput`, E = min(actualAudioFrames, encoderSequenceLength),
    // and updates `decoderState` in place. `vocabulary` and `punctuationTokenIds` may be null (the
    // default punctuation set applies). Tokens whose global frame is below
    // `emitTokensAfterGlobalFrame` are decoded into the suppressed lists.
    //
    // Throws the errors of the frame view, the model calls, the projection and the duration mapping,
    // ASRError::processingFailed "Invalid decoder output", and platform::CancellationError when
    // `stop` is requested. The state may then be partly updated (hidden and cell arrays, cached
    // output); callers that need it intact decode on TdtDecoderState::from(state).
    TdtHypothesis decodeWithTimings(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                    int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                    TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk,
                                    int64_t globalFrameOffset, std::optional<Language> language,
                                    const std::unordered_map<int, std::string>* vocabulary,
                                    const std::set<int>* punctuationTokenIds,
                                    std::optional<int64_t> emitTokensAfterGlobalFrame,
                                    std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop = {});
};

// The decoder of the version-2 and 110M models: blank 1024, no language.
struct TdtDecoderV2 {
    ASRConfig config;  // tdtConfig.blankId is 1024

    explicit TdtDecoderV2(ASRConfig config);

    TdtHypothesis decodeWithTimings(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                    int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                                    TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk,
                                    int64_t globalFrameOffset, const std::set<int>* punctuationTokenIds,
                                    std::optional<int64_t> emitTokensAfterGlobalFrame,
                                    std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop = {}) const;
};

}  // namespace vocalith
