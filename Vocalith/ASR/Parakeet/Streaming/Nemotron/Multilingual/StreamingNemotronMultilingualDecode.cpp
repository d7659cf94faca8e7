// The greedy transducer decode of one chunk, frame by frame, through whichever arrangement of
// prediction and joint networks is loaded (chosen afresh at every step), and the recording of
// emitted tokens with their timings and languages.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"

#include <cmath>
#include <limits>
#include <map>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

using StepPath = StreamingNemotronMultilingualAsrManager::StepPath;

// Gives the error text for a step run by runFrameLoop. On the bare path it covers the decoder
// prediction only, since the joint that follows has its own text in runDecodeStep. The empty
// string is reached only by a value outside the four enumerators.
const char* failureMessage(StepPath path) {
    switch (path) {
        case StepPath::b3b1: return "B3+B1 fused decoder_joint_noencproj failed";
        case StepPath::b2: return "Triple-fused decoder_joint_argmax failed";
        case StepPath::b1: return "Fused decoder_joint failed";
        case StepPath::bare: return "Decoder failed";
    }
    return "";
}

// The same mapping for steps started by drainAt, so an error tells whether the frame loop or the
// drain after a speculative hit was running.
const char* drainFailureMessage(StepPath path) {
    switch (path) {
        case StepPath::b3b1: return "Drain B3+B1 failed";
        case StepPath::b2: return "Drain B2 failed";
        case StepPath::b1: return "Drain B1 failed";
        case StepPath::bare: return "Drain decoder failed";
    }
    return "";
}

// Must run before sliceDecoderOutput is given the array: it makes sure of three dimensions, at
// least one batch entry and at least one output step. The caller's failure text comes first in the
// message, followed by the reason.
void requireDecoderOut(const MLMultiArray& decoderOut, const std::string& failure) {
    const auto& shape = decoderOut.shape();
    if (decoderOut.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] < 1 || shape[2] < 1)
        throw ASRError::processingFailed(failure + " (\"decoder_out\" is not float32 [1, H, U])");
}

// Logits are read as float32; a model handing out another type would be misread.
void requireFloat32(const MLMultiArray& array, const std::string& failure, const char* name) {
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed(failure + " (\"" + std::string(name) + "\" is not float32)");
}

}  // namespace

// The order of the tests is the order of preference: b3b1, b2, b1, bare. The answer depends on the
// loaded models, on whether this frame has a projected step and on whether a bias is set, so
// callers ask again for every symbol. Throws when no usable combination is loaded.
StreamingNemotronMultilingualAsrManager::StepPath StreamingNemotronMultilingualAsrManager::chooseStepPath(
    bool hasProjectionStep) const {
    // A loaded model is not enough here, because this path feeds encoder_proj in place of encoder.
    // Without a projected frame the choice falls through to the paths below.
    if (decoderJointNoEncProj_ && hasProjectionStep) return StepPath::b3b1;
    if (decoderJointArgmax_) {
        // The arg-max model hides the logits a bias needs; a logits model takes over when there is one.
        if (vocabularyBias_) {
            if (decoderJoint_) return StepPath::b1;
            if (decoder_ && joint_) return StepPath::bare;
        }
        // Also reached with a bias set when no logits model can take over. The model's own arg-max
        // is then taken as it is, because runDecodeStep does not call selectToken on this path.
        return StepPath::b2;
    }
    if (decoderJoint_) return StepPath::b1;
    if (decoder_ && joint_) return StepPath::bare;
    throw ASRError::processingFailed(noDecodePathMessage);
}

