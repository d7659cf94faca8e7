#pragma once
// The store every end-to-end diarizer writes into: per-frame speaker probabilities (finalized
// frames, and tentative look-ahead frames the next chunk replaces) turned slot by slot into
// segments with onset/offset hysteresis, pads, a minimum run length and gap bridging. Segments
// built from finalized frames never change; the tentative view is rebuilt on every update.
//
// Any thread may call it. Locks go diarizer → timeline → speaker, never the reverse; a diarizer
// that holds lock() itself calls the underscore operations.
#include "Vocalith/Diarizer/Timeline/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/Timeline/DiarizerTypes.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

class DiarizerTimeline {
public:
    // One slot's builder state, carried from one finalized block to the next.
    struct SegmentScratch {
        bool speaking = false;
        bool hasSegment = false;
        int64_t startFrame = INT64_MIN;
        int64_t endFrame = INT64_MIN;
        float activitySum = 0;
        int64_t activeFrameCount = 0;
        int64_t unmergedStartFrame = INT64_MIN;
        float unmergedActivitySum = 0;
        int64_t unmergedActiveFrameCount = 0;
    };

    class Snapshot {
    public:
        std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        int64_t numFinalizedFrames = 0;

    private:
        friend class DiarizerTimeline;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    // The constructors throw std::invalid_argument for settings that fail validate(), and for a
    // snapshot made with another slot count.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    // Rebuilt from whole-stream blocks; throws DiarizerTimelineError for a misaligned block.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    int64_t numFinalizedFrames() const;
    int64_t numTentativeFrames() const;
    int64_t numFrames() const;
    std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    int64_t speakerCapacity() const { return config_.numSpeakers; }
    const DiarizerTimelineConfig& config() const { return config_; }
    // For diarizers that combine a timeline step with their own state changes.
    std::mutex& lock() const { return lock_; }

    // A chunk at the cursor with the blocks' frame counts. DiarizerTimelineError for a block
    // that is not a whole number of frames; the timeline is then unchanged.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // The frames go at the timeline's cursor whatever the chunk's startFrame says.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate _addChunkUnlocked(const DiarizerChunkResult& chunk);
    // Tentative frames and segments become finalized (the segments keep isFinalized false).
    void finalize();
    void _finalizeUnlocked();
    // The predicate runs under the timeline's lock and must not call back into the timeline.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    void reset(bool keepingSpeakers);
    void _resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);
    // std::invalid_argument for a snapshot made with another slot count.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // Absent when the slot is out of range or, with no slot given, none is free.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named, std::optional<int64_t> atIndex);
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                   std::optional<int64_t> atIndex, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);

    // Absolute frames; NaN for frames not stored (dropped, tentative or unseen) and bad slots.
    float probability(int64_t speaker, int64_t frame) const;
    float tentativeProbability(int64_t speaker, int64_t frame) const;

private:
    void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
    void updateSegments(const std::vector<float>& block, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void emit(int64_t slot, int64_t start, int64_t end, bool finalized, float sum, int64_t count,
              std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void trimStoredFrames();
    void clearAllUnlocked();
    std::optional<int64_t> chooseSlot(std::optional<int64_t> atIndex) const;
    void requireSameSlotCount(const Snapshot& snapshot) const;
    void restoreUnlocked(const Snapshot& snapshot);
    DiarizerTimelineUpdate rebuildUnlocked(std::vector<float> finalizedPredictions,
                                           std::vector<float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace vocalith
