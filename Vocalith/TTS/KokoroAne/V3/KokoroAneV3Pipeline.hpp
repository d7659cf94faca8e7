#pragma once
// The v3 acoustic pipeline: token ids, a 256-value style row and a speed become 24 kHz mono
// samples through an encoder (a fixed-size bucket when one fits, else the flexible one), the
// duration, alignment and prosody models, then either the fast back end (a pre-decoder bucket and
// the source generator fed with the native harmonic source) or the flexible noise, vocoder and
// tail models. Every model is loaded at construction; packages without a usable compiled bundle
// are compiled once and the compiled bundle stays beside them.
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3NativeSource.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

class KokoroAneV3Pipeline {
public:
    struct Result {
        std::vector<float> samples;  // 600 per acoustic frame, all finite
        std::int64_t acousticFrames = 0;
        std::vector<std::int32_t> predictedDurations;
        std::map<std::string, double> timings;  // milliseconds per model key run, and "NativeSource"
        bool usedFastVocoder = false;
    };

    static constexpr std::int64_t maxAcousticFrames = 2000;
    static constexpr std::int64_t samplesPerFrame = 600;
    static constexpr std::int64_t encoderWidth = 768;
    static constexpr std::int32_t maxTokenId = 177;

    // Loads "fast/native-source.json", lists the buckets, then opens every model. Throws
    // KokoroAneV3Error::missingModel("Static buckets") when either bucket list is empty,
    // missingModel with a bundle's base name when neither bundle nor package is there, and the
    // platform's errors (listing, loading, compiling, copying, moving) unchanged.
    KokoroAneV3Pipeline(const std::filesystem::path& baseDirectory, const std::filesystem::path& fastDirectory,
                        const std::filesystem::path& decoderDirectory);

    // One synthesis at a time per pipeline. Throws KokoroAneV3Error (invalidInput, missingOutput,
    // missingModel), the platform's prediction errors, platform::CancellationError before the next
    // prediction once `stop` is requested. A model output breaking the contract the later stages
    // rely on fails with invalidInput("Invalid model output: <name>").
    Result synthesize(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed,
                      std::stop_token stop = {});

    // Crops or zero-extends the last axis of a 16-bit [1, T] or [1, C, T] array;
    // invalidInput("Invalid resize shape") otherwise or for a length below 1.
    static std::shared_ptr<coreml::MLMultiArray> resizeTime(const coreml::MLMultiArray& array, std::int64_t length);

    // The distinct sizes of the bundles "<prefix><n>.mlmodelc" / ".mlpackage" in a folder, ascending.
    static std::vector<std::int64_t> buckets(const std::filesystem::path& folder, const std::string& prefix);
    // Opens one model: the compiled bundle when it loads; a compiled bundle the platform cannot run
    // (backendUnavailable) is kept and its error raised; any other failing one is removed and its
    // package compiled and moved into place without overwriting a concurrent opener's bundle.
    static std::shared_ptr<coreml::MLModel> open(const std::filesystem::path& folder, const std::string& baseName,
                                                 coreml::MLComputeUnits units, bool lowPrecision);

    const std::vector<std::int64_t>& albertBuckets() const { return albertBuckets_; }
    const std::vector<std::int64_t>& decoderBuckets() const { return decoderBuckets_; }

private:
    Result run(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed,
               const std::stop_token& stop);

    std::mutex lock_;
    KokoroAneV3NativeSource source_;
    std::vector<std::int64_t> albertBuckets_;
    std::vector<std::int64_t> decoderBuckets_;
    std::map<std::string, std::shared_ptr<coreml::MLModel>> models_;
};

}  // namespace vocalith
