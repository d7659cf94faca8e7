#pragma once
// The depth decoder: one backbone hidden state to one frame of twelve codebook codes, decided four
// at a time in a random order by seeded Gumbel-max sampling over the top candidates, with a
// repetition penalty on codes heard recently; and the small types the speech loop drives it with.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"
#include "Vocalith/Shared/SplitMix64.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModel.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vocalith {

struct LFM3AudioSpeechSampling {
    float temperature = 1.0f;
    std::int64_t topK = 128;
    float penalty = 1.1f;
    std::int64_t window = 4096;
};

// The seeded generator of synthesis: one SplitMix64 stream, advanced by the caller in place.
struct LFM3AudioRandom {
    SplitMix64 generator;

    explicit LFM3AudioRandom(std::uint64_t seed = 0) : generator{seed} {}
    // Seeded from 8 bytes of the system's random source.
    static LFM3AudioRandom unseeded();
    std::uint64_t next() { return generator.next(); }
};

// The random draws of one frame, all made before the frame is decoded so that a seed fixes them.
struct LFM3AudioDepthFrame {
    std::array<int, LFM3AudioSpeech::codebooks> order{};
    std::vector<platform::Half> noise;  // tableRows Gumbel noises, codebook-major

    // 11 shuffle draws, then 12,102 draws giving two uniforms each: 12,113 in all, whatever the
    // sampling later needs. `scratch` is resized to tableRows floats when it differs.
    static LFM3AudioDepthFrame draw(LFM3AudioRandom& random, std::vector<float>& scratch);
};

// Which codes occurred in the last `window` frames.
struct LFM3AudioPresenceHistory {
    std::int64_t window = 4096;
    std::vector<std::vector<std::int32_t>> ring;
    std::int64_t head = 0;
    std::vector<std::int32_t> counts = std::vector<std::int32_t>(std::size_t(LFM3AudioSpeech::tableRows), 0);

    // Records a frame; processingFailed for fewer than 12 codes or a code outside 0…2,016.
    void push(const std::vector<std::int32_t>& frame);
    // 1.0 where a code was heard in the window, 0.0 elsewhere.
    std::vector<platform::Half> mask() const;
};

// The backbone-side embedding of a decided frame: the sum of its twelve codebook rows.
struct LFM3AudioCodebookEmbedding {
    std::shared_ptr<platform::MappedFile> table;  // tableRows × 2,048 float16

    // processingFailed for fewer than 12 codes or a code outside 0…2,016.
    std::vector<platform::Half> embed(const std::vector<std::int32_t>& codes) const;
};

// A depth decoder of the other backend: declared for the speech loop's sake, never built here.
class LFM3AudioDepthModel {
public:
    virtual ~LFM3AudioDepthModel() = default;
    virtual std::vector<std::int32_t> frame(std::span<const platform::Half> hidden, const LFM3AudioDepthFrame& frame,
                                            const std::vector<platform::Half>& presenceMask) = 0;
};

class LFM3AudioDepthDecoder {
public:
    // processingFailed for a temperature that is no finite number or below 0, or a repetition penalty
    // that is no finite number or not above 0; invalidModel "missing tensor <name>" (h, din, slots,
    // logits in that order) or "unexpected depth decoder shapes"; the tables must hold tableRows + 1
    // rows of 1,024 halves.
    LFM3AudioDepthDecoder(std::shared_ptr<coreml::MLModel> depthIn, std::shared_ptr<coreml::MLModel> depthPass,
                          std::shared_ptr<platform::MappedFile> tables, const LFM3AudioSpeechSampling& sampling);

    // The frame's 12 codes by codebook. processingFailed "depth decoder hidden size <n>" for a hidden
    // state that is not 2,048 values; prediction errors pass through. Reads only the history's counts.
    std::vector<std::int32_t> frame(std::span<const platform::Half> hidden, const LFM3AudioDepthFrame& frame,
                                    const LFM3AudioPresenceHistory& history);

    // The k-th largest of the first `count` values (k clamped to 1…count), reordering them; −∞ when
    // count < 1. Descending quickselect, middle pivot, Hoare partition.
    static float kthLargest(float* values, std::int64_t count, std::int64_t k);
    // One codebook's choice from its 2,017 logits.
    std::int32_t sample(const platform::Half* logits, int codebook, const LFM3AudioDepthFrame& frame,
                        const std::vector<std::int32_t>& counts);

private:
    std::shared_ptr<coreml::MLModel> depthIn_, depthPass_;
    LFM3AudioArrayMap inArrays_, inOutputs_, passArrays_, passOutputs_;
    std::unique_ptr<LFM3AudioInputs> inInputs_, passInputs_;
    coreml::MLPredictionOptions inOptions_, passOptions_;
    std::shared_ptr<coreml::MLMultiArray> hidden_, depthInput_, slots_, logits_;
    std::shared_ptr<platform::MappedFile> tables_;
    LFM3AudioSpeechSampling sampling_;
    std::vector<float> row_, selection_;
};

}  // namespace vocalith
