/*
 * Derives one unit-length embedding per speaker from a diarization result. Segments become time
 * intervals per speaker, and the time in which another speaker also talks is cut out. Each chunk
 * is measured against what is left for its speaker: chunks with enough clean time supply
 * embeddings, those far from the medoid are dropped, and the rest are summed with weights that
 * split overlapping time between chunks. A speaker that fails a check is left out of the result,
 * and the others are still processed.
 */
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace vocalith::SpeakerUtilities {
namespace {

const AppLogger& cleanEmbeddingsLogger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

// A chunk with a usable embedding adds one entry to slots even when its clean speech is too short
// to supply an embedding, so slots can be longer than the other two lists.
struct SpeakerEvidence {
    std::vector<std::vector<Interval>> slots;
    // The chunks with enough clean speech: normalised embedding and slot.
    std::vector<std::vector<float>> embeddings;
    // Runs parallel to embeddings and gives the index in slots of the chunk behind each one. With
    // clean speech of 3 s, 0.2 s and 2 s and a minimum of 1 s, slots has three entries and
    // entrySlots is {0, 2}.
    std::vector<std::size_t> entrySlots;
};

// Each embedding must hold at least `dimension` values; the caller compares the sizes first. The
// sum is not divided by the total weight, because the caller scales it to unit length anyway.
std::vector<float> weightedSum(const std::vector<const std::vector<float>*>& embeddings,
                               const std::vector<float>& weights, std::size_t dimension) {
    std::vector<float> sum(dimension, 0.0f);
    const std::size_t pairs = std::min(embeddings.size(), weights.size());
    for (std::size_t j = 0; j < pairs; ++j)
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += weights[j] * (*embeddings[j])[i];
    return sum;
}

}  // namespace

// Returns, in ascending order, the indices of the embeddings close to the medoid, the one with the
// smallest summed distance to the others. No value means no agreement: the sizes differ, or there
// are just two embeddings and they lie too far apart. Empty input gives an empty list instead.
std::optional<std::vector<std::size_t>> keptAroundMedoid(const std::vector<std::vector<float>>& embeddings,
                                                         float maxDistanceToMedoid) {
    const std::size_t n = embeddings.size();
    if (n == 0) return std::vector<std::size_t>{};
    if (n == 1) return std::vector<std::size_t>{0};
    const std::size_t dimension = embeddings.front().size();
    for (const auto& embedding : embeddings)
        if (embedding.size() != dimension) return std::nullopt;
    std::vector<float> squares(n);
    // The sums of squares are taken once per embedding, so a pair costs one dot product.
    for (std::size_t i = 0; i < n; ++i) squares[i] = platform::vdsp::svesq(embeddings[i].data(), dimension);
    const auto distance = [&](std::size_t i, std::size_t j) {
        if (i == j) return 0.0f;
        return cosineDistanceOfSums(platform::vdsp::dotpr(embeddings[i].data(), embeddings[j].data(), dimension),
                                    squares[i], squares[j]);
    };
    // With two embeddings both row sums would be equal and neither is more central, so they are
    // kept together or not at all.
    if (n == 2) {
        if (distance(0, 1) <= maxDistanceToMedoid) return std::vector<std::size_t>{0, 1};
        return std::nullopt;
    }
    // Each pair once, added to both rows. Row i receives its terms j < i from the earlier passes, in order, then
    // its own terms j > i: every row is still summed j ascending, so the medoid is the one a full matrix gives.
    std::vector<float> rowSums(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const float d = distance(i, j);
            rowSums[i] += d;
            rowSums[j] += d;
        }
    // The strict comparison lets the lowest index win a tie.
    std::size_t medoid = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (rowSums[i] < rowSums[medoid]) medoid = i;
    std::vector<std::size_t> kept;
    // The medoid is at distance 0 from itself and so stays under any limit that is not negative.
    // The smaller index goes first to evaluate a pair with the same operand order as in the row
    // sums.
    for (std::size_t i = 0; i < n; ++i)
        if (distance(std::min(medoid, i), std::max(medoid, i)) <= maxDistanceToMedoid) kept.push_back(i);
    return kept;
}

// Gives disjoint intervals sorted by start; empty and reversed ones are dropped. Intervals that
// only touch are joined: {0, 2} and {2, 3} become {0, 3}.
std::vector<Interval> merged(const std::vector<Interval>& intervals) {
    std::vector<Interval> sorted;
    for (const auto& interval : intervals)
        if (interval.end > interval.start) sorted.push_back(interval);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Interval& a, const Interval& b) { return a.start < b.start; });
    std::vector<Interval> result;
    for (const auto& interval : sorted) {
        // Taking the larger end keeps a nested interval from shortening the current one: {0, 5}
        // followed by {1, 2} stays {0, 5}.
        if (!result.empty() && result.back().end >= interval.start)
            result.back().end = std::max(result.back().end, interval.end);
        else
            result.push_back(interval);
    }
    return result;
}

