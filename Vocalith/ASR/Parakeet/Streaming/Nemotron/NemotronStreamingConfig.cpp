#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace vocalith {
namespace {

using nlohmann::json;

std::optional<int64_t> exactInteger(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return value.get<int64_t>();
    }
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    // 2^63 itself is out of range; every double below it and integral converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<int64_t>(d);
}

void readInteger(const json& object, const char* key, int64_t& field) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (const auto value = exactInteger(*it)) field = *value;
}

void readShape(const json& object, const char* key, std::vector<int64_t>& field) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return;
    std::vector<int64_t> shape;
    for (const json& element : *it) {
        const auto value = exactInteger(element);
        if (!value) return;
        shape.push_back(*value);
    }
    field = std::move(shape);
}

[[noreturn]] void invalid(const char* key) {
    throw ASRError::processingFailed(std::string("Invalid metadata.json value for \"") + key + "\"");
}

void requireWithin(int64_t value, int64_t low, int64_t high, const char* key) {
    if (value < low || value > high) invalid(key);
}

// A cache shape the model may declare: rank 1 to 8, positive dimensions, at most 2^27 elements.
void requireShape(const std::vector<int64_t>& shape, const char* key) {
    if (shape.empty() || shape.size() > 8) invalid(key);
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 1 || d > (int64_t{1} << 27)) invalid(key);
        count *= d;
        if (count > (int64_t{1} << 27)) invalid(key);
    }
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::readerDefaults() {
    NemotronStreamingConfig config;
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

NemotronStreamingConfig NemotronStreamingConfig::forChunkSize(std::optional<NemotronChunkSize> size) {
    NemotronStreamingConfig config;
    if (!size) return config;
    config.chunkMs = rawValue(*size);
    config.chunkMelFrames = rawValue(*size) / 10;
    config.totalMelFrames = config.chunkMelFrames + config.preEncodeCache;
    return config;
}

NemotronStreamingConfig NemotronStreamingConfig::read(const std::filesystem::path& from) {
    const json object = readJsonFile(from);
    if (!object.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    NemotronStreamingConfig config = readerDefaults();
    readInteger(object, "sample_rate", config.sampleRate);
    readInteger(object, "mel_features", config.melFeatures);
    readInteger(object, "chunk_mel_frames", config.chunkMelFrames);
    readInteger(object, "chunk_ms", config.chunkMs);
    readInteger(object, "pre_encode_cache", config.preEncodeCache);
    readInteger(object, "total_mel_frames", config.totalMelFrames);
    readInteger(object, "vocab_size", config.vocabSize);
    readInteger(object, "blank_idx", config.blankIdx);
    readInteger(object, "encoder_dim", config.encoderDim);
    readInteger(object, "decoder_hidden", config.decoderHidden);
    readInteger(object, "decoder_layers", config.decoderLayers);
    readShape(object, "cache_channel_shape", config.cacheChannelShape);
    readShape(object, "cache_time_shape", config.cacheTimeShape);
    return config;
}

void NemotronStreamingConfig::validate() const {
    // Bounds far above any model of the family, low enough that every product below stays small.
    constexpr int64_t maxFrames = 60'000;  // ten minutes of 10 ms frames
    requireWithin(sampleRate, 1, 1'000'000, "sample_rate");
    requireWithin(melFeatures, 1, 1024, "mel_features");
    requireWithin(chunkMelFrames, 1, maxFrames, "chunk_mel_frames");
    requireWithin(chunkMs, 1, maxFrames * 10, "chunk_ms");
    requireWithin(totalMelFrames, 1, 2 * maxFrames, "total_mel_frames");
    requireWithin(preEncodeCache, 0, totalMelFrames - 1, "pre_encode_cache");
    requireWithin(vocabSize, 1, int64_t{1} << 24, "vocab_size");
    requireWithin(blankIdx, 0, std::numeric_limits<int32_t>::max(), "blank_idx");
    requireWithin(encoderDim, 1, 65'536, "encoder_dim");
    requireWithin(decoderHidden, 1, 65'536, "decoder_hidden");
    requireWithin(decoderLayers, 1, 64, "decoder_layers");
    requireShape(cacheChannelShape, "cache_channel_shape");
    requireShape(cacheTimeShape, "cache_time_shape");
}

}  // namespace vocalith
