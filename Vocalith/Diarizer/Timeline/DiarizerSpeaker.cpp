/*
 * Keeps one speaker's finalized and tentative segment lists and answers questions about them as
 * one consistent view. Each method below the constructors holds lock_ for its whole body, so
 * counts and sums spanning both lists cannot mix states from before and after another thread's
 * change. The mutex is not recursive, so these methods share work through the lock-free helpers at
 * the top instead of calling each other. Segments arrive through the append methods or the
 * setters, move from tentative to finalized in finalize(), and leave through the pop methods,
 * clearTentative() or reset(). List getters and snapshots hand out copies, which later changes do
 * not touch.
 */
#include "Vocalith/Diarizer/Timeline/DiarizerSpeaker.hpp"

#include "platform/host/Random.hpp"

namespace vocalith {
namespace {

// Takes no lock: callers hold lock_ while the list is walked. An empty list gives 0.
float durationOf(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& s : segments) total += s.duration();
    return total;
}

int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    int64_t total = 0;
    for (const auto& s : segments) total += s.length();
    return total;
}

// Moves the last segment out before dropping its slot, because pop_back() destroys the element and
// returns nothing. An empty list yields nullopt, so callers need no check of their own.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = std::move(segments.back());
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, int64_t index, std::optional<std::string> name)
    : id_(std::move(id)), name_(std::move(name)), index_(index) {}

// The fresh identifier means a speaker built this way is not equal by id to the one the snapshot
// was taken from, even though name, slot and segments match.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::uuidString()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

// Replaces the list wholesale and leaves the isFinalized flags inside the segments as they come.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

// Only an absent name falls back to the slot, so slot 2 without a name reads "Speaker 2", while a
// present but empty name is returned as it is.
std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalized_.size() + tentative_.size());
}

int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalized_.size());
}

int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(tentative_.size());
}

// Tentative comes first because finalize() puts those segments behind the finalized ones, which
// makes them the later part of the combined sequence.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

// Both sums are taken under one lock. Adding the results of the two public getters instead would
// let a finalize() in between count the same segments twice or not at all.
float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(tentative_);
}

int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}

int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_);
}

int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(int64_t toSlot) {
    std::lock_guard guard(lock_);
    index_ = toSlot;
}

// Copying to the end keeps the order within both lists. The clear must follow the insert, or the
// segments would be lost.
void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

// Restores in place, so holders of a pointer to this speaker see the old state and the id stays
// the same. With keepingName, a name given after the snapshot survives.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{name_, index_, finalized_, tentative_};
}

// The timeline clears this list on each chunk and refills it, so it keeps the buffer. Swapping
// with an empty temporary hands the storage to that temporary, which frees it at once.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    if (keepingCapacity)
        tentative_.clear();
    else
        std::vector<DiarizerSegment>().swap(tentative_);
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(std::move(segment));
}

// The list is chosen by the segment's flag, unlike appendTentative() and appendFinalized(), which
// ignore it.
void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalized_);
}

// Looks in the requested list alone: an empty one gives nullopt even when the other still has
// segments.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    return popBack(tentative_.empty() ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    // The predicate runs while this lock is held, so it must not call a locking method of the same
    // speaker. Testing and removing under one lock ensures that the segment removed is the one the
    // predicate saw.
    std::lock_guard guard(lock_);
    auto& from = tentative_.empty() ? finalized_ : tentative_;
    // The emptiness test comes first because back() on an empty vector is undefined.
    if (from.empty() || !predicate(from.back())) return std::nullopt;
    return popBack(from);
}

}  // namespace vocalith
