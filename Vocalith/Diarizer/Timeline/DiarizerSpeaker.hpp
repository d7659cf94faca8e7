#pragma once
// The timeline's record of one speaker slot: a name, the slot, and its finalized and tentative
// segments. Shared between the timeline and its clients; the segment arrays are guarded by the
// object's own lock, which is only ever taken after the timeline's.
#include "Vocalith/Diarizer/Timeline/DiarizerTypes.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(std::string id, int64_t index, std::optional<std::string> name = std::nullopt);
    // A fresh identifier, everything else from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }
    // The plain accessors take no lock, as their callers expect.
    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    int64_t index() const { return index_; }
    void setIndex(int64_t index) { index_ = index; }

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name, else "Speaker " and the slot.
    std::string description() const;
    bool hasSegments() const;
    int64_t segmentCount() const;
    int64_t finalizedSegmentCount() const;
    int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    int64_t numSpeechFrames() const;
    int64_t numFinalizedSpeechFrames() const;
    int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(int64_t toSlot);
    // Tentative segments move, unchanged, behind the finalized ones.
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // By the segment's own flag.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes what popLast() would when the predicate accepts it; the predicate's exceptions pass
    // through and remove nothing.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    mutable std::mutex lock_;
    std::string id_;
    std::optional<std::string> name_;
    int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

}  // namespace vocalith
