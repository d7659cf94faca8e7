// Where the windows of long audio start and end: regular stride positions, or quiet frame
// boundaries near them, or the middle of a pause near the end of the previous window.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

// chunkLayout fixes the sizes, regularChunkStarts or silenceAlignedChunkStarts lists the start
// positions, and planWindows turns them into windows with warm-up, context and end. Positions and
// lengths are in samples, and starts are kept to multiples of 1280 wherever a boundary is chosen.
// Each silence-aligned start is searched for relative to the one before it, so the list has to be
// built in order. The energy tests read the audio through meanSquare or, for late pauses, through
// one table of sums per frame.
constexpr int64_t kPlanningFrame = 1280;
constexpr int64_t kModelSamples = 240000;
constexpr int64_t kGuardSamples = 160;
constexpr int64_t kMinimumOverlapSamples = 7680;
constexpr int64_t kWideRadiusFrames = 50;
constexpr int64_t kNarrowRadiusFrames = 6;
constexpr int64_t kHalfEnergyWindow = 1280;
constexpr float kQuietRatio = 0.05f;
constexpr float kLoudRatio = 0.8f;
constexpr float kNarrowRatio = 0.35f;
constexpr int64_t kPauseSpanSamples = 80000;
constexpr int kShortestPause = 3;
constexpr int64_t kWarmupBlock = 320;
constexpr int64_t kWarmupBlocks = 10;
constexpr double kWarmupRms = 0.003;
constexpr double kSpeechEndRms = 0.0005;
constexpr int64_t kEnergyBlockFrames = 256;

// The score is judged against the typical level nearby, so the same test works for soft and loud
// recordings. If the median is 0, only a score of 0 counts as quiet.
bool quiet(float score, float median, float ratio) { return median > 0 ? score <= ratio * median : score <= 0; }

}  // namespace

WindowFrames WindowFrames::of(const PlannedWindow& window) {
    const int64_t decodeStart =
        window.warmupSamples > 0
            ? (window.start - std::max(window.warmupSamples, window.contextSamples)) / kPlanningFrame
            : window.start / kPlanningFrame;
    return {decodeStart, window.audioEnd / kPlanningFrame};
}

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, int64_t totalSamples, AppLogger logger,
                               double overlapSeconds, int64_t melContextSamples, int64_t noMelWarmupPrefixFrames)
    : sampleSource(sampleSource),
      totalSamples(totalSamples),
      logger(std::move(logger)),
      overlapSeconds(overlapSeconds),
      melContextSamples(melContextSamples),
      noMelWarmupPrefixFrames(noMelWarmupPrefixFrames) {}

std::vector<float> ChunkProcessor::read(int64_t offset, int64_t count) const {
    // The buffer begins as zeros, so positions that copySamples does not write read as silence. A
    // negative count gives an empty buffer.
    std::vector<float> samples(size_t(std::max<int64_t>(count, 0)), 0.0f);
    if (!samples.empty()) sampleSource.copySamples(samples.data(), offset, count);
    return samples;
}

double ChunkProcessor::meanSquare(int64_t begin, int64_t end) const {
    // The range is cut to the audio and the sum is divided by the shortened length, so a window
    // reaching over either end is not made to look quieter. An empty range gives 0, which reads as
    // silence.
    begin = std::max<int64_t>(begin, 0);
    end = std::min(end, totalSamples);
    if (end <= begin) return 0;
    const std::vector<float> samples = read(begin, end - begin);
    double sum = 0;
    for (float s : samples) sum += double(s) * double(s);
    return sum / double(end - begin);
}

