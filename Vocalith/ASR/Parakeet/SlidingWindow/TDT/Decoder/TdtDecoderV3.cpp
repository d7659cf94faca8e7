#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"
#include "Vocalith/Shared/TokenLanguageFilter.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::string_view kDecodedWordBoundary = "\u2581";

// Frame arithmetic on caller-given offsets must not overflow.
int64_t addFrames(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

int64_t subtractFrames(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return difference;
}

float clampProbability(float p) {
    if (!std::isfinite(p)) return 0;
    p = std::min(p, 1.0f);
    return p < 0 ? 0 : p;
}

std::string withoutWordMarks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        if (text.starts_with(kDecodedWordBoundary)) {
            text.remove_prefix(kDecodedWordBoundary.size());
        } else {
            result += text.front();
            text.remove_prefix(1);
        }
    }
    return result;
}

std::shared_ptr<MLMultiArray> aligned(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

// The per-call working set: arrays allocated once, the decoding variables and the hypothesis.
class Decoding {
public:
    Decoding(TdtDecoderV3& decoder, const std::shared_ptr<MLMultiArray>& encoderOutput, int64_t encoderSequenceLength,
             const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel, TdtDecoderState& state,
             std::optional<Language> language, const std::unordered_map<int, std::string>* vocabulary,
             int64_t globalFrameOffset, std::optional<int64_t> emitTokensAfterGlobalFrame, const std::stop_token& stop)
        : config_(decoder.config.tdtConfig),
          inference_(decoder.modelInference),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          state_(state),
          view_(encoderOutput, encoderSequenceLength, decoder.config.encoderHiddenSize),
          language_(language),
          vocabulary_(vocabulary),
          globalFrameOffset_(globalFrameOffset),
          emitTokensAfterGlobalFrame_(emitTokensAfterGlobalFrame),
          stop_(stop),
          blank_(config_.blankId),
          targets_(aligned({1, 1}, MLMultiArrayDataType::int32)),
          targetLength_(aligned({1}, MLMultiArrayDataType::int32)),
          encoderStep_(aligned({1, decoder.config.encoderHiddenSize, 1}, MLMultiArrayDataType::float32)),
          decoderStep_(aligned({1, ASRConstants::decoderHiddenSize, 1}, MLMultiArrayDataType::float32)),
          provider_(encoderStep_, decoderStep_),
          encoderStepPointer_(encoderStep_->dataAs<float>()),
          encoderStepStride_(encoderStep_->strides()[1]),
          tokenIdBacking_(aligned({1, 1, 1}, MLMultiArrayDataType::int32)),
          tokenProbBacking_(aligned({1, 1, 1}, MLMultiArrayDataType::float32)),
          durationBacking_(aligned({1, 1, 1}, MLMultiArrayDataType::int32)),
          hypothesis_(state),
          cached_(state.predictorOutput),
          feed_(state.lastToken) {
        targetLength_->setValue(int64_t{0}, 1);
        hypothesis_.lastToken = state.lastToken;
    }

    const EncoderFrameView& view() const { return view_; }
    TdtHypothesis& hypothesis() { return hypothesis_; }
    bool decodedAny() const { return decodedAny_; }
    const std::optional<int>& feedToken() const { return feed_; }

    void primeIfFresh() {
        if (state_.predictorOutput || state_.lastToken) return;
        resetData(*state_.hiddenState, 0);
        resetData(*state_.cellState, 0);
        cached_ = runDecoderOn(blank_);
        state_.predictorOutput = cached_;
    }

    // Main loop from frame t over E frames; returns the final t.
    int64_t mainLoop(int64_t t, int64_t frames) {
        const int64_t lastFrame = frames - 1;
        int64_t lastEmitFrame = -1;
        int symbolsAtFrame = 0;
        int tokensThisCall = 0;
        while (t < frames) {
            platform::checkCancellation(stop_);
            prepareProjection();
            TdtJointDecision step = joint(t);
            int heard = step.label;
            filter(step);
            int d = TdtDurationMapping::mapDurationBin(step.durationBin, config_.durationBins);
            if (step.label == blank_)
                d = std::max(1, d);
            else if (d == 0 && t == lastEmitFrame)
                d = 1;
            int64_t next = addFrames(t, d);
            if (next >= frames) return droppedAtEnd(step, heard, t, d, next);
            if (step.label == blank_) {
                // Blanks need no decoder run: the decoder step already in the joint's input stays.
                do {
                    t = next;
                    platform::checkCancellation(stop_);
                    step = joint(t);
                    heard = step.label;
                    filter(step);
                    d = TdtDurationMapping::mapDurationBin(step.durationBin, config_.durationBins);
                    next = addFrames(t, step.label == blank_ ? std::max(1, d) : d);
                    if (next >= frames) return droppedAtEnd(step, heard, t, d, next);
                } while (step.label == blank_);
            }
            if (++tokensThisCall > config_.maxTokensPerChunk) return next;
            record(step.label, t, step.probability, d);
            if (t == lastEmitFrame) {
                if (++symbolsAtFrame >= config_.maxSymbolsPerStep)
                    next = forcedAdvance(next, lastFrame, symbolsAtFrame, lastEmitFrame);
            } else if (config_.maxSymbolsPerStep > 1) {
                symbolsAtFrame = 1;
                lastEmitFrame = t;
            } else {
                next = forcedAdvance(next, lastFrame, symbolsAtFrame, lastEmitFrame);
            }
            t = next;
        }
        return t;
    }

    // Re-examines the last frames, where the main loop drops every token whose duration reaches the
    // end, then gives that token at its own frame when no visit found it: a word heard in the audio
    // is never lost. `cur` is where the main loop stopped; every audio frame before it is decoded.
    void flush(int64_t cur, int64_t frames, bool visits) {
        const int64_t lastFrame = frames - 1;
        const int64_t lastViewFrame = view_.frameCount() - 1;
        // The flush cycles through its current frame, the last frame and the one before it.
        const int64_t lastOfView = std::min(lastViewFrame, lastFrame);
        const int64_t beforeLast = std::min(lastViewFrame, std::max<int64_t>(0, frames - 2));
        decodedUntil_ = std::clamp<int64_t>(cur, 0, frames);
        int blanks = 0;
        for (int k = 0; visits && k < config_.maxSymbolsPerStep && blanks < config_.consecutiveBlankLimit; ++k) {
            platform::checkCancellation(stop_);
            prepareProjection();
            const int64_t frame = k % 3 == 0 ? std::min(lastViewFrame, cur) : k % 3 == 1 ? lastOfView : beforeLast;
            // No script filter and no blocklist here.
            const TdtJointDecision step = joint(frame);
            const int d = TdtDurationMapping::mapDurationBin(step.durationBin, config_.durationBins);
            const Heard found = step.label == blank_ ? Heard::decoded : judge(step.label, frame, frames);
            if (found == Heard::decoded) {
                ++blanks;
            } else {
                if (found == Heard::dropped) {
                    recordDropped(step.label, d, step.probability, frames);
                } else {
                    record(step.label, std::min(lastFrame, cur), step.probability, d);
                    // A word found past the audio stands at the audio's end.
                    decodedUntil_ =
                        frame > lastFrame ? frames : std::max(decodedUntil_, addFrames(frame, std::max(1, d)));
                }
                blanks = 0;
            }
            cur = std::min(frames, addFrames(cur, std::max(1, d)));
        }
        if (droppedAtEnd_)
            recordDropped(droppedAtEnd_->token, droppedAtEnd_->duration, droppedAtEnd_->probability, frames);
    }

private:
    // The token whose duration ended the main loop, kept for the flush.
    struct DroppedToken {
        int token;
        int heard;      // the joint's own answer, before the filters
        int64_t frame;  // window-relative
        int duration;
        float probability;
    };

    enum class Heard { decoded, dropped, fresh };

    // What a flush visit of `frame` found in `label` (not the blank). While the token the main loop
    // dropped waits, every frame from its own on is its (those before it were decoded): only it can
    // be found there. Otherwise an audio frame below decodedUntil_ (where the main loop stopped, and
    // what the flush's own tokens cover since) is decoded, and a frame past the audio, which holds no
    // audio of its own, gives nothing new when it answers the token last fed: the last word again.
    //
    // With E audio frames, a joint that answers a word on each of its frames with the frames left in
    // it as the duration, and the frame past the audio silent or answering the last word again
    // (n@f: token n stamped at frame f; E = 5):
    //
    //   last word                                         decoded    judged by the stamp alone
    //   2 frames at E-3..E-2, E-1 silent                  3@2        3@2 3@4
    //   3 frames at E-3..E-1 (dropped by the main loop)   3@2        3@2 3@4
    //   4 frames at E-4..E-1                              3@1        3@1 3@4
    //   "the the" at E-2 and E-1                          3@3 3@4    3@3 3@4
    //
    // A word's later frames lie inside what the main loop decoded: only a word on a frame it did not
    // reach, or one past the audio that is not the last word, is new.
    Heard judge(int label, int64_t frame, int64_t frames) const {
        if (droppedAtEnd_) {
            const bool same = label == droppedAtEnd_->token || label == droppedAtEnd_->heard;
            return same && frame >= droppedAtEnd_->frame ? Heard::dropped : Heard::decoded;
        }
        if (frame >= frames) return feed_ == label ? Heard::decoded : Heard::fresh;
        return frame < decodedUntil_ ? Heard::decoded : Heard::fresh;
    }

    // Main-loop end by a step whose duration reaches past the audio; a token there is kept.
    int64_t droppedAtEnd(const TdtJointDecision& step, int heard, int64_t t, int d, int64_t next) {
        if (step.label != blank_) droppedAtEnd_ = DroppedToken{step.label, heard, t, d, step.probability};
        return next;
    }

    // The dropped token (as the main loop chose it or as a flush visit heard it) at its own frame; it
    // covers the rest of the audio.
    void recordDropped(int token, int duration, float probability, int64_t frames) {
        const int64_t frame = droppedAtEnd_->frame;
        droppedAtEnd_.reset();
        record(token, frame, probability, duration);
        decodedUntil_ = frames;
    }

    static int64_t forcedAdvance(int64_t next, int64_t lastFrame, int& symbolsAtFrame, int64_t& lastEmitFrame) {
        symbolsAtFrame = 0;
        lastEmitFrame = -1;
        return std::min(lastFrame, addFrames(next, 1));
    }

    std::shared_ptr<MLMultiArray> runDecoderOn(int token) {
        auto [output, newState] = inference_.runDecoder(token, state_, decoderModel_, targets_, targetLength_);
        state_.hiddenState = newState.hiddenState;
        state_.cellState = newState.cellState;
        std::optional<coreml::MLFeatureValue> projection = output->featureValue("decoder");
        if (!projection || !projection->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
        return projection->multiArrayValue();
    }

    void prepareProjection() {
        const std::shared_ptr<MLMultiArray> projection = cached_ ? cached_ : runDecoderOn(feed_.value_or(blank_));
        TdtModelInference::normalizeDecoderProjection(*projection, decoderStep_);
    }

    TdtJointDecision joint(int64_t t) {
        TdtJointDecision step =
            inference_.runJointPrepared(view_, t, jointModel_, encoderStepPointer_, encoderStepStride_, provider_,
                                        tokenIdBacking_, tokenProbBacking_, durationBacking_, language_.has_value());
        step.probability = clampProbability(step.probability);
        return step;
    }

    // The script filter, then for French the English blocklist: the main loop's, not the flush's.
    void filter(TdtJointDecision& step) const {
        tokenLanguageFilter(step);
        if (language_ && rawValue(*language_) == "fr" && step.topKIds && vocabulary_) applyEnglishBlocklist(step);
    }

    void tokenLanguageFilter(TdtJointDecision& step) const {
        if (step.label == blank_ || !language_ || !vocabulary_ || !step.topKIds || !step.topKLogits) return;
        if (step.topKIds->empty() || vocabulary_->empty()) return;
        auto entry = vocabulary_->find(step.label);
        if (entry == vocabulary_->end()) return;
        const std::string text = withoutWordMarks(entry->second);
        const Script wanted = script(*language_);
        if (text.empty() || TokenLanguageFilter::matches(text, wanted)) return;
        if (auto choice = TokenLanguageFilter::filterTopK(*step.topKIds, *step.topKLogits, *vocabulary_, wanted)) {
            step.label = choice->tokenId;
            step.probability = clampProbability(choice->probability);
        }
    }

    void applyEnglishBlocklist(TdtJointDecision& step) const {
        const auto& blocklist = TdtDecoderV3::englishBlocklistIds();
        if (step.label == blank_ || !blocklist.contains(step.label) || !step.topKLogits) return;
        const auto& ids = *step.topKIds;
        const auto& logits = *step.topKLogits;
        const size_t n = std::min(ids.size(), logits.size());
        std::optional<size_t> best;
        for (size_t i = 0; i < n; ++i) {
            if (ids[i] == blank_ || blocklist.contains(ids[i])) continue;
            auto entry = vocabulary_->find(ids[i]);
            if (entry == vocabulary_->end()) continue;
            const std::string text = withoutWordMarks(entry->second);
            if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
            if (!best || logits[i] > logits[*best]) best = i;
        }
        if (!best) return;
        float largest = -std::numeric_limits<float>::infinity();
        for (float logit : logits) largest = std::max(largest, logit);
        float sum = 0;
        for (float logit : logits) sum += std::exp(logit - largest);
        step.label = ids[*best];
        step.probability = sum > 0 ? std::exp(logits[*best] - largest) / sum : 0.0f;
    }

    void record(int token, int64_t frame, float probability, int duration) {
        const int64_t global = addFrames(globalFrameOffset_, frame);
        if (emitTokensAfterGlobalFrame_ && global < *emitTokensAfterGlobalFrame_) {
            hypothesis_.suppressedTokenIds.push_back(token);
            hypothesis_.suppressedTimestamps.push_back(global);
        } else {
            hypothesis_.tokenIds.push_back(token);
            hypothesis_.timestamps.push_back(global);
            hypothesis_.confidences.push_back(probability);
            hypothesis_.score += probability;
            hypothesis_.tokenDurations.push_back(duration);
        }
        cached_ = runDecoderOn(token);
        state_.predictorOutput = cached_;
        feed_ = token;
        hypothesis_.lastToken = token;
        decodedAny_ = true;
    }

    const TdtConfig& config_;
    TdtModelInference& inference_;
    const coreml::MLModel& decoderModel_;
    const coreml::MLModel& jointModel_;
    TdtDecoderState& state_;
    EncoderFrameView view_;
    std::optional<Language> language_;
    const std::unordered_map<int, std::string>* vocabulary_;
    int64_t globalFrameOffset_;
    std::optional<int64_t> emitTokensAfterGlobalFrame_;
    const std::stop_token& stop_;
    int blank_;

    std::shared_ptr<MLMultiArray> targets_;
    std::shared_ptr<MLMultiArray> targetLength_;
    std::shared_ptr<MLMultiArray> encoderStep_;
    std::shared_ptr<MLMultiArray> decoderStep_;
    ReusableJointInputProvider provider_;
    float* encoderStepPointer_;
    int64_t encoderStepStride_;
    std::shared_ptr<MLMultiArray> tokenIdBacking_;
    std::shared_ptr<MLMultiArray> tokenProbBacking_;
    std::shared_ptr<MLMultiArray> durationBacking_;

    TdtHypothesis hypothesis_;
    std::shared_ptr<MLMultiArray> cached_;
    std::optional<int> feed_;
    bool decodedAny_ = false;
    std::optional<DroppedToken> droppedAtEnd_;
    int64_t decodedUntil_ = 0;  // the flush's: audio frames below it are decoded
};

}  // namespace

const std::set<int>& TdtDecoderV3::defaultPunctuationTokenIds() {
    static const std::set<int> ids(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end());
    return ids;
}

const std::set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                   5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                   4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                   547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(
    const std::shared_ptr<MLMultiArray>& encoderOutput, int64_t encoderSequenceLength, int64_t actualAudioFrames,
    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel, TdtDecoderState& decoderState,
    int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset, std::optional<Language> language,
    const std::unordered_map<int, std::string>* vocabulary, const std::set<int>* punctuationTokenIds,
    std::optional<int64_t> emitTokensAfterGlobalFrame, std::optional<int64_t> initialTimeIndexOverride,
    std::stop_token stop) {
    const auto untouched = [&] {
        TdtHypothesis empty(decoderState);
        return empty;
    };
    if (encoderSequenceLength < 2) return untouched();
    const int64_t frames = std::min(actualAudioFrames, encoderSequenceLength);

    // Built before the start frame is known so that a malformed output fails even when nothing
    // would be decoded.
    Decoding decoding(*this, encoderOutput, encoderSequenceLength, decoderModel, jointModel, decoderState, language,
                      vocabulary, globalFrameOffset, emitTokensAfterGlobalFrame, stop);

    int64_t t = 0;
    if (initialTimeIndexOverride)
        t = *initialTimeIndexOverride;
    else if (!decoderState.timeJump)
        t = contextFrameAdjustment;
    else if (contextFrameAdjustment == 0 && *decoderState.timeJump == 0)
        t = 25;
    else
        t = std::max<int64_t>(0, addFrames(contextFrameAdjustment, *decoderState.timeJump));
    if (t >= frames) return untouched();

    const std::shared_ptr<MLMultiArray> entryPredictorOutput = decoderState.predictorOutput;
    const std::optional<int> entryLastToken = decoderState.lastToken;
    const std::optional<int64_t> entryTimeJump = decoderState.timeJump;

    decoding.primeIfFresh();
    t = decoding.mainLoop(t, frames);
    const TdtConfig& tdt = config.tdtConfig;
    if (isLastChunk) decoding.flush(t, frames, tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1);

    // A cache supplied by the caller belongs to its lastToken; once this call decoded tokens it is
    // stale, so it is kept only when nothing was decoded.
    decoderState.predictorOutput = decoding.decodedAny() ? nullptr : entryPredictorOutput;
    decoderState.lastToken = decoding.feedToken();
    const std::set<int>& punctuation = punctuationTokenIds ? *punctuationTokenIds : defaultPunctuationTokenIds();
    if (decoderState.lastToken && punctuation.contains(*decoderState.lastToken)) decoderState.predictorOutput = nullptr;
    decoderState.timeJump = isLastChunk ? std::nullopt : std::optional<int64_t>(subtractFrames(t, frames));

    TdtHypothesis& hypothesis = decoding.hypothesis();
    hypothesis.decoderState.hiddenState = decoderState.hiddenState;
    hypothesis.decoderState.cellState = decoderState.cellState;
    hypothesis.decoderState.lastToken = entryLastToken;
    hypothesis.decoderState.predictorOutput = entryPredictorOutput;
    hypothesis.decoderState.timeJump = entryTimeJump;
    return std::move(hypothesis);
}

TdtDecoderV2::TdtDecoderV2(ASRConfig config) : config(std::move(config)) { this->config.tdtConfig.blankId = 1024; }

TdtHypothesis TdtDecoderV2::decodeWithTimings(
    const std::shared_ptr<MLMultiArray>& encoderOutput, int64_t encoderSequenceLength, int64_t actualAudioFrames,
    const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel, TdtDecoderState& decoderState,
    int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
    const std::set<int>* punctuationTokenIds, std::optional<int64_t> emitTokensAfterGlobalFrame,
    std::optional<int64_t> initialTimeIndexOverride, std::stop_token stop) const {
    TdtDecoderV3 decoder{AppLogger("TDT"), config, TdtModelInference{}};
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel, jointModel,
                                     decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, std::nullopt,
                                     nullptr, punctuationTokenIds, emitTokensAfterGlobalFrame, initialTimeIndexOverride,
                                     std::move(stop));
}

}  // namespace vocalith
