// Speech segmentation over the chunk probabilities of the Silero detector.
#include "Vocalith/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

// Scans the chunks with two thresholds: speech opens at the onset threshold, and silence begins to
// count only below the lower one. A value between the two neither starts nor cancels a pending
// silence. Ranges are collected without padding, then padded together so that neighbours cannot
// overlap, then clamped to the audio.
std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(std::span<const float> probabilities,
                                                                          int64_t audioLengthSamples, float threshold,
                                                                          const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;
    const int64_t length = audioLengthSamples;
    const float offThreshold = config.effectiveNegativeThreshold(threshold);
    const int64_t minSpeechSamples = vadSampleCount(config.minSpeechDuration);
    const int64_t speechPadSamples = vadSampleCount(config.speechPadding);
    const int64_t minSilenceSamples = vadSampleCount(config.minSilenceDuration);
    const int64_t minSilenceAtMaxSpeechSamples = vadSampleCount(config.minSilenceAtMaxSpeech);
    // Only positive infinity means no limit on speech length.
    const bool limited = !(std::isinf(config.maxSpeechDuration) && config.maxSpeechDuration > 0);
    // The chunk and both paddings are taken off in advance to leave room for them in the finished
    // segment. A maximum of 224,000 samples with padding of 1,600 gives 224,000 - 4,096 - 3,200 =
    // 216,704. A limit too small for this becomes 0, not negative.
    const int64_t maxSpeechSamples =
        limited ? std::max<int64_t>(vadSampleCount(config.maxSpeechDuration) - chunkSize - 2 * speechPadSamples, 0) : 0;

    struct PendingSilence {
        int64_t start;
        float lowest;
    };
    bool triggered = false;
    int64_t speechStart = 0;
    std::optional<PendingSilence> pending;
    // Silences inside the current speech that were too short to end it, but long enough to serve
    // as a place to split it.
    std::vector<CandidateSilence> candidates;

    // The minimum length is tested before padding, so padding cannot rescue a speech that is too
    // short.
    const auto appendRange = [&](int64_t start, int64_t end) {
        if (start < end && end - start >= minSpeechSamples) ranges.emplace_back(start, std::min(end, length));
    };

    for (size_t i = 0; i < probabilities.size(); ++i) {
        const int64_t c = static_cast<int64_t>(i) * chunkSize;
        const float p = probabilities[i];
        if (p >= threshold) {
            // Speech has returned, so the silence ran from its start to this chunk. Starting at
            // 40,960 and ending at 49,152 it lasted 8,192 samples. This must come before the
            // resets below, which forget it.
            if (pending && c - pending->start > minSilenceAtMaxSpeechSamples)
                candidates.push_back({pending->start, c - pending->start, pending->lowest});
            if (!triggered) {
                triggered = true;
                speechStart = c;
                pending.reset();
                continue;
            }
            pending.reset();
        } else if (!triggered) {
            continue;
        }

        if (limited && c - speechStart > maxSpeechSamples) {
            const CandidateSilence* split = nullptr;
            // Prefers the longest silence that was quiet enough; the strict comparison keeps the
            // earlier of two equal ones.
            for (const auto& candidate : candidates)
                if (candidate.minProbability <= config.silenceThresholdForSplit &&
                    (!split || candidate.duration > split->duration))
                    split = &candidate;
            // With no silence quiet enough, the configuration picks either the longest candidate
            // or the latest one.
            if (!split && !candidates.empty()) {
                if (config.useMaxPossibleSilenceAtMaxSpeech) {
                    for (const auto& candidate : candidates)
                        if (!split || candidate.duration > split->duration) split = &candidate;
                } else {
                    split = &candidates.back();
                }
            }
            // Without a candidate the speech is cut at the start of the current chunk.
            const int64_t cut = split ? split->start : c;
            if (speechStart < cut && cut - speechStart >= minSpeechSamples)
                ranges.emplace_back(speechStart, std::min(cut, length));
            // Speech resumes where the silence ended, so the silence belongs to neither range: a
            // split at 40,960 lasting 8,192 ends one range at 40,960 and starts the next at
            // 49,152.
            if (split && split->start + split->duration < c) {
                speechStart = split->start + split->duration;
                candidates.clear();
                pending.reset();
            } else {
                triggered = false;
                pending.reset();
                candidates.clear();
                continue;
            }
        }

        if (p < offThreshold) {
            if (!pending)
                pending = PendingSilence{c, p};
            else
                pending->lowest = std::min(pending->lowest, p);
            // The speech ends where the silence began, not where it was confirmed. With a minimum
            // of 12,000 samples and silence from 40,960, the chunks at 45,056 and 49,152 are too
            // early; the one at 53,248 gives 12,288 and closes the range at 40,960.
            if (c - pending->start >= minSilenceSamples) {
                appendRange(speechStart, pending->start);
                triggered = false;
                pending.reset();
                candidates.clear();
            }
        }
    }
    // Speech still open at the end runs to the last sample, including a final silence too short to
    // close it.
    if (triggered) appendRange(speechStart, length);

    const size_t n = ranges.size();
    if (n == 0) return ranges;
    ranges.front().first = std::max<int64_t>(ranges.front().first - speechPadSamples, 0);
    for (size_t i = 0; i + 1 < n; ++i) {
        const int64_t gap = ranges[i + 1].first - ranges[i].second;
        // A gap too small for both paddings is shared. With padding of 1,600, a gap of 2,000 moves
        // each side by 1,000 and the ranges meet, while a gap of 8,192 moves each by the full
        // 1,600.
        const int64_t shift = gap < 2 * speechPadSamples ? gap / 2 : speechPadSamples;
        ranges[i].second = std::min(ranges[i].second + shift, length);
        ranges[i + 1].first = std::max<int64_t>(ranges[i + 1].first - shift, 0);
    }
    ranges.back().second = std::min(ranges.back().second + speechPadSamples, length);

    std::vector<SampleRange> clamped;
    clamped.reserve(n);
    for (const auto& [start, end] : ranges) {
        // The inner std::max keeps the upper bound from falling below the lower one, which
        // std::clamp requires. A range wholly past the end shrinks to nothing and is dropped.
        const int64_t s = std::clamp<int64_t>(start, 0, std::max<int64_t>(length, 0));
        const int64_t e = std::clamp<int64_t>(end, s, std::max<int64_t>(length, s));
        if (s < e) clamped.emplace_back(s, e);
    }
    return clamped;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::lock_guard lock(mutex_);
    return segmentSpeechLocked(results, totalSamples, config);
}

