/*
 * Folds one model step into the streaming state and, once the speaker cache overflows, picks the
 * frames that stay in it. streamingUpdate does the bookkeeping, passes the frames leaving the FIFO
 * to updateSilenceProfile and calls compressSpkcache when the cache grows too long. Compression
 * works on one score per frame and slot: log scores, removal of weak ones, boosts, then a top-k
 * over all slots whose indices rebuild the cache. Embeddings, predictions and lengths in the state
 * must change together, because both of these methods check them against each other first.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vocalith {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string shortfall(const char* prefix, int64_t required, std::size_t available) {
    return prefix + std::to_string(required) + " > " + std::to_string(available);
}

// A quota product truncated toward zero; settings that give no finite product give no quota.
int64_t quota(float rate, float q) {
    // A rate of 0.75 over 44 frames gives 33. Negative products stay negative: boostTopKScores
    // then boosts nothing, and disableLowScores counts its minimum as met. The clamp keeps the
    // cast to an integer defined.
    const float product = rate * q;
    if (!std::isfinite(product)) return 0;
    return static_cast<int64_t>(std::clamp(product, -1e9f, 1e9f));
}

// Inserts (key, value) into a buffer ordered best first, keeping at most `limit` entries: a new
// entry goes behind every entry it does not beat, so among equals the earlier one stays ahead. A
// value that is not a number ranks below every other and is never kept: at the back of a buffer it
// would refuse every later candidate.
template <class Key>
void insertBest(std::vector<std::pair<float, Key>>& best, std::size_t limit, float value, Key key) {
    if (limit == 0 || std::isnan(value)) return;
    if (best.size() == limit) {
        if (!(value > best.back().first)) return;
        best.pop_back();
    }
    auto at = std::find_if(best.begin(), best.end(), [value](const auto& e) { return value > e.first; });
    best.insert(at, {value, key});
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) const {
    const int64_t n = config_.numSpeakers;
    const int64_t d = config_.preEncoderDims;
    const int64_t s = state.spkcacheLength;
    const int64_t f = state.fifoLength;
    // The offsets below are computed from these lengths, so a mismatch has to stop the call before
    // any iterator is formed. A state emptied by cleanup() is refused too, since its mean silence
    // embedding has no values while d is at least 1.
    if (n < 1 || d < 1 || s < 0 || f < 0 || static_cast<int64_t>(state.spkcache.size()) != s * d ||
        static_cast<int64_t>(state.fifo.size()) != f * d ||
        static_cast<int64_t>(state.meanSilenceEmbedding.size()) != d ||
        (state.spkcachePreds && static_cast<int64_t>(state.spkcachePreds->size()) != s * n) ||
        (state.fifoPreds && static_cast<int64_t>(state.fifoPreds->size()) != f * n))
        throw SortformerError::invalidState("the streaming state does not match the configuration");

    // The model has just scored the FIFO frames again, this time together with the new chunk, so
    // the fresh values replace the stored ones. With an empty FIFO, fifoPreds may still be absent.
    if (f > 0) {
        if (static_cast<int64_t>(preds.size()) < n * (s + f))
            throw SortformerError::insufficientPredsLength(
                shortfall("Not enough predictions for FIFO in streaming update: ", n * (s + f), preds.size()));
        state.fifoPreds.emplace(preds.begin() + n * s, preds.begin() + n * (s + f));
    }

    const int64_t frames = static_cast<int64_t>(chunk.size()) / d;
    const int64_t core = frames - leftContext - rightContext;
    // A negative core or context would read before or past the arrays.
    if (leftContext < 0 || rightContext < 0 || core < 0)
        throw SortformerError::insufficientChunkLength(
            shortfall("Not enough chunk embeddings for streaming update: ",
                      (std::max(leftContext, 0) + std::max(rightContext, 0)) * d, chunk.size()));
    if (static_cast<int64_t>(chunk.size()) < (leftContext + core) * d)
        throw SortformerError::insufficientChunkLength(
            shortfall("Not enough chunk embeddings for streaming update: ", (leftContext + core) * d, chunk.size()));

    // Frame offsets into preds. With s = 188, f = 40, a left context of 1, a core of 6 and a right
    // context of 7, the core spans frames 229 to 234 and the right context 235 to 241.
    const int64_t c = s + f + leftContext;
    const int64_t e = c + core;
    const int64_t g = e + rightContext;
    if (static_cast<int64_t>(preds.size()) < n * g) {
        if (static_cast<int64_t>(preds.size()) >= n * e)
            throw SortformerError::insufficientPredsLength(shortfall(
                "Not enough predictions for tentative predictions in streaming update: ", n * g, preds.size()));
        throw SortformerError::insufficientPredsLength(
            shortfall("Not enough predictions for chunk in streaming update: ", n * e, preds.size()));
    }
    std::vector<float> confirmed(preds.begin() + n * c, preds.begin() + n * e);
    std::vector<float> tentative(preds.begin() + n * e, preds.begin() + n * g);

    // Only the core is stored. Its predictions must be appended alongside, because the popping
    // below cuts both arrays by the same frame count.
    state.fifo.insert(state.fifo.end(), chunk.begin() + leftContext * d, chunk.begin() + (leftContext + core) * d);
    state.fifoLength = f + core;
    if (state.fifoPreds)
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    else
        state.fifoPreds = confirmed;

    if (state.fifoLength > config_.fifoLen) {
        // Pops at least a whole update period, which spaces out the compressions, but no more than
        // the FIFO holds. With a fifoLen of 188, a period of 144 and 194 frames held, the excess
        // is 6, so 144 go and 50 stay.
        const int64_t popOut = std::min<int64_t>(
            state.fifoLength, std::max<int64_t>(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + popOut * n);
        // Has to come before the erase, since the span points into the FIFO. A frame leaves the
        // FIFO once and so enters the silence mean at most once.
        updateSilenceProfile(state, std::span<const float>(state.fifo).first(static_cast<std::size_t>(popOut * d)),
                             poppedPreds, popOut);
        state.spkcache.insert(state.spkcache.end(), state.fifo.begin(), state.fifo.begin() + popOut * d);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popOut * d);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popOut * n);
        state.fifoLength -= popOut;
        state.spkcacheLength += popOut;
        if (state.spkcachePreds)
            state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            // On the first overflow the cache has no stored predictions, so this step's values for
            // its s frames are taken, followed by those of the popped frames, in the order of the
            // embeddings. Later steps carry the stored values along and do not read the model's
            // new ones for cache frames.
            if (!state.spkcachePreds) {
                std::vector<float> cachePreds(preds.begin(), preds.begin() + n * s);
                cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), config_.numSpeakers);
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int64_t frameCount) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    const auto d = static_cast<std::size_t>(config_.preEncoderDims);
    auto& mean = state.meanSilenceEmbedding;
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max<int64_t>(frameCount, 0)); ++i) {
        float sum = 0;
        for (std::size_t k = 0; k < n && i * n + k < preds.size(); ++k) sum += preds[i * n + k];
        // Silence means that the probabilities of all slots together stay below the threshold.
        // Written this way round, a NaN sum fails the test and the frame is skipped.
        if (!(config_.silenceThreshold > sum)) continue;
        const auto c = static_cast<float>(state.silenceFrameCount);
        // A running mean that needs no stored samples: 0.2 over 3 frames and a new 0.6 give (0.2 *
        // 3 + 0.6) / 4 = 0.3.
        for (std::size_t j = 0; j < d && j < mean.size() && i * d + j < embs.size(); ++j)
            mean[j] = (mean[j] * c + embs[i * d + j]) / (c + 1);
        state.silenceFrameCount += 1;
    }
}

// Does nothing without stored predictions. Otherwise the cache ends with exactly spkcacheLen rows,
// however few frames earn a place; the remainder becomes silence.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const int64_t n = config_.numSpeakers;
    const int64_t d = config_.preEncoderDims;
    const int64_t t = state.spkcacheLength;
    const int64_t k = config_.spkcacheLen;
    const int64_t q = config_.spkcacheSilFramesPerSpk;
    const std::vector<float>& cachePreds = *state.spkcachePreds;
    if (n < 1 || d < 1 || k < 0 || static_cast<int64_t>(cachePreds.size()) != t * n ||
        static_cast<int64_t>(state.spkcache.size()) != t * d ||
        static_cast<int64_t>(state.meanSilenceEmbedding.size()) != d)
        throw SortformerError::invalidState("the speaker cache does not match its predictions");

    // Each slot's even share of the cache less its silence rows, in integer division: 188 / 4 - 3
    // = 44.
    const auto perSpeaker = static_cast<float>(k / n - q);
    const int64_t strongK = quota(config_.strongBoostRate, perSpeaker);
    const int64_t weakK = quota(config_.weakBoostRate, perSpeaker);
    const int64_t minPos = quota(config_.minPosScoresRate, perSpeaker);

    std::vector<float> scores = getLogPredScores(cachePreds, t);
    scores = disableLowScores(cachePreds, std::move(scores), t, minPos);
    // After an earlier compression the cache held exactly k frames, so the frames from k on are
    // the ones appended since. The added value shifts their rank against the older frames;
    // ruled-out scores stay at -infinity.
    for (int64_t frame = std::max<int64_t>(k, 0); frame < t; ++frame)
        for (int64_t slot = 0; slot < n; ++slot) {
            float& score = scores[static_cast<std::size_t>(frame * n + slot)];
            if (score != -kInf) score += config_.scoresBoostLatest;
        }
    // The two boosts add up: a frame in both top sets gains 2 ln 2 + ln 2, about 2.08. The second
    // ranking already sees the scores raised by the first.
    scores = boostTopKScores(std::move(scores), t, strongK, 2);
    scores = boostTopKScores(std::move(scores), t, weakK, 1);
    // Adds q rows whose infinite scores beat any finite one, reserving up to q silence rows per
    // slot. getTopKIndices recognises them as the last q rows, so nothing may be appended after
    // them.
    scores.insert(scores.end(), static_cast<std::size_t>(std::max<int64_t>(q, 0) * n), kInf);
    const int64_t total = t + std::max<int64_t>(q, 0);
    const auto [indices, isDisabled] = getTopKIndices(scores, total, k);

    std::vector<float> cache(static_cast<std::size_t>(k * d), 0.0f);
    std::vector<float> probabilities(static_cast<std::size_t>(k * n), 0.0f);
    for (int64_t i = 0; i < k; ++i) {
        const auto iu = static_cast<std::size_t>(i);
        // Silence rows and unfilled places take the mean silence embedding. Their probabilities
        // stay 0, so the next compression rules them out in disableLowScores and inserts silence
        // anew instead of carrying it along.
        if (isDisabled[iu]) {
            std::copy(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), cache.begin() + i * d);
            continue;
        }
        const int64_t frame = indices[iu];
        std::copy(state.spkcache.begin() + frame * d, state.spkcache.begin() + (frame + 1) * d, cache.begin() + i * d);
        std::copy(cachePreds.begin() + frame * n, cachePreds.begin() + (frame + 1) * n, probabilities.begin() + i * n);
    }
    state.spkcache = std::move(cache);
    state.spkcacheLength = k;
    state.spkcachePreds = std::move(probabilities);
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    const auto frames = static_cast<std::size_t>(std::max<int64_t>(frameCount, 0));
    const float theta = config_.predScoreThreshold;
    std::vector<float> scores(frames * n);
    std::vector<float> log1mP(n);
    for (std::size_t f = 0; f < frames && (f + 1) * n <= preds.size(); ++f) {
        // The score comes out as the logarithm of 2 * p times (1 - p) of each other slot, so it is
        // high for a slot speaking alone. A 0.9 against silent others gives ln 1.8, about 0.59;
        // with another slot at 0.8 it is ln 0.36, about -1.02. A positive theta keeps both
        // logarithms finite at 0 and 1.
        float sum = 0;
        for (std::size_t s = 0; s < n; ++s) {
            const float p = preds[f * n + s];
            const float logP = std::log(std::min(std::max(p, theta), std::numeric_limits<float>::max()));
            log1mP[s] = std::log1p(-std::min(std::max(p, 0.0f), 1 - theta));
            scores[f * n + s] = (logP - log1mP[s]) + kLn2;
            sum += log1mP[s];
        }
        for (std::size_t s = 0; s < n; ++s) scores[f * n + s] += sum;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            int64_t frameCount, int64_t minPosScores) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    const std::size_t frames =
        std::min({static_cast<std::size_t>(std::max<int64_t>(frameCount, 0)), preds.size() / n, scores.size() / n});
    std::vector<int64_t> positives(n, 0);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t s = 0; s < n; ++s)
            if (preds[f * n + s] > 0.5f && scores[f * n + s] > 0) ++positives[s];
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t s = 0; s < n; ++s) {
            // A slot at or below 0.5 is dropped outright. An overlapped frame, with a score of 0
            // or less, goes only when the slot has minPosScores better ones, so a speaker mostly
            // heard over others is not left without frames.
            float& score = scores[f * n + s];
            // One probability that is not a number makes its whole frame's scores NaN.
            if (!(preds[f * n + s] > 0.5f) || std::isnan(score))
                score = -kInf;
            else if (score <= 0 && positives[s] >= minPosScores)
                score = -kInf;
        }
    return scores;
}

std::vector<float> SortformerStateUpdater::boostTopKScores(std::vector<float> scores, int64_t frameCount, int64_t k,
                                                           float scaleFactor) const {
    const int64_t n = config_.numSpeakers;
    if (frameCount <= 0 || n <= 0 || k <= 0) return scores;
    const int64_t frames = std::min<int64_t>(frameCount, static_cast<int64_t>(scores.size()) / n);
    const auto m = static_cast<std::size_t>(std::min(frames, k));
    const float boost = scaleFactor * kLn2;
    std::vector<std::pair<float, int64_t>> best;
    best.reserve(m + 1);
    for (int64_t s = 0; s < n; ++s) {
        best.clear();
        for (int64_t f = 0; f < frames; ++f) {
            const float score = scores[static_cast<std::size_t>(f * n + s)];
            if (score != -kInf) insertBest(best, m, score, f);
        }
        for (const auto& [score, f] : best) scores[static_cast<std::size_t>(f * n + s)] += boost;
    }
    return scores;
}

std::pair<std::vector<int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                                          int64_t frameCount,
                                                                                          int64_t k) const {
    if (k < 1) return {};
    const int64_t n = config_.numSpeakers;
    const int64_t frames = std::min<int64_t>(std::max<int64_t>(frameCount, 0), static_cast<int64_t>(scores.size()) / n);
    const int64_t candidates = frames * n;
    const auto m = static_cast<std::size_t>(std::min(candidates, k));
    std::vector<std::pair<float, int64_t>> best;
    best.reserve(m + 1);
    for (int64_t s = 0; s < n; ++s)
        for (int64_t f = 0; f < frames; ++f)
            insertBest(best, m, scores[static_cast<std::size_t>(f * n + s)], s * frames + f);

    const int64_t maxIndex = config_.maxIndex;
    std::vector<int64_t> indices(static_cast<std::size_t>(k), maxIndex);
    // insertBest keeps -infinity while the buffer has room, so ruled-out frames are turned into
    // placeholders here. Places past the end of best hold maxIndex already.
    for (std::size_t i = 0; i < best.size(); ++i) indices[i] = best[i].first == -kInf ? maxIndex : best[i].second;
    // Sorting the flat keys groups the picks by slot, in time order within each. The silence rows
    // have the highest frame numbers, so they close their slot's block. This has to precede the
    // modulo, which discards the slot.
    std::sort(indices.begin(), indices.end());
    std::vector<bool> isDisabled(indices.size());
    const int64_t silenceStart = frames - config_.spkcacheSilFramesPerSpk;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] == maxIndex) {
            isDisabled[i] = true;
        } else {
            // With 10 frames of which the last 2 are silence, key 13 is frame 3 of slot 1 and is
            // kept; key 18 is frame 8, which reaches silenceStart and is disabled.
            indices[i] %= frames;
            isDisabled[i] = indices[i] >= silenceStart;
        }
        // Index 0 is only a filler that stays in range; callers must look at isDisabled first.
        if (isDisabled[i]) indices[i] = 0;
    }
    return {std::move(indices), std::move(isDisabled)};
}

}  // namespace vocalith