// Runs the networks once for one symbol and returns the chosen token with the new h and c. It
// leaves work untouched: the caller commits the result through emitToken when the token is not
// blank, and otherwise drops it, so a blank never advances the prediction state.
StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::runDecodeStep(
    StepPath path, const DecodeWork& work, const std::shared_ptr<MLMultiArray>& step,
    const std::shared_ptr<MLMultiArray>& projStep, bool preallocate, bool drain) {
    const coreml::MLPredictionOptions noOptions;
    std::shared_ptr<MLMultiArray> token;
    // The shared token array can be reused because its only element is overwritten on each step.
    // The shared length array is different: it was set to 1 when it was allocated, so only a fresh
    // one needs its value written here.
    if (preallocate && tokenInputBuf_) {
        token = tokenInputBuf_;
    } else {
        token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    }
    token->setValue(int64_t{0}, static_cast<double>(work.currentToken));
    std::shared_ptr<MLMultiArray> length;
    if (preallocate && tokenLenBuf_) {
        length = tokenLenBuf_;
    } else {
        length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->setValue(int64_t{0}, 1.0);
    }
    const std::string failure = drain ? drainFailureMessage(path) : failureMessage(path);

    std::map<std::string, MLFeatureValue> inputs{{"token", arrayValue(token)},
                                                 {"token_length", arrayValue(length)},
                                                 {"h_in", arrayValue(work.currentH)},
                                                 {"c_in", arrayValue(work.currentC)}};
    std::shared_ptr<coreml::MLFeatureProvider> output;
    StepResult result;
    // The bare path takes two predictions: the decoder turns the last token and state into
    // decoder_out, then the joint combines a slice of that with the encoder frame. It returns
    // early because the fused paths below get everything from one model.
    if (path == StepPath::bare) {
        output = decoder_->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                                      decoderPredictionOptions_ ? *decoderPredictionOptions_ : noOptions);
        const auto decoderOut = outputArray(*output, "decoder_out");
        result.h = outputArray(*output, "h_out");
        result.c = outputArray(*output, "c_out");
        if (!decoderOut || !result.h || !result.c) throw ASRError::processingFailed(failure);
        requireDecoderOut(*decoderOut, failure);
        const char* jointFailure = drain ? "Drain joint failed" : "Joint failed";
        const auto jointOutput = joint_->prediction(
            coreml::MLDictionaryFeatureProvider(
                {{"encoder", arrayValue(step)}, {"decoder", arrayValue(sliceDecoderOutput(*decoderOut))}}),
            jointPredictionOptions_ ? *jointPredictionOptions_ : noOptions);
        const auto logits = outputArray(*jointOutput, "logits");
        if (!logits) throw ASRError::processingFailed(jointFailure);
        requireFloat32(*logits, jointFailure, "logits");
        result.token = selectToken(*logits);
        return result;
    }
    if (path == StepPath::b3b1) {
        // projStep is not null here, since chooseStepPath returns b3b1 only when told that a
        // projected step exists.
        inputs.emplace("encoder_proj", arrayValue(projStep));
        output = decoderJointNoEncProj_->prediction(
            coreml::MLDictionaryFeatureProvider(std::move(inputs)),
            decoderJointNoEncProjPredictionOptions_ ? *decoderJointNoEncProjPredictionOptions_ : noOptions);
    } else {
        inputs.emplace("encoder", arrayValue(step));
        // Only b2 and b1 remain at this point, so one test picks the model and a second, matching
        // one picks its options. The two must stay in step, because output backings are made from
        // one model's own output descriptions.
        const auto& model = path == StepPath::b2 ? decoderJointArgmax_ : decoderJoint_;
        const auto& options =
            path == StepPath::b2 ? decoderJointArgmaxPredictionOptions_ : decoderJointPredictionOptions_;
        output =
            model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), options ? *options : noOptions);
    }
    result.h = outputArray(*output, "h_out");
    result.c = outputArray(*output, "c_out");
    // Here the model has already chosen and returns an id, while the other fused paths return
    // logits that selectToken still has to judge.
    if (path == StepPath::b2) {
        const auto tokenId = outputArray(*output, "token_id");
        if (!tokenId || !result.h || !result.c || tokenId->count() < 1) throw ASRError::processingFailed(failure);
        const double value = tokenId->valueAt(int64_t{0});
        // The id is fed back as a 32-bit token; anything else is no token at all.
        if (!std::isfinite(value) || value != std::trunc(value) || value < 0 ||
            value > std::numeric_limits<int32_t>::max())
            throw ASRError::processingFailed(failure + " (\"token_id\" is not a token id)");
        // The checks above make this cast exact: 17.0 becomes 17, while 17.5, -1 and NaN have
        // already thrown.
        result.token = static_cast<int64_t>(value);
    } else {
        const auto logits = outputArray(*output, "logits");
        if (!logits || !result.h || !result.c) throw ASRError::processingFailed(failure);
        requireFloat32(*logits, failure, "logits");
        result.token = selectToken(*logits);
    }
    return result;
}

