#pragma once
// What the English and the multilingual Nemotron streaming configurations share in reading
// "metadata.json" and checking the geometry it declares. An integer key counts when its value is a
// number that converts exactly to int64 (1120.0 does, 560.5, "560" and true do not); a list key when
// it is an array of such numbers. Anything else counts as missing.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace vocalith::NemotronMetadataReader {

// The value as int64 when it converts exactly.
std::optional<int64_t> exactInteger(const nlohmann::json& value);
// The integer at `key`; none when the key is missing or not an integer.
std::optional<int64_t> integerAt(const nlohmann::json& object, const char* key);
// The integers at `key`; none when the key is missing, not an array, or holds anything else.
std::optional<std::vector<int64_t>> integerListAt(const nlohmann::json& object, const char* key);

// Checks of declared values; each failure throws `invalid(key)`, the configuration's own error
// naming the key.
struct Checks {
    ASRError (*invalid)(const char* key);

    void within(int64_t value, int64_t low, int64_t high, const char* key) const;
    // The product of the dimensions at most `limit`.
    void size(std::initializer_list<int64_t> dimensions, int64_t limit, const char* key) const;
    // A cache shape a model may declare: rank 1 to 8, positive dimensions, at most
    // NemotronStreamingLimits::cacheElements elements.
    void cacheShape(const std::vector<int64_t>& shape, const char* key) const;
};

// The geometry both configurations declare, checked key by key in this order: what the stream
// allocates from it held to NemotronStreamingLimits, "mel_features" up to `melFeaturesMax`,
// "pre_encode_cache" from 0 to "total_mel_frames" less `preEncodeCacheMargin`, "blank_idx" within
// int32.
template <class Config>
void checkGeometry(const Config& c, const Checks& check, int64_t melFeaturesMax, int64_t preEncodeCacheMargin) {
    namespace limits = NemotronStreamingLimits;
    check.within(c.sampleRate, 1, 1'000'000, "sample_rate");
    check.within(c.melFeatures, 1, melFeaturesMax, "mel_features");
    check.within(c.chunkMelFrames, 1, limits::chunkMelFrames, "chunk_mel_frames");
    check.within(c.chunkMs, 1, limits::chunkMelFrames * 10, "chunk_ms");
    check.within(c.totalMelFrames, 1, limits::totalMelFrames, "total_mel_frames");
    check.within(c.preEncodeCache, 0, c.totalMelFrames - preEncodeCacheMargin, "pre_encode_cache");
    check.size({c.melFeatures, c.totalMelFrames}, limits::melInputElements, "mel_features");
    check.within(c.vocabSize, 1, limits::vocabularySize, "vocab_size");
    check.within(c.blankIdx, 0, std::numeric_limits<int32_t>::max(), "blank_idx");
    check.within(c.encoderDim, 1, 65'536, "encoder_dim");
    check.within(c.decoderHidden, 1, 65'536, "decoder_hidden");
    check.within(c.decoderLayers, 1, 64, "decoder_layers");
    check.size({c.decoderLayers, c.decoderHidden}, limits::decoderStateElements, "decoder_hidden");
    check.cacheShape(c.cacheChannelShape, "cache_channel_shape");
    check.cacheShape(c.cacheTimeShape, "cache_time_shape");
}

}  // namespace vocalith::NemotronMetadataReader
