#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"

#include <algorithm>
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

ASRError invalid(const char* key) {
    return ASRError::processingFailed(std::string("Invalid metadata.json value for \"") + key + "\"");
}

void requireWithin(int64_t value, int64_t low, int64_t high, const char* key) {
    if (value < low || value > high) throw invalid(key);
}

void requireSize(std::initializer_list<int64_t> dimensions, int64_t limit, const char* key) {
    checkedSize(dimensions, limit, [key] { return invalid(key); });
}

// A cache shape the model may declare: rank 1 to 8, positive dimensions, a cache of bounded size.
void requireShape(const std::vector<int64_t>& shape, const char* key) {
    if (shape.empty() || shape.size() > 8 || std::ranges::any_of(shape, [](int64_t d) { return d < 1; }))
        throw invalid(key);
    checkedSize(shape, NemotronStreamingLimits::cacheElements, [key] { return invalid(key); });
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
    namespace limits = NemotronStreamingLimits;
    requireWithin(sampleRate, 1, 1'000'000, "sample_rate");
    requireWithin(melFeatures, 1, 1024, "mel_features");
    requireWithin(chunkMelFrames, 1, limits::chunkMelFrames, "chunk_mel_frames");
    requireWithin(chunkMs, 1, limits::chunkMelFrames * 10, "chunk_ms");
    requireWithin(totalMelFrames, 1, limits::totalMelFrames, "total_mel_frames");
    requireWithin(preEncodeCache, 0, totalMelFrames - 1, "pre_encode_cache");
    requireSize({melFeatures, totalMelFrames}, limits::melInputElements, "mel_features");
    requireWithin(vocabSize, 1, limits::vocabularySize, "vocab_size");
    requireWithin(blankIdx, 0, std::numeric_limits<int32_t>::max(), "blank_idx");
    requireWithin(encoderDim, 1, 65'536, "encoder_dim");
    requireWithin(decoderHidden, 1, 65'536, "decoder_hidden");
    requireWithin(decoderLayers, 1, 64, "decoder_layers");
    requireSize({decoderLayers, decoderHidden}, limits::decoderStateElements, "decoder_hidden");
    requireShape(cacheChannelShape, "cache_channel_shape");
    requireShape(cacheTimeShape, "cache_time_shape");
}

}  // namespace vocalith