// Works from the raw probabilities, so the same results can be segmented again with another
// configuration without running the model.
std::vector<VadSegment> VadManager::segmentSpeechLocked(const std::vector<VadResult>& results, int64_t totalSamples,
                                                        const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    if (results.empty() || totalSamples <= 0) return segments;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    const float onset = config.onsetThreshold(config_.defaultThreshold);
    for (const auto& [start, end] : detectSpeechSampleRanges(probabilities, totalSamples, onset, config)) {
        const int64_t s = std::clamp<int64_t>(start, 0, totalSamples);
        const int64_t e = std::clamp<int64_t>(end, s, totalSamples);
        segments.push_back({static_cast<double>(s) / sampleRate, static_cast<double>(e) / sampleRate});
    }
    return segments;
}

// One lock spans detection and segmentation. Calling the public overloads from here would lock the
// same mutex twice.
std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    const auto results = processAudioSamplesLocked(samples);
    return segmentSpeechLocked(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    const auto results = processAudioSamplesLocked(samples);
    const auto total = static_cast<int64_t>(samples.size());
    std::vector<std::vector<float>> audio;
    for (const auto& segment : segmentSpeechLocked(results, total, config)) {
        // Segments carry seconds, so they are converted back to sample positions; the clamps keep
        // the iterators inside the input and the end at or after the start.
        const int64_t start = std::clamp<int64_t>(segment.startSample(sampleRate), 0, total);
        const int64_t end = std::clamp<int64_t>(segment.endSample(sampleRate), start, total);
        audio.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return audio;
}

}  // namespace vocalith
