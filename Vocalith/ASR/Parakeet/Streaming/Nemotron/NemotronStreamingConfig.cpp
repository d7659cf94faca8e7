/*
 * Builds the geometry of a stream, either from a chunk tier or from a JSON file laid over fixed
 * defaults, and checks it in a separate step. read() takes integers of any size, so validate() has
 * to run before buffers are sized from the result. Both report a bad geometry as processingFailed,
 * and validate() names the offending key.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/JsonFile.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"

#include <string>

namespace vocalith {
namespace {

using nlohmann::json;

ASRError invalid(const char* key) {
    return ASRError::processingFailed(std::string("Invalid metadata.json value for \"") + key + "\"");
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::readerDefaults() {
    NemotronStreamingConfig config;
    // Only the three fields that depend on the chunk differ from defaults(): 112 new frames plus
    // the 9 cached ones make 121.
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

NemotronStreamingConfig NemotronStreamingConfig::forChunkSize(std::optional<NemotronChunkSize> size) {
    NemotronStreamingConfig config;
    if (!size) return config;
    config.chunkMs = rawValue(*size);
    // At 10 ms a frame, the 560 ms tier gives 56 new frames and, with the 9 cached ones, a total
    // of 65.
    config.chunkMelFrames = rawValue(*size) / 10;
    config.totalMelFrames = config.chunkMelFrames + config.preEncodeCache;
    return config;
}

NemotronStreamingConfig NemotronStreamingConfig::read(const std::filesystem::path& from) {
    const json object = readJsonFile(from);
    if (!object.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    NemotronStreamingConfig config = readerDefaults();
    // A missing or unusable key leaves the field as it was, so readerDefaults() has to fill config
    // first. Fields are read independently: a new chunk_mel_frames does not change
    // total_mel_frames.
    const auto read = [&object](const char* key, int64_t& field) {
        field = NemotronMetadataReader::integerAt(object, key).value_or(field);
    };
    read("sample_rate", config.sampleRate);
    read("mel_features", config.melFeatures);
    read("chunk_mel_frames", config.chunkMelFrames);
    read("chunk_ms", config.chunkMs);
    read("pre_encode_cache", config.preEncodeCache);
    read("total_mel_frames", config.totalMelFrames);
    read("vocab_size", config.vocabSize);
    read("blank_idx", config.blankIdx);
    read("encoder_dim", config.encoderDim);
    read("decoder_hidden", config.decoderHidden);
    read("decoder_layers", config.decoderLayers);
    if (auto shape = NemotronMetadataReader::integerListAt(object, "cache_channel_shape"))
        config.cacheChannelShape = std::move(*shape);
    if (auto shape = NemotronMetadataReader::integerListAt(object, "cache_time_shape"))
        config.cacheTimeShape = std::move(*shape);
    return config;
}

void NemotronStreamingConfig::validate() const {
    // mel_features up to 1024; a pre-encode cache within 0 ..< total frames.
    NemotronMetadataReader::checkGeometry(*this, {invalid}, 1024, 1);
}

}  // namespace vocalith
