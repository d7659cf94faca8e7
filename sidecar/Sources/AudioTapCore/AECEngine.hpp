#pragma once
// The echo canceller behind the echo processor: render (loudspeaker) frames in, capture
// (microphone) frames cleaned, one frame of `frameLength` samples at `sampleRate` at a time. Not
// safe for concurrent use.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tandu {

class AECEngine {
public:
    virtual ~AECEngine() = default;
    virtual double sampleRate() const = 0;
    virtual std::int64_t frameLength() const = 0;
    // A frame of another length is ignored.
    virtual void processRender(std::span<const float> frame) = 0;
    // A frame of another length comes back unchanged.
    virtual std::vector<float> processCapture(std::vector<float> frame) = 0;
    // Forgets all adaptation.
    virtual void reset() = 0;
    // How far ahead of the microphone frames holding its echo the far end reaches the engine, as the
    // engine measures it; none when it does not measure.
    virtual std::optional<double> echoDelaySeconds() const { return std::nullopt; }
};

// Leaves audio untouched; stands in when the real engine cannot be built.
class PassthroughAECEngine final : public AECEngine {
public:
    PassthroughAECEngine(std::int64_t frameLength, double sampleRate)
        : frameLength_(frameLength), sampleRate_(sampleRate) {}
    double sampleRate() const override { return sampleRate_; }
    std::int64_t frameLength() const override { return frameLength_; }
    void processRender(std::span<const float>) override {}
    std::vector<float> processCapture(std::vector<float> frame) override { return frame; }
    void reset() override {}

private:
    std::int64_t frameLength_;
    double sampleRate_;
};

// Cuts a stream of samples into whole frames; the remainder waits for the next push.
class FrameReblocker {
public:
    // Throws std::invalid_argument for a frame length below 1.
    explicit FrameReblocker(std::int64_t frameLength);
    std::vector<std::vector<float>> push(std::span<const float> samples);
    std::int64_t bufferedCount() const { return static_cast<std::int64_t>(pending_.size()); }
    std::int64_t frameLength() const { return frameLength_; }
    void reset() { pending_.clear(); }

private:
    std::int64_t frameLength_;
    std::vector<float> pending_;
};

// How much microphone energy survives the canceller.
struct FilterEnergy {
    float raw = 0;
    float cleaned = 0;
    std::int64_t samples = 0;

    // Sums of squares in single precision.
    void add(std::span<const float> rawSamples, std::span<const float> cleanedSamples);
    // cleaned / raw, capped at 9.999; none when nothing was counted or the mean square of the
    // raw samples is at most 1e-8 (silence).
    std::optional<float> keptShare() const;
    bool operator==(const FilterEnergy&) const = default;
};

}  // namespace tandu
