/*
 * Moves one chunk's frames through two fixed-size buffers held in the caller's state, and rebuilds
 * the second one when it would overflow. update() checks every size first, cuts the core frames
 * out of the packed outputs, joins them to the FIFO, and passes the oldest joined frames to the
 * speaker cache. compressSpkcache() then turns probabilities into per-speaker scores, discards
 * weak ones, raises the best, and picks rows by rank. The scoring helpers edit one shared score
 * array in place, so their order matters. Score arrays are laid out frame by frame, with
 * numSpeakers values per frame.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vocalith {
namespace {

// Added to each score so that zero falls at a probability of one half, and also the unit in which
// boosts are given.
constexpr float kNemotron3Ln2 = 0.6931472f;
// Marks a frame and speaker pair as out of the running; such a pair is not boosted and does not
// fill a cache row.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The index is a frame number in boostTopKScores and a speaker-major flat index in topKIndices.
// Indices within one list are distinct, so ranksBefore leaves no ties and the selection is
// deterministic.
struct Ranked {
    float value;
    int64_t index;
};

// Highest value first; of equal values the smaller index.
bool ranksBefore(const Ranked& a, const Ranked& b) {
    return a.value > b.value || (a.value == b.value && a.index < b.index);
}

// Offsets and counts are in frames of `width` floats. A count of zero or less copies nothing, so
// callers pass empty ranges without a check; the bounds are theirs to keep.
void copyFrames(std::span<const float> from, int64_t firstFrame, int64_t frames, int64_t width, float* into) {
    if (frames > 0) std::copy_n(from.begin() + firstFrame * width, frames * width, into);
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {
    // Silence rows are copied whole into cache rows of preEncoderDims floats, so the length has to
    // match exactly: a shorter embedding is padded with zeros, a longer one cut.
    silenceEmbedding_.resize(static_cast<size_t>(config_.preEncoderDims), 0.0f);
}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings, int chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, int lc, int rc) const {
    const int64_t n = config_.numSpeakers;
    const int64_t D = config_.preEncoderDims;
    const int64_t u = config_.upsampleFactor;
    const int64_t E = config_.chunkEncFrames();
    const int64_t A = state.spkcacheLength;
    const int64_t B = state.fifoLength;
    // These checks and the ones on the outputs below come before the first write to the state, so
    // a throw leaves it as it was.
    if (A < 0 || A > config_.spkcacheLen || B < 0 || B > config_.fifoLen ||
        state.spkcache.size() != static_cast<size_t>(config_.spkcacheLen * D) ||
        state.spkcachePreds.size() != static_cast<size_t>(config_.spkcacheLen * n) ||
        state.fifo.size() != static_cast<size_t>(config_.fifoLen * D) ||
        state.fifoPreds.size() != static_cast<size_t>(config_.fifoLen * n))
        throw Nemotron3Error::invalidState("streaming state does not fit the configuration");
    if (lc < 0 || rc < 0 || lc + rc > E) throw Nemotron3Error::invalidState("chunk context exceeds the chunk");

    // Core frames exclude both contexts, and a short chunk yields only its valid ones. With E =
    // 10, lc = 1, rc = 2 and 6 valid frames, c = min(5, 7) = 5; if the valid frames end inside the
    // left context, c is 0.
    const int64_t c = std::min<int64_t>(std::max<int64_t>(chunkEncLength - lc, 0), E - lc - rc);
    const int64_t chunkStart = A + B + lc;  // the chunk's first core frame in packed order
    if (predictions.size() < static_cast<size_t>((chunkStart + c) * n))
        throw Nemotron3Error::invalidState("speaker_preds holds " + std::to_string(predictions.size()) +
                                           " values, expected " + std::to_string((chunkStart + c) * n));
    if (highResPredictions.size() < static_cast<size_t>(u * (chunkStart + c) * n))
        throw Nemotron3Error::invalidState("speaker_preds_10ms holds " + std::to_string(highResPredictions.size()) +
                                           " values, expected " + std::to_string(u * (chunkStart + c) * n));
    if (chunkEmbeddings.size() < static_cast<size_t>((lc + c) * D))
        throw Nemotron3Error::invalidState("chunk_pre_encode_embs holds " + std::to_string(chunkEmbeddings.size()) +
                                           " values, expected " + std::to_string((lc + c) * D));

    Nemotron3ChunkResult result;
    // Each encoder frame has u high-resolution rows, so both ends of the slice are scaled by u as
    // well as by the speaker count.
    result.probabilities.assign(highResPredictions.begin() + u * chunkStart * n,
                                highResPredictions.begin() + u * (chunkStart + c) * n);
    result.frameCount = static_cast<int>(c * u);
    result.numSpeakers = static_cast<int>(n);

    const int64_t F = B + c;
    // p is the number of oldest joined frames that leave the FIFO. A chunk without core frames
    // empties it. An overflow moves at least spkcacheUpdatePeriod frames, so that the cache is not
    // touched for every chunk: with a FIFO of 40, B = 40, c = 10 and a period of 30, F = 50, p =
    // 30 and 20 remain. Since p is never below F - fifoLen, the remainder fits.
    int64_t p = 0;
    if (c == 0)
        p = B;
    else if (F > config_.fifoLen)
        p = std::min<int64_t>(std::max<int64_t>(config_.spkcacheUpdatePeriod, F - config_.fifoLen), F);

    std::vector<float> joined(static_cast<size_t>(F * D));
    copyFrames(state.fifo, 0, B, D, joined.data());
    copyFrames(chunkEmbeddings, lc, c, D, joined.data() + B * D);
    std::vector<float> joinedPreds(static_cast<size_t>(F * n));
    // The FIFO frames take their probabilities from this run, at packed offset A, and not from the
    // stored fifoPreds, which are overwritten below.
    copyFrames(predictions, A, B, n, joinedPreds.data());
    copyFrames(predictions, chunkStart, c, n, joinedPreds.data() + B * n);

    const int64_t Z = A + p;
    if (Z > config_.spkcacheLen) {
        std::vector<float> embs(static_cast<size_t>(Z * D));
        copyFrames(state.spkcache, 0, A, D, embs.data());
        copyFrames(joined, 0, p, D, embs.data() + A * D);
        std::vector<float> preds(static_cast<size_t>(Z * n));
        // Until the first compression, the cached frames are scored with this run's fresh
        // predictions. Afterwards the probabilities stored with the selected rows are used, where
        // silence rows hold zeros and so cannot become candidates again.
        if (state.spkcacheCompressed)
            copyFrames(state.spkcachePreds, 0, A, n, preds.data());
        else
            copyFrames(predictions, 0, A, n, preds.data());
        copyFrames(joinedPreds, 0, p, n, preds.data() + A * n);
        auto compressed = compressSpkcache(embs, preds, static_cast<int>(Z));
        state.spkcache = std::move(compressed.cache);
        state.spkcachePreds = std::move(compressed.cachePreds);
        // After a compression every row counts as valid, silence rows included, so from then on
        // any frames leaving the FIFO cause another compression.
        state.spkcacheLength = config_.spkcacheLen;
        state.spkcacheCompressed = true;
    } else if (p > 0) {
        // Z is at most spkcacheLen here, so the new frames fit behind the A valid rows.
        copyFrames(joined, 0, p, D, state.spkcache.data() + A * D);
        copyFrames(joinedPreds, 0, p, n, state.spkcachePreds.data() + A * n);
        state.spkcacheLength = static_cast<int>(Z);
    }

    // Clearing first leaves zeros behind the valid frames. The old contents are already in
    // `joined`, so nothing is lost.
    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    copyFrames(joined, p, F - p, D, state.fifo.data());
    copyFrames(joinedPreds, p, F - p, n, state.fifoPreds.data());
    state.fifoLength = static_cast<int>(F - p);
    return result;
}

Nemotron3StateUpdater::CompressedCache Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                               std::span<const float> preds,
                                                                               int frameCount) const {
    const int64_t n = config_.numSpeakers;
    const int64_t D = config_.preEncoderDims;
    const int64_t T = frameCount;
    // Each speaker has an equal share of the rows, less its silence rows, and the rates are
    // fractions of that base, rounded down. For example, 264 rows, 4 speakers and 3 silence rows
    // give a quota of 66 and a base of 63; a rate of 0.75 then gives 47 frames.
    const int quota = config_.spkcacheLen / config_.numSpeakers;
    const int silence = config_.spkcacheSilFramesPerSpk;
    const float base = static_cast<float>(quota - silence);
    const int strongK = static_cast<int>(config_.strongBoostRate * base);
    const int weakK = static_cast<int>(config_.weakBoostRate * base);
    const int minPos = static_cast<int>(config_.minPosScoresRate * base);

    auto scores = logPredScores(preds, frameCount);
    disableLowScores(preds, scores, frameCount, minPos);
    // Rows from index spkcacheLen on are the newest of the T frames; the bonus helps them compete
    // with frames already kept.
    if (config_.scoresBoostLatest > 0 && config_.spkcacheLen < T) {
        for (int64_t i = config_.spkcacheLen * n; i < T * n; ++i)
            if (scores[static_cast<size_t>(i)] != kNegativeInfinity)
                scores[static_cast<size_t>(i)] += config_.scoresBoostLatest;
    }
    // The second call ranks scores the first has already raised. A frame chosen by both gains 3 ×
    // ln 2, about 2.08.
    boostTopKScores(scores, frameCount, strongK, 2.0f);
    boostTopKScores(scores, frameCount, weakK, 1.0f);
    // Appends `silence` pseudo-frames whose infinite score wins in every speaker's column, which
    // reserves that many rows per speaker. topKIndices recognises them by their position at the
    // end, so they must be added last and be counted in its frameCount.
    scores.insert(scores.end(), static_cast<size_t>(silence * n), std::numeric_limits<float>::infinity());

    std::vector<int> indices;
    std::vector<bool> isDisabled;
    topKIndices(scores, frameCount + silence, config_.spkcacheLen, indices, isDisabled);

    CompressedCache out;
    out.cache.assign(static_cast<size_t>(config_.spkcacheLen * D), 0.0f);
    out.cachePreds.assign(static_cast<size_t>(config_.spkcacheLen * n), 0.0f);
    for (int64_t i = 0; i < config_.spkcacheLen; ++i) {
        float* row = out.cache.data() + i * D;
        // The probabilities of such a row stay at the zeros assigned above. Its entry in `indices`
        // is only a placeholder 0 and must not be used as a frame.
        if (isDisabled[static_cast<size_t>(i)]) {
            std::copy(silenceEmbedding_.begin(), silenceEmbedding_.end(), row);
            continue;
        }
        const int64_t t = indices[static_cast<size_t>(i)];
        copyFrames(embs, t, 1, D, row);
        copyFrames(preds, t, 1, n, out.cachePreds.data() + i * n);
    }
    return out;
}

// A score is ln p[k] plus ln(1 - p[j]) over the other speakers, plus ln 2, so it is high when k
// speaks alone. For probabilities (0.9, 0.1) the first speaker gets -0.105 - 0.105 + 0.693 = 0.48;
// for (0.9, 0.9) it gets -0.105 - 2.303 + 0.693 = -1.71.
std::vector<float> Nemotron3StateUpdater::logPredScores(std::span<const float> preds, int frameCount) const {
    const int64_t n = config_.numSpeakers;
    const float theta = config_.predScoreThreshold;
    const float largest = std::numeric_limits<float>::max();
    const auto clip = [&](float v) { return std::isnan(v) ? v : std::min(std::max(v, theta), largest); };
    std::vector<float> scores(static_cast<size_t>(frameCount * n));
    for (int64_t t = 0; t < frameCount; ++t) {
        const float* p = preds.data() + t * n;
        float silent = 0.0f;
        // The sum covers every speaker, k included, which is why k's own term is subtracted again
        // below. One NaN probability makes the scores of the whole frame NaN, and disableLowScores
        // then drops them.
        for (int64_t j = 0; j < n; ++j) silent += std::log(clip(1.0f - p[j]));
        for (int64_t k = 0; k < n; ++k)
            scores[static_cast<size_t>(t * n + k)] =
                std::log(clip(p[k])) - std::log(clip(1.0f - p[k])) + silent + kNemotron3Ln2;
    }
    return scores;
}

void Nemotron3StateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                                             int minPosScores) const {
    const int64_t n = config_.numSpeakers;
    // Counting needs a full pass before any score is changed. A speaker with at least minPosScores
    // positive frames loses its non-positive ones, typically overlapped speech; a speaker with
    // fewer keeps them, so that it is still represented.
    std::vector<int> positive(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < frameCount * n; ++i)
        if (preds[static_cast<size_t>(i)] > 0.5f && scores[static_cast<size_t>(i)] > 0.0f)
            ++positive[static_cast<size_t>(i % n)];
    for (int64_t i = 0; i < frameCount * n; ++i) {
        float& score = scores[static_cast<size_t>(i)];
        // A probability that is not a number never makes a frame a candidate.
        if (!(preds[static_cast<size_t>(i)] > 0.5f) || std::isnan(score))
            score = kNegativeInfinity;
        else if (score <= 0.0f && positive[static_cast<size_t>(i % n)] >= minPosScores)
            score = kNegativeInfinity;
    }
}

// Works on each speaker's column separately, so a quiet speaker's best frames are raised as much
// as a dominant one's. Must run after disableLowScores: a NaN score would break the ordering that
// partial_sort relies on.
void Nemotron3StateUpdater::boostTopKScores(std::vector<float>& scores, int frameCount, int k,
                                            float scaleFactor) const {
    if (k <= 0 || frameCount <= 0) return;
    const int64_t n = config_.numSpeakers;
    const int64_t chosenCount = std::min(k, frameCount);
    std::vector<Ranked> candidates;
    for (int64_t slot = 0; slot < n; ++slot) {
        candidates.clear();
        for (int64_t t = 0; t < frameCount; ++t) {
            const float score = scores[static_cast<size_t>(t * n + slot)];
            if (score != kNegativeInfinity) candidates.push_back({score, t});
        }
        const auto chosenEnd =
            candidates.begin() + std::min<int64_t>(chosenCount, static_cast<int64_t>(candidates.size()));
        std::partial_sort(candidates.begin(), chosenEnd, candidates.end(), ranksBefore);
        for (auto it = candidates.begin(); it != chosenEnd; ++it)
            scores[static_cast<size_t>(it->index * n + slot)] += scaleFactor * kNemotron3Ln2;
    }
}

void Nemotron3StateUpdater::topKIndices(const std::vector<float>& scores, int frameCount, int k,
                                        std::vector<int>& indices, std::vector<bool>& isDisabled) const {
    const int64_t n = config_.numSpeakers;
    const int64_t T = frameCount;
    const int64_t K = std::min<int64_t>(T * n, k);
    std::vector<Ranked> pairs;
    pairs.reserve(static_cast<size_t>(T * n));
    for (int64_t j = 0; j < n; ++j)
        for (int64_t t = 0; t < T; ++t) {
            const float value = scores[static_cast<size_t>(t * n + j)];
            // The flat index puts the speaker first: with T = 100, speaker 1 at frame 7 is 107,
            // and 107 % 100 gives the frame back. One frame may be kept once for each of several
            // speakers.
            if (!std::isnan(value)) pairs.push_back({value, j * T + t});
        }
    const auto keptEnd = pairs.begin() + std::min<int64_t>(K, static_cast<int64_t>(pairs.size()));
    std::partial_sort(pairs.begin(), keptEnd, pairs.end(), ranksBefore);

    // Unfilled entries sort after every real flat index.
    const int64_t unfilled = std::max<int64_t>(config_.maxIndex, T * n);
    std::vector<int64_t> out(static_cast<size_t>(k), unfilled);
    int64_t i = 0;
    // Disabled pairs can be among the best K when candidates are few; their places stay unfilled
    // and later become silence rows.
    for (auto it = pairs.begin(); it != keptEnd; ++it, ++i)
        if (it->value != kNegativeInfinity) out[static_cast<size_t>(i)] = it->index;
    // Going from rank order to index order groups the rows by speaker and then by time. The
    // pseudo-frames have the highest frame numbers, so they close each speaker's group.
    std::sort(out.begin(), out.end());

    const int64_t silenceStart = T - config_.spkcacheSilFramesPerSpk;
    indices.assign(static_cast<size_t>(k), 0);
    isDisabled.assign(static_cast<size_t>(k), false);
    for (size_t e = 0; e < out.size(); ++e) {
        if (out[e] == unfilled) {
            isDisabled[e] = true;
            continue;
        }
        const int64_t frame = out[e] % T;
        if (frame >= silenceStart)
            isDisabled[e] = true;
        else
            indices[e] = static_cast<int>(frame);
    }
}

}  // namespace vocalith