// Needs b sorted by start, as merged() returns it. Cutting {2, 3} and {5, 6} out of {0, 10} leaves
// {0, 2}, {3, 5} and {6, 10}. With b in reverse order the cursor would already stand at 6 when {2,
// 3} came up, and that stretch would stay in the result.
std::vector<Interval> subtract(const std::vector<Interval>& a, const std::vector<Interval>& b) {
    std::vector<Interval> result;
    for (const auto& [s, e] : a) {
        double cursor = s;
        for (const auto& [bs, be] : b) {
            if (cursor < be && bs < e) {
                if (cursor < bs) result.push_back({cursor, bs});
                cursor = std::max(cursor, be);
            }
        }
        if (e > cursor) result.push_back({cursor, e});
    }
    return result;
}

// Sweeps over all interval ends and splits each stretch equally among the chunks active in it, so
// overlapping time is not counted twice. Chunk 0 over {0, 10} and chunk 1 over {5, 15} each get 5
// s alone plus half of the shared 5 s: 7.5 each, 15 in total, the time they cover together.
std::vector<float> sharedWeights(const std::vector<std::vector<Interval>>& chunks) {
    struct Event {
        double time;
        bool isEnd;
        std::size_t chunk;
    };
    std::vector<Event> events;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        for (const auto& [s, e] : chunks[i])
            if (s < e) {
                events.push_back({s, false, i});
                events.push_back({e, true, i});
            }
    // At equal times a chunk ends before another starts.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.isEnd && !b.isEnd;
    });
    std::vector<double> weights(chunks.size(), 0.0);
    // A multiset holds a chunk once per open interval, should its own intervals overlap. Erasing
    // through an iterator removes one copy, where erasing by value would remove them all. The
    // lookup finds its chunk because s < e puts each start before its end.
    std::multiset<std::size_t> active;
    double previous = events.empty() ? 0 : events.front().time;
    for (const auto& event : events) {
        const double dt = event.time - previous;
        if (dt > 0 && !active.empty()) {
            const double share = dt / static_cast<double>(active.size());
            for (std::size_t chunk : active) weights[chunk] += share;
        }
        if (event.isEnd)
            active.erase(active.find(event.chunk));
        else
            active.insert(event.chunk);
        previous = event.time;
    }
    return std::vector<float>(weights.begin(), weights.end());
}

