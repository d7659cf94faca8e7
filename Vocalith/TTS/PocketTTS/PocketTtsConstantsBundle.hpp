#pragma once
// The fixed data of a Pocket language pack and the voices that condition it. The loader that reads
// them from a pack's "constants_bin" folder fills these records.
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // the flow language model's start latent, 32 values
    std::vector<float> textEmbedTable;  // rows of 1024 floats, row i the embedding of token id i
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 floats: the separator placed before a voice
};

// A stored voice prefix of a built-in voice.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // cacheSeqLen × 1024 key values, then cacheSeqLen × 1024 value values.
        std::vector<float> cache;
        std::int64_t offset = 0;  // the layer's filled positions
    };
    std::vector<LayerCache> layers;  // one per transformer layer
    std::int64_t cacheSeqLen = 0;
};

struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // promptLength × 1024 values, frame after frame
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace vocalith