ChunkProcessor::Layout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                   std::optional<AsrModelVersion> modelVersion) const {
    const int64_t context = melChunkContext ? melContextSamples : 0;
    // Rounded down to whole frames so that window positions and token frames line up. Without
    // context, 240000 - 160 = 239840 gives 187 frames, or 239360 samples; the outer maximum keeps
    // at least one frame.
    const int64_t chunk =
        std::max(kModelSamples - context - kGuardSamples, kPlanningFrame) / kPlanningFrame * kPlanningFrame;
    // Warm-up audio is planned only for the v3 model family and only when no mel context is used,
    // so a layout carries at most one of the two.
    const int64_t warmup =
        !melChunkContext && modelVersion && isV3Family(*modelVersion) ? noMelWarmupPrefixFrames * kPlanningFrame : 0;
    // A chunk of 239360 with an overlap of 32000 gives a stride of 207360. The stride is at least
    // one frame, so a loop stepping by it moves forward.
    const int64_t stride = std::max(chunk - overlapSamples(chunk), kPlanningFrame) / kPlanningFrame * kPlanningFrame;
    return {chunk, stride, context, warmup};
}

int64_t ChunkProcessor::overlapSamples(int64_t forChunkSamples) const {
    const double overlap = std::floor(overlapSeconds * 16000.0);
    // A negative or NaN overlap fails the comparison and becomes 0, and a huge one does too,
    // before the conversion to an integer could overflow.
    const int64_t wanted = overlap >= 0 && overlap < 9.0e18 ? int64_t(overlap) : 0;
    // Capped at half the chunk and rounded down to whole frames, so at least half of each chunk is
    // new audio.
    return std::min(forChunkSamples / 2, wanted) / kPlanningFrame * kPlanningFrame;
}

std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t strideSamples) const {
    std::vector<ChunkStartDecision> starts{{0, false, false}};
    // A stride below one would never reach the end of the audio, so only the start at 0 is
    // returned.
    if (strideSamples < 1) return starts;
    for (int64_t at = strideSamples; at < totalSamples; at += strideSamples) starts.push_back({at, false, false});
    return starts;
}

std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                                          bool canUseWarmupPrefix,
                                                                          bool preferLatePause) const {
    std::vector<ChunkStartDecision> decisions{{0, false, false}};
    // The table covers the whole audio and is built once, as each search for a late pause reads
    // from it.
    const std::vector<float> energies = preferLatePause ? frameEnergySums() : std::vector<float>{};
    if (strideSamples < 1) return decisions;
    int64_t target = strideSamples;
    int64_t previous = 0;
    while (target < totalSamples) {
        if (preferLatePause) {
            // A late pause is tried first. When one is found, the next target is counted from the
            // cut, whereas the ordinary path below keeps its targets on the regular stride grid,
            // so its shifts do not add up.
            if (auto cut = latestPauseCut(previous, chunkSamples, energies)) {
                decisions.push_back({*cut, false, true});
                previous = *cut;
                target = *cut + strideSamples;
                continue;
            }
        }
        const int64_t targetFrame = target / kPlanningFrame;
        // The latest start that still overlaps the previous window by 7680 samples, or six frames.
        // With the previous start at 0 and a chunk of 239360, it is 231680.
        const int64_t latest = previous + chunkSamples - kMinimumOverlapSamples;
        // The regular position, moved if needed to be at least one frame after the previous start
        // and no later than the limit above.
        const int64_t fallback = std::min(std::max(targetFrame * kPlanningFrame, previous + kPlanningFrame), latest);
        const BoundaryCandidate wide =
            bestBoundaryCandidate(targetFrame, kWideRadiusFrames, previous, latest, kHalfEnergyWindow);
        int64_t start = fallback;
        bool warm = false;
        bool pauseCut = false;
        // First choice is a very quiet boundary, at most 5% of the median, within 50 frames of the
        // target.
        if (quiet(wide.score, wide.medianScore, kQuietRatio)) {
            warm = canUseWarmupPrefix && shouldUseWarmupPrefix(wide.start);
            start = wide.start;
            pauseCut = true;
            const int64_t end = wide.start + chunkSamples - kMinimumOverlapSamples;
            // An early quiet point that needs warm-up is given up when both the regular position
            // and the end of the window it would create are loud, above 80% of the median. The two
            // energy reads come last, so they are skipped when a cheaper condition already fails.
            if (canUseWarmupPrefix && wide.medianScore > 0 && warm && wide.start < fallback && end < totalSamples &&
                boundaryEnergyScore(fallback, kHalfEnergyWindow) > kLoudRatio * wide.medianScore &&
                boundaryEnergyScore(end, kHalfEnergyWindow) > kLoudRatio * wide.medianScore) {
                start = fallback;
                warm = false;
                pauseCut = false;
            }
        } else {
            const BoundaryCandidate narrow =
                bestBoundaryCandidate(targetFrame, kNarrowRadiusFrames, previous, latest, kHalfEnergyWindow);
            // Second choice is a less quiet point, up to 35% of the median, but only within six
            // frames. It is not marked as a pause cut, so the previous window is not shortened to
            // it.
            start = quiet(narrow.score, narrow.medianScore, kNarrowRatio) ? narrow.start : fallback;
        }
        // A start that did not get past the previous one is put one stride further, at most at the
        // end of the audio, where planWindows stops.
        if (start <= previous) {
            start = std::min(totalSamples, previous + strideSamples);
            pauseCut = false;
        }
        decisions.push_back({start, warm, pauseCut});
        previous = start;
        target += strideSamples;
    }
    return decisions;
}

