#pragma once
// The Cohere kit's model folders (tests/Vocalith/ASR/Cohere/CohereKit.hpp) written as ML programs that
// the runtime runs: the bundles, features, types and shapes of the stand-in folder of the same options
// (the v1 decoder's self mask flexible up to the cache length, as its metadata declares), and the
// stand-ins' behaviour written out in ops. The encoder gathers the tone bands, averages each encoder
// frame's eight feature frames and marks the codes above the threshold (every code past the valid
// frames); the decoder finds the code runs among the frames its cross mask shows (onsets numbered by
// cumsum in frame, then code order), answers position s ≥ 9 with the token of run s − 9 (the end token
// when none remains), marks cache slot s with s + 1 in every cache it hands back, and answers the error
// token (leaving the slot 0) when the self mask, the fed id or the caches it is fed are not what the
// steps so far left. So the recogniser transcribes the tone scripts through the runtime exactly as
// through the stand-ins, on every decoder variant.
#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "tools/programkit/diarizer/DiarizerTones.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace programkit::cohere_kit {

inline constexpr int kCodes = 8;
inline constexpr int kErrorToken = 40;
inline constexpr int kVocabularySize = 48;
// Token of code k: 20 + k, the piece "▁w<k>".
inline constexpr int kFirstWordToken = 20;

// The tone speakers whose codes the kit's models hear.
const DiarizerTones& tones();

// The decoder the folder holds, as its stand-ins declare it too.
struct DecoderOptions {
    vocalith::CoherePipeline::DecoderVariant variant = vocalith::CoherePipeline::DecoderVariant::v3;
    int slots = 96;
    std::string cacheType = "float16";  // "float32" too
    std::string logitsType = "float32";
    std::string kind = "cohere-decoder";  // "zeros": never ends
    vocalith::CohereAsrConfig::Language::Value language = vocalith::CohereAsrConfig::Language::english;  // its prompt
};

// "vocab.json": the pieces of the codes' tokens and the error token's.
nlohmann::json vocabulary();

// Writes "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json" into `folder`. The
// stand-ins' "zeros" decoder has no program: asking for it throws std::invalid_argument.
void writeProgramFolder(const std::filesystem::path& folder, const DecoderOptions& options = {});

}  // namespace programkit::cohere_kit
