#pragma once
// Everything of a small pack that is not a compiled model: its two descriptions, the float tables
// of "constants_bin", the tokenizer, and its voices, read on demand. A KV-snapshot voice
// ("constants_bin/<name>.safetensors") holds each layer's key and value cache of a voice prompt
// already run; a conditioning voice ("voices/<name>.safetensors") holds embedding rows the engine
// still has to prefill. A loaded value is immutable and only reads the pack's files.
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDescriptions.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// Caps of what a pack may make this process read or allocate, far above the real packs: a text
// table of at most a few tens of megabytes, voices of a few megabytes, descriptions of a few hundred
// bytes (read under the model-metadata cap), a key/value cache of 512 positions, frames of 1,920
// samples.
struct PocketTtsSmallLimits {
    static constexpr std::uintmax_t tableBytes = std::uintmax_t{1} << 30;
    static constexpr std::uintmax_t voiceBytes = std::uintmax_t{1} << 30;
    static constexpr std::int64_t tableElements = std::int64_t{1} << 28;  // one table of floats
    static constexpr std::int64_t positions = 65536;                      // kv_cache_len, cond_prefill_t_max
    static constexpr std::int64_t frameSamples = std::int64_t{1} << 20;
    static constexpr std::int64_t layers = 1024;
    static constexpr std::int64_t cacheElements = std::int64_t{1} << 30;  // keys and values of every layer
    // A voice's header: 1,024 layers' caches and offsets are 2,048 entries in about 200 KB; read as the
    // Pocket voices are.
    static constexpr TensorFileLimits voiceFile{voiceBytes, PocketTtsConstantsLimits::voiceHeaderBytes,
                                                PocketTtsConstantsLimits::voiceHeaderDepth, cacheElements,
                                                TensorHeaderReading::lenient};
};

// A KV-snapshot voice: per layer, promptLength × numKvHeads × headDim keys and as many values.
struct PocketTtsSmallVoice {
    std::string name;
    std::vector<std::vector<float>> kLayers;
    std::vector<std::vector<float>> vLayers;
    std::int64_t promptLength = 0;
};

// A conditioning voice: count rows of dModel floats (rows may end with a partial row's values).
struct PocketTtsSmallConditioning {
    std::vector<float> rows;
    std::int64_t count = 0;
};

struct PocketTtsSmallConstants {
    PocketTtsSmallArch arch;
    PocketTtsSmallStateInfo state;
    std::vector<float> bosEmbedding;    // ldim values
    std::vector<float> textEmbedTable;  // textVocab rows of dModel values
    SentencePieceTokenizer tokenizer;
    std::vector<float> bosBeforeVoice;     // dModel values, or empty without the file
    std::vector<float> speakerProjWeight;  // a multiple of dModel values, or empty without the file
    std::filesystem::path constantsBinDirectory;
    std::filesystem::path voicesDirectory;  // need not exist

    // Reads the pack folder. Throws the descriptions' errors; PocketTTSError::processingFailed naming
    // the field when a dimension is out of range (before any table is read); PocketTtsLoadError
    // fileNotFound / invalidSize for missing or mis-sized tables and a missing tokenizer;
    // std::filesystem::filesystem_error when a present file cannot be read (a pipe, a folder, beyond
    // its cap); the tokenizer's parse error.
    static PocketTtsSmallConstants load(const std::filesystem::path& directory);

    // Both kinds, each name once, sorted; a folder that cannot be listed adds nothing.
    std::vector<std::string> voiceNames() const;
    // Names lose every "/" and NUL first, so no file outside the two voice folders is opened.
    bool hasKVSnapshot(const std::string& name) const;
    // Throws PocketTtsLoadError (fileNotFound, invalidSize, malformed) and the file's read errors.
    PocketTtsSmallVoice loadVoice(const std::string& name) const;
    PocketTtsSmallConditioning loadVoiceConditioning(const std::string& name) const;
    // The rows of the ids, each clamped to the table; ids × dModel values.
    std::vector<float> embed(std::span<const int> ids) const;
};

namespace PocketTtsSmallVoiceNames {
// The name as a file name: without "/" and NUL.
std::string fileStem(const std::string& name);
}  // namespace PocketTtsSmallVoiceNames

}  // namespace vocalith