std::vector<float> ChunkProcessor::frameEnergySums() const {
    if (totalSamples <= 0) return {};
    // Rounded up, so a partial last frame has its own entry. That entry sums fewer samples and is
    // therefore lower for the same loudness.
    const int64_t frames = (totalSamples + kPlanningFrame - 1) / kPlanningFrame;
    std::vector<float> energies(size_t(frames), 0.0f);
    for (int64_t first = 0; first < frames; first += kEnergyBlockFrames) {
        const int64_t begin = first * kPlanningFrame;
        // The audio is read 256 frames at a time, which bounds the buffer to 327680 samples
        // however long the recording is.
        const int64_t count = std::min(kEnergyBlockFrames * kPlanningFrame, totalSamples - begin);
        const std::vector<float> block = read(begin, count);
        for (int64_t i = 0; i < count; ++i) {
            const float s = block[size_t(i)];
            energies[size_t(first + i / kPlanningFrame)] += s * s;
        }
    }
    return energies;
}

std::optional<int64_t> ChunkProcessor::latestPauseCut(int64_t previousStart, int64_t chunkSamples,
                                                      const std::vector<float>& energies) const {
    const int64_t end = std::min(totalSamples, previousStart + chunkSamples);
    const int64_t limit = end - kPlanningFrame;
    // Only pauses in the last 80000 samples of the previous window count, and never one closer
    // than a frame to its start. If that leaves no room before the limit, there is no cut.
    const int64_t lower = std::max(previousStart + chunkSamples - kPauseSpanSamples, previousStart + kPlanningFrame);
    if (lower >= limit) return std::nullopt;
    struct Boundary {
        int64_t position;
        float energy;
    };
    std::vector<Boundary> boundaries;
    float largest = 0;
    bool any = false;
    for (int64_t k = (previousStart + kPlanningFrame) / kPlanningFrame;
         k < int64_t(energies.size()) && k * kPlanningFrame <= limit; ++k) {
        if (k < 1) continue;
        // The sums of the frames on either side of the boundary, divided by their 2560 samples,
        // give the mean square around it.
        const float energy = (energies[size_t(k - 1)] + energies[size_t(k)]) / 2560.0f;
        // The peak is taken over the whole previous window, not only over the part searched for a
        // pause, so a quiet tail is still measured against the speech before it.
        if (!any || energy > largest) largest = energy;
        any = true;
        boundaries.push_back({k * kPlanningFrame, energy});
    }
    // Pure silence has no speech level to compare with, so no pause is reported.
    if (!any || largest <= 0) return std::nullopt;
    std::vector<Boundary> candidates;
    for (const Boundary& b : boundaries)
        if (b.position >= lower) candidates.push_back(b);
    if (candidates.size() < size_t(kShortestPause)) return std::nullopt;
    // The limit is 18% of the peak RMS but at least 0.004. A peak of 0.01 has RMS 0.1, giving a
    // level of 0.018, which is squared to 0.000324 because the energies are mean squares.
    const float level = std::max(0.18f * std::sqrt(largest), 0.004f);
    const float threshold = level * level;
    // Searching from the end finds the latest pause first, which keeps the previous window as long
    // as possible.
    int64_t i = int64_t(candidates.size()) - 1;
    while (i >= 0) {
        if (candidates[size_t(i)].energy > threshold) {
            --i;
            continue;
        }
        int64_t j = i;
        while (j - 1 >= 0 && candidates[size_t(j - 1)].energy <= threshold) --j;
        // A run of three or more quiet boundaries is cut in its middle: candidates 10 to 14 give
        // 12, and 10 to 13 give 11. A shorter run is skipped and the search goes on before it.
        if (i - j + 1 >= kShortestPause) return candidates[size_t((i + j) / 2)].position;
        i = j - 1;
    }
    return std::nullopt;
}