// Commits one non-blank symbol. The new h and c and the new token must enter work together,
// because the next step feeds this token with the state produced just before it; updating one
// without the other would break the sequence. The state is moved out, so the caller must not use
// its arrays afterwards.
void StreamingNemotronMultilingualAsrManager::emitToken(int64_t token, int64_t frame, StepResult&& state,
                                                        DecodeWork& work) {
    work.newTokens.push_back(token);
    accumulatedTokenIds_.push_back(token);
    appendTokenTiming(token, frame, *tokenizer_);
    work.currentH = std::move(state.h);
    work.currentC = std::move(state.c);
    // Logits are far shorter than 2^31 and arg-max ids are checked.
    work.currentToken = static_cast<int32_t>(token);
    // A language tag stays in newTokens and accumulatedTokenIds_ like other tokens, although
    // appendTokenTiming gives it no timing entry.
    if (config_.langTagTokenIds.contains(token)) {
        if (const auto piece = tokenizerPiece(token, *tokenizer_)) {
            const std::string language = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
            // The first tag wins; later tags do not replace the value here.
            if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
        }
    }
}

// Decodes frames in order, taking symbols from each until a blank or the cap. The token and state
// in work carry over from frame to frame, so frames cannot be skipped or reordered without
// changing the result.
void StreamingNemotronMultilingualAsrManager::runFrameLoop(const MLMultiArray& encoded,
                                                           const std::shared_ptr<MLMultiArray>& encoderProj,
                                                           int64_t frames, DecodeWork& work) {
    for (int64_t t = 0; t < frames; ++t) {
        // One buffer is refilled for every frame when it could be allocated at load; otherwise
        // each frame gets its own array. Since the buffer is shared, its contents hold only until
        // the next frame is filled in.
        std::shared_ptr<MLMultiArray> step = encoderStepBuf_;
        if (step)
            fillEncoderStep(*step, encoded, t);
        else
            step = extractEncoderStep(encoded, t);
        // Stays null unless the encoder gave a projection and the model that reads it is loaded.
        // That null is what steers chooseStepPath away from b3b1.
        std::shared_ptr<MLMultiArray> projStep;
        if (encoderProj && decoderJointNoEncProj_) {
            projStep = encoderProjStepBuf_;
            if (projStep)
                fillEncoderProjStep(*projStep, *encoderProj, t);
            else
                projStep = extractEncoderProjStep(*encoderProj, t);
        }
        const bool preallocate = !MultilingualEnvironment::tokenPreallocDisabled();
        // The cap ends the frame even if the model never answers blank. Without it such a model
        // would keep the loop on one frame forever.
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            StepResult result =
                runDecodeStep(chooseStepPath(projStep != nullptr), work, step, projStep, preallocate, false);
            if (result.token == config_.blankIdx) break;
            // Passing result.token beside std::move(result) is sound: the token is copied as an
            // integer, and the move only binds a reference, so nothing is taken from result before
            // emitToken runs.
            emitToken(result.token, t, std::move(result), work);
        }
    }
}

// Picks the token for one row of [1, K, 1, V] logits: first the plain maximum, then any bias
// candidate whose boosted score beats it. The caller must have checked the rank, the row count and
// the element type, since nothing is checked here.
int64_t StreamingNemotronMultilingualAsrManager::rowToken(const MLMultiArray& logits, int64_t row, int64_t blank) {
    const auto& shape = logits.shape();
    const auto& strides = logits.strides();
    const int64_t vocabulary = shape[3];
    // Only the row and vocabulary strides matter, as the other two indices are zero. With V = 1000
    // and packed strides, row 2 starts at 2000 and entry 7 of that row lies at 2007.
    const int64_t base = row * strides[1];
    const int64_t stride = strides[3];
    const bool half = logits.dataType() == MLMultiArrayDataType::float16;
    const auto score = [&](int64_t v) -> float {
        const int64_t at = base + v * stride;
        return half ? platform::halfBitsToFloat(logits.dataAs<uint16_t>()[at]) : logits.dataAs<float>()[at];
    };
    // From the lowest finite value with the blank as the answer, moving only on a strictly greater
    // score: a row of −∞ or NaN is blank.
    float best = std::numeric_limits<float>::lowest();
    int64_t token = blank;
    // The vector search is used for float32 rows whose entries lie side by side; half floats and
    // spaced-out rows go through score one by one.
    if (!half && stride == 1) {
        const auto max = platform::vdsp::maxvi(logits.dataAs<float>() + base, static_cast<std::size_t>(vocabulary));
        if (max.value > best) {
            best = max.value;
            token = static_cast<int64_t>(max.index);
        }
    } else {
        for (int64_t v = 0; v < vocabulary; ++v) {
            const float value = score(v);
            if (value > best) {
                best = value;
                token = v;
            }
        }
    }
    if (!vocabularyBias_) return token;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return token;
    // The blank's raw score competes when no row value beat the floor.
    const float plainScore = token >= 0 && token < vocabulary ? score(token) : best;
    float bestScore = plainScore;
    int64_t choice = token;
    // Boosts are added to raw scores and must win strictly. Against a plain score of 5.0, a
    // candidate at 4.25 with boost 1.0 reaches 5.25 and wins, while boost 0.75 only ties and
    // loses. A blank can be overturned in the same way, and a boosted plain token raises the bar
    // for the rest.
    for (const auto& candidate : candidates) {
        // Ids outside the row are skipped, as score would otherwise read beyond it.
        if (candidate.tokenId < 0 || candidate.tokenId >= vocabulary) continue;
        const float boosted = score(candidate.tokenId) + candidate.boost;
        if (boosted > bestScore) {
            bestScore = boosted;
            choice = candidate.tokenId;
        }
    }
    if (choice != token) traceBiasFlip(token, choice, plainScore, score(choice));
    return choice;
}

