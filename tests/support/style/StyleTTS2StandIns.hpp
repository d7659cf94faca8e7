#pragma once
// Fixtures for the StyleTTS2 stand-in kit (tests/support/standin/StyleTTS2Kit.hpp): the eight
// default stage bundles and the six bucket bundles of a "styletts2" repository folder, and the
// staircase of samples the kit's chain speaks for a list of symbol ids.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::int64_t styleSamplesPerFrame = 300;

struct StyleKitScript {
    std::optional<std::int64_t> dEnLength;          // the BERT "d_en" last dimension in place of its token count
    std::optional<std::int64_t> dEnBatch;           // the BERT "d_en" first dimension in place of 1
    std::int64_t decoderPreExtra = 0;               // columns beyond 2F in "x_pre"
    std::optional<std::int64_t> samples;            // the upsampling decoder's sample count in place of 300F
    bool samplerFromAux = false;                    // "s_pred" = the last 256 values of "noises_aux"
    std::vector<std::string> extraDurationOutputs;  // declared beside "d" and "logits"
    std::optional<std::int64_t> framesPerToken;     // every id's duration in place of 1 + id mod 4
};

// The bundle of one file of the repository ("bert_fp16_t64.mlmodelc", …).
nlohmann::json styleBundle(const std::string& fileName, const StyleKitScript& script = {});
// All fourteen bundles in `folder`.
void writeStyleTTS2Models(const std::filesystem::path& folder, const StyleKitScript& script = {});

// The kit's speech for the ids before the tail trim: id a lasts 1 + a mod 4 frames of 300 samples at
// a / 1000 + level, one frame late (the first frame repeats).
std::vector<float> styleStaircase(const std::vector<std::int32_t>& ids, float level);

}  // namespace testsupport