std::unordered_map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(
    const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech, float maxDistanceToMedoid,
    double minConsensus, std::int64_t minChunks) {
    std::unordered_map<std::string, std::vector<float>> cleaned;
    if (!result.chunkEmbeddings) {
        cleanEmbeddingsLogger().warning(
            "cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true");
        return cleaned;
    }
    const auto& chunks = *result.chunkEmbeddings;

    std::map<std::string, std::vector<Interval>> speech;
    for (const auto& segment : result.segments)
        if (segment.endTimeSeconds > segment.startTimeSeconds)
            speech[segment.speakerId].push_back(
                {static_cast<double>(segment.startTimeSeconds), static_cast<double>(segment.endTimeSeconds)});

    std::unordered_map<std::string, std::vector<Interval>> clean;
    // A speaker's clean time is worked out once, at its first chunk. Merging the others' speech
    // gives subtract the sorted order it needs. A speaker with chunks but no segments gets an
    // empty list.
    for (const auto& chunk : chunks) {
        if (chunk.speakerId.empty() || clean.count(chunk.speakerId)) continue;
        std::vector<Interval> own, others;
        for (const auto& [speaker, intervals] : speech)
            (speaker == chunk.speakerId ? own : others)
                .insert((speaker == chunk.speakerId ? own : others).end(), intervals.begin(), intervals.end());
        clean[chunk.speakerId] = subtract(merged(own), merged(others));
    }

    std::map<std::string, SpeakerEvidence> evidence;
    for (const auto& chunk : chunks) {
        if (chunk.speakerId.empty()) continue;
        const auto& embedding = chunk.embedding256;
        if (embedding.empty()) {
            cleanEmbeddingsLogger().error("Empty embedding");
            continue;
        }
        // One NaN or infinity would spoil the distances to this speaker's other embeddings. The
        // chunk is dropped before it gets a slot, so its time does not enter the consensus total
        // either.
        if (!std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); })) continue;
        const float norm = std::sqrt(platform::vdsp::svesq(embedding.data(), embedding.size()));
        if (!(norm > minEmbeddingMagnitude)) {
            cleanEmbeddingsLogger().warning("Low magnitude embedding: " + decimalText(norm));
            continue;
        }
        // For clean time {0, 4} and {6, 9}, a chunk from 3 to 8 overlaps in {3, 4} and {6, 8},
        // which makes 3 clean seconds.
        std::vector<Interval> overlaps;
        double cleanSeconds = 0;
        for (const auto& [a, b] : clean[chunk.speakerId]) {
            const double lo = std::max(chunk.startTimeSeconds, a), hi = std::min(chunk.endTimeSeconds, b);
            if (lo < hi) {
                overlaps.push_back({lo, hi});
                cleanSeconds += hi - lo;
            }
        }
        auto& speaker = evidence[chunk.speakerId];
        speaker.slots.push_back(std::move(overlaps));
        // The slot was added above whatever its length, so a short chunk still takes its share of
        // the weights and counts towards the total below.
        if (cleanSeconds >= minChunkCleanSpeech) {
            speaker.embeddings.push_back(VDSPOperations::l2Normalize(embedding));
            speaker.entrySlots.push_back(speaker.slots.size() - 1);
        }
    }

    for (const auto& [speakerId, speaker] : evidence) {
        if (speaker.embeddings.empty()) continue;
        const std::size_t dimension = speaker.embeddings.front().size();
        // The dot products and the weighted sum read `dimension` values from each vector, so a
        // shorter one would be read past its end.
        if (!std::all_of(speaker.embeddings.begin(), speaker.embeddings.end(),
                         [&](const std::vector<float>& e) { return e.size() == dimension; })) {
            cleanEmbeddingsLogger().warning("Mixed embedding sizes for speaker " + speakerId + "; skipping");
            continue;
        }
        const auto keptOrNone = keptAroundMedoid(speaker.embeddings, maxDistanceToMedoid);
        if (!keptOrNone || static_cast<std::int64_t>(keptOrNone->size()) < minChunks) continue;
        const auto& kept = *keptOrNone;

        const auto weights = sharedWeights(speaker.slots);
        float total = 0, keptTotal = 0;
        for (float weight : weights) total += weight;
        // These point into evidence, which does not change during this loop.
        std::vector<const std::vector<float>*> keptEmbeddings;
        std::vector<float> keptWeights;
        for (std::size_t index : kept) {
            keptEmbeddings.push_back(&speaker.embeddings[index]);
            keptWeights.push_back(weights[speaker.entrySlots[index]]);
            keptTotal += keptWeights.back();
        }
        // The kept chunks must carry enough clean time in absolute terms and as a share of the
        // total. With 12 s kept of 20 s, a minConsensus of 0.5 is met (10 s needed) and one of 0.7
        // is not (14 s needed).
        if (static_cast<double>(keptTotal) < minTotalCleanSpeech ||
            static_cast<double>(keptTotal) < minConsensus * static_cast<double>(total))
            continue;
        cleaned[speakerId] = VDSPOperations::l2Normalize(weightedSum(keptEmbeddings, keptWeights, dimension));
    }
    return cleaned;
}

}  // namespace vocalith::SpeakerUtilities