// Relies on a blank leaving the prediction state unchanged: one decoder output then holds for a
// whole window up to its first non-blank frame. With K = 4 and 10 frames, a blank window 0-3 moves
// t to 4; a hit at index 1 of the next window is frame 5, which is emitted and drained; decoding
// resumes at 6 and the window 6-9 finishes the chunk.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2(
    const MLMultiArray& encoded, const MLMultiArray& encoderProj, int64_t numEncoderFrames,
    const coreml::MLModel& decoder, const coreml::MLModel& jointBatched, DecodeWork& work) {
    // A window of at least one frame guarantees progress. With k = 0, n would be 0 and an
    // all-blank window would never advance t.
    const int64_t k = std::max<int64_t>(jointNoEncProjBatchedK_, 1);
    const int64_t blank = config_.blankIdx;
    // The batch array is kept between calls and rebuilt only when it is missing or its window size
    // differs.
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape().size() != 3 || encProjBatchReusable_->shape()[1] != k)
        encProjBatchReusable_ = MLMultiArray::make({1, k, projectionWidth}, MLMultiArrayDataType::float32);
    const auto& projShape = encoderProj.shape();
    if (projShape.size() != 3 || projShape[2] != projectionWidth || projShape[1] < numEncoderFrames)
        throw ASRError::processingFailed("Speculative decode needs \"encoder_proj\" [1, T, 640], got " +
                                         coreml::shapeText(projShape));
    if (numEncoderFrames < 1) return;
    const coreml::MLPredictionOptions noOptions;
    const bool projHalf = encoderProj.dataType() == MLMultiArrayDataType::float16;
    const auto& ps = encoderProj.strides();
    float* batch = encProjBatchReusable_->dataAs<float>();
    const auto& bs = encProjBatchReusable_->strides();

    int64_t t = 0;
    while (t < numEncoderFrames) {
        const int64_t n = std::min(numEncoderFrames - t, k);
        // One decoder step scores the whole window against the last emitted token.
        auto token = tokenInputBuf_ ? tokenInputBuf_ : MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        token->setValue(int64_t{0}, static_cast<double>(work.currentToken));
        std::shared_ptr<MLMultiArray> length = tokenLenBuf_;
        if (!length) {
            length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
            length->setValue(int64_t{0}, 1.0);
        }
        const auto decoded =
            decoder.prediction(coreml::MLDictionaryFeatureProvider({{"token", arrayValue(token)},
                                                                    {"token_length", arrayValue(length)},
                                                                    {"h_in", arrayValue(work.currentH)},
                                                                    {"c_in", arrayValue(work.currentC)}}),
                               decoderPredictionOptions_ ? *decoderPredictionOptions_ : noOptions);
        const auto decoderOut = outputArray(*decoded, "decoder_out");
        StepResult window;
        // This state belongs to the last emitted token. It is committed only on a hit; after an
        // all-blank window it is dropped and the next window starts from the same token and state.
        window.h = outputArray(*decoded, "h_out");
        window.c = outputArray(*decoded, "c_out");
        if (!decoderOut || !window.h || !window.c) throw ASRError::processingFailed("Speculative decoder failed");
        requireDecoderOut(*decoderOut, "Speculative decoder failed");

        for (int64_t i = 0; i < k; ++i) {
            float* row = batch + i * bs[1];
            // The model takes k rows even when fewer frames remain. The unused rows are zeroed
            // because the reused batch may still hold an earlier window's frames, and their logits
            // are not examined.
            if (i >= n) {
                for (int64_t ch = 0; ch < projectionWidth; ++ch) row[ch * bs[2]] = 0.0f;
                continue;
            }
            const int64_t offset = (t + i) * ps[1];
            for (int64_t ch = 0; ch < projectionWidth; ++ch) {
                const int64_t at = offset + ch * ps[2];
                row[ch * bs[2]] = projHalf ? platform::halfBitsToFloat(encoderProj.dataAs<uint16_t>()[at])
                                           : encoderProj.dataAs<float>()[at];
            }
        }
        const auto scored = jointBatched.prediction(
            coreml::MLDictionaryFeatureProvider({{"encoder_proj", arrayValue(encProjBatchReusable_)},
                                                 {"decoder", arrayValue(sliceDecoderOutput(*decoderOut))}}),
            jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_ : noOptions);
        const auto logits = outputArray(*scored, "logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        const auto& ls = logits->shape();
        const auto type = logits->dataType();
        // Rows are read through the strides; a shape that cannot hold n rows would be read past its end.
        if (ls.size() != 4 || ls[0] < 1 || ls[1] < n || ls[2] < 1 || ls[3] < 1 ||
            (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16))
            throw ASRError::processingFailed(
                "Speculative joint_noencproj_batched failed (\"logits\" is not float [1, K, 1, V])");

        int64_t hit = -1, hitToken = blank;
        // Stops at the first non-blank row. Rows after it were scored with the state from before
        // that token, so their answers no longer apply.
        for (int64_t i = 0; i < n; ++i) {
            const int64_t row = rowToken(*logits, i, blank);
            if (row != blank) {
                hit = i;
                hitToken = row;
                break;
            }
        }
        // Counted only after the logits passed their checks. Each counted window then adds to
        // exactly one of the two outcome counters below.
        ++stats_.specWindowsTotal;
        if (hit < 0) {
            ++stats_.specWindowsAllBlank;
            t += n;
            continue;
        }
        ++stats_.specWindowsHitNonBlank;
        const int64_t frame = t + hit;
        emitToken(hitToken, frame, std::move(window), work);
        // The hit is the first symbol of its frame; the frame may hold more, which need fresh
        // steps with the state just committed.
        drainAt(encoded, encoderProj, frame, work);
        // Frames of the window behind the hit are scored again. With t = 8 and a hit at index 1,
        // frame 9 is emitted and the next window starts at 10.
        t = frame + 1;
    }
}