ChunkProcessor::BoundaryCandidate ChunkProcessor::bestBoundaryCandidate(int64_t targetFrame, int64_t radius,
                                                                        int64_t previousStart, int64_t latest,
                                                                        int64_t halfWindow) const {
    // Boundary 0 is left out, as the first window already starts there, and the last boundary
    // tried still has audio after it.
    const int64_t first = std::max<int64_t>(targetFrame - radius, 1);
    const int64_t last = std::min(targetFrame + radius, (totalSamples - 1) / kPlanningFrame);
    const int64_t fallback = std::min(std::max(targetFrame * kPlanningFrame, previousStart + kPlanningFrame), latest);
    std::vector<float> scores;
    int64_t best = 0;
    float bestScore = 0;
    for (int64_t k = first; k <= last; ++k) {
        const int64_t b = k * kPlanningFrame;
        // Boundaries at or before the previous start, or too late to leave the required overlap,
        // are neither chosen nor counted in the median.
        if (!(previousStart < b && b <= latest)) continue;
        const float score = float(meanSquare(b - halfWindow, b + halfWindow));
        // The strict comparison leaves the earliest boundary in place among equal scores.
        if (scores.empty() || score < bestScore) {
            best = b;
            bestScore = score;
        }
        scores.push_back(score);
    }
    // With nothing to score, the largest float and a median of 0 make quiet() answer false, so the
    // caller goes on to its next choice.
    if (scores.empty()) return {fallback, std::numeric_limits<float>::max(), 0.0f};
    std::sort(scores.begin(), scores.end());
    // With an even number of scores the upper middle one is used, the third of four.
    return {best, bestScore, scores[scores.size() / 2]};
}

bool ChunkProcessor::shouldUseWarmupPrefix(int64_t at) const {
    if (at >= totalSamples) return true;
    // Ten blocks' worth of quiet samples answer false; audio that ends before them, true.
    int64_t position = std::max<int64_t>(at, 0);
    for (int64_t examined = 0; examined < kWarmupBlocks * kWarmupBlock;) {
        const int64_t count = std::min(kWarmupBlock, totalSamples - position);
        if (count <= 0) return true;
        // One block of RMS 0.003 or more settles the answer. Warm-up is thus refused only when the
        // 3200 samples after the position, 0.2 s, stay below that level throughout.
        if (std::sqrt(meanSquare(position, position + count)) >= kWarmupRms) return true;
        position += count;
        examined += count;
    }
    return false;
}

float ChunkProcessor::boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const {
    return float(meanSquare(centeredAt - halfWindowSamples, centeredAt + halfWindowSamples));
}

// Steps back one frame at a time from the end, so a result need not be a multiple of 1280. Audio
// that is quiet throughout returns its full length, which leaves nothing trimmed.
int64_t ChunkProcessor::speechEndSamples() const {
    int64_t e = totalSamples;
    while (e >= 1) {
        const int64_t begin = std::max<int64_t>(e - kPlanningFrame, 0);
        if (std::sqrt(meanSquare(begin, e)) >= kSpeechEndRms) return e;
        e = begin;
    }
    return totalSamples;
}

