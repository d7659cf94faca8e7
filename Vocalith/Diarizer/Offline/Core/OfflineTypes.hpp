#pragma once
// The records handed from stage to stage of the offline pipeline: the windowed segmentation, its
// streamed windows, the per-window speaker embeddings and the VBx result.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// The frames of one window, `width` values each, stored flat (frame after frame) in one block that
// copies share: the window streamed to the embedding worker and the one kept in the output are the
// same values. An hour's segmentation thus takes about its floats, not a heap vector per frame.
class FrameTable {
public:
    FrameTable() = default;
    // values.size() must be a multiple of width (std::invalid_argument otherwise).
    FrameTable(std::size_t width, std::vector<float> values);
    // Rows all as wide as the first (std::invalid_argument otherwise).
    static FrameTable fromRows(const std::vector<std::vector<float>>& rows);

    std::size_t width() const { return width_; }
    // The number of frames.
    std::size_t size() const { return width_ == 0 ? 0 : values().size() / width_; }
    bool empty() const { return size() == 0; }
    std::span<const float> operator[](std::size_t frame) const { return values().subspan(frame * width_, width_); }
    std::span<const float> front() const { return (*this)[0]; }
    std::span<const float> values() const {
        return values_ ? std::span<const float>(*values_) : std::span<const float>();
    }

    friend bool operator==(const FrameTable& a, const FrameTable& b);

private:
    std::size_t width_ = 0;
    std::shared_ptr<const std::vector<float>> values_;
};

// The whole windowed segmentation of one recording. Local speaker indices are per window.
struct SegmentationOutput {
    // [window][frame][powerset class] log-probabilities.
    std::vector<FrameTable> logProbs;
    // [window][frame][local speaker] activity, 0 or 1.
    std::vector<FrameTable> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    // Start of each window, seconds.
    std::vector<double> chunkOffsets;
    // Window duration / numFrames, seconds.
    double frameDuration = 0;
};

// One window of the segmentation, as it is streamed.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameTable logProbs;        // [frame][powerset class]
    FrameTable speakerWeights;  // [frame][local speaker]
};

// A chunk handler's answer.
enum class SegmentationChunkContinuation { continueDelivery, stop };

// One speaker embedding of one window.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    // The speaker's mask within the window, last frame inclusive.
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// The result of the VBx stage.
struct VBxOutput {
    // A cluster whose prior weight exceeds this counts as active.
    static constexpr double activeClusterEpsilon = 1e-7;

    // [embedding][cluster] responsibilities.
    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    std::vector<double> elbos;
    // Set when the speaker-count constraints changed the clustering.
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;

    // Weights of pi above the epsilon; numClusters when pi is empty.
    std::int64_t activeClusterCount() const;
    // Distinct argmax columns over the non-empty rows of gamma (first index on ties, NaN never
    // wins); activeClusterCount() when there is no such row.
    std::int64_t assignedClusterCount() const;
};

}  // namespace vocalith