// Takes the remaining symbols of a frame whose first one was found by the speculative window,
// stepping one at a time as runFrameLoop does. It must follow the emitToken of that first symbol.
void StreamingNemotronMultilingualAsrManager::drainAt(const MLMultiArray& encoded, const MLMultiArray& encoderProj,
                                                      int64_t frame, DecodeWork& work) {
    std::shared_ptr<MLMultiArray> step = encoderStepBuf_;
    if (step)
        fillEncoderStep(*step, encoded, frame);
    else
        step = extractEncoderStep(encoded, frame);
    std::shared_ptr<MLMultiArray> projStep;
    if (decoderJointNoEncProj_) {
        projStep = encoderProjStepBuf_;
        if (projStep)
            fillEncoderProjStep(*projStep, encoderProj, frame);
        else
            projStep = extractEncoderProjStep(encoderProj, frame);
    }
    // One less than the cap, because the speculative hit already used one symbol of this frame.
    for (int count = 0; count < maxSymbolsPerFrame - 1; ++count) {
        StepResult result = runDecodeStep(chooseStepPath(projStep != nullptr), work, step, projStep, true, true);
        if (result.token == config_.blankIdx) return;
        emitToken(result.token, frame, std::move(result), work);
    }
}

// Frame numbers arrive relative to the chunk, and absoluteFrameBase_ shifts them onto the whole
// stream. With a base of 56 and frame 3, the entry starts at 59 encoder frames and ends at 60,
// each secondsPerEncoderFrame long.
void StreamingNemotronMultilingualAsrManager::appendTokenTiming(int64_t tokenId, int64_t frameInChunk,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
    // The bias sees every emitted token, language tags included, so this must come before the
    // early return.
    if (vocabularyBias_) vocabularyBias_->observe(tokenId);
    if (config_.langTagTokenIds.contains(tokenId)) return;
    const double s = ASRConstants::secondsPerEncoderFrame;
    const double start = s * static_cast<double>(absoluteFrameBase_ + frameInChunk);
    accumulatedTokenTimings_.push_back({tokenizer.rawToken(tokenId).value_or(""), tokenId, start, start + s, 1.0f});
}

// Decodes a single id. A detected language takes precedence over text and is put back in angle
// brackets, which emitToken strips again; an id that yields neither gives nullopt.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    int64_t forId, const NemotronMultilingualTokenizer& tokenizer) {
    const NemotronMultilingualDecoded decoded = tokenizer.decode({forId});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

}  // namespace vocalith