int64_t ChunkProcessor::lastChunkWarmupSamples(int64_t chunkStart, int64_t defaultWarmupSamples, int64_t chunkSamples,
                                               int64_t totalSamples, int64_t speechEndSamples) {
    const int64_t remaining = std::min(totalSamples, speechEndSamples) - chunkStart;
    if (chunkStart + std::max(chunkSamples - defaultWarmupSamples, kPlanningFrame) >= totalSamples && chunkStart >= 1 &&
        remaining >= 1) {
        // The last window often has little new audio, and its spare room is filled with earlier
        // audio. A chunk of 239360 with 100000 samples left has 139360 spare, or 108 whole frames,
        // 138240 samples. There cannot be more than lies before the start, and the default is the
        // lower bound.
        const int64_t extra = (chunkSamples - remaining) / kPlanningFrame * kPlanningFrame;
        if (extra >= 1)
            return std::max(defaultWarmupSamples, std::min(extra, chunkStart / kPlanningFrame * kPlanningFrame));
    }
    return defaultWarmupSamples;
}

std::vector<PlannedWindow> ChunkProcessor::planWindows(const std::vector<ChunkStartDecision>& starts,
                                                       int64_t chunkSamples, int64_t strideSamples,
                                                       int64_t warmupPrefixSamples, int64_t contextSamples,
                                                       int64_t totalSamples, int64_t speechEnd, bool endAligned,
                                                       bool pauseCutWindows) {
    std::vector<PlannedWindow> plan;
    int64_t s = 0;
    bool warm = false;
    // Without a list of starts the plan begins at 0 and proceeds by the stride alone.
    if (starts.empty()) {
        if (totalSamples <= 0) return plan;
    } else {
        s = starts[0].start;
        if (s >= totalSamples) return plan;
        warm = starts[0].useWarmupPrefix;
    }
    for (size_t i = 0;; ++i) {
        // The first window has no warm-up, and a later one cannot take more than the audio before
        // its start.
        const int64_t asked = i > 0 && warm ? std::min(s, warmupPrefixSamples) : 0;
        const int64_t w = endAligned ? lastChunkWarmupSamples(s, asked, chunkSamples, totalSamples, speechEnd) : asked;
        // Warm-up uses up part of the chunk, so the window covers that much less new audio, but at
        // least one frame.
        const int64_t u = s + std::max(chunkSamples - w, kPlanningFrame);
        const int64_t chunkEnd = std::min(u, totalSamples);
        if (s >= chunkEnd) break;
        // With end alignment a window that reaches the end of speech (a widened one always does)
        // is the final one: decoded as the last window, so that the tokens at the end of speech
        // are flushed, and with no window after it to decode them a second time.
        const bool last = u >= totalSamples || (endAligned && u >= speechEnd);
        int64_t audioEnd = last && endAligned ? std::min(chunkEnd, speechEnd) : chunkEnd;
        // A window followed by a pause cut ends exactly at that cut, so the audio after the pause
        // belongs to the next window alone.
        if (!last && pauseCutWindows && i + 1 < starts.size() && starts[i + 1].pauseCut)
            audioEnd = std::min(audioEnd, starts[i + 1].start);
        if (s >= audioEnd) break;
        // Context is given only to later windows without warm-up, so the two kinds of earlier
        // audio are not combined in one window.
        const int64_t context = i > 0 && w <= 0 ? contextSamples : 0;
        plan.push_back({int64_t(i), s, w, context, chunkEnd, audioEnd, last});
        if (last) break;
        if (i + 1 < starts.size()) {
            s = starts[i + 1].start;
            warm = starts[i + 1].useWarmupPrefix;
        } else {
            // Once the list is used up, further windows follow at the regular stride without
            // warm-up; a stride below one ends the plan.
            if (strideSamples < 1) break;
            s += strideSamples;
            warm = false;
        }
        if (s >= totalSamples) break;
    }
    return plan;
}

}  // namespace vocalith
