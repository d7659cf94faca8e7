#pragma once
// The batch kit's script for the Paraformer and SenseVoice recognisers: frame-coded audio
// (960-sample blocks, one feature frame each) and the vocabularies its codes speak, so that a script
// of codes gives known characters, tags and times; the options of its model folders (the tests'
// stand-ins, the kit's programs in BatchRecogniserPrograms.hpp).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace programkit::batch_kit {

inline constexpr int64_t kBlock = 960;

// Paraformer: ids 0–2 are blank, start and end; codes 0 … 6 speak 你 好 世 界 "hel@@" "lo" "▁world".
inline const std::vector<std::string> kParaformerVocabulary{"<blank>", "<s>", "</s>",  "你", "好",
                                                            "世",      "界",  "hel@@", "lo", "\xE2\x96\x81world"};
inline const std::vector<int64_t> kParaformerTokens{3, 4, 5, 6, 7, 8, 9};

struct ParaformerOptions {
    std::string precision = "fp16";  // which encoder and decoder names are written
    std::string featuresType = "float32";
    std::string encOutType = "float32";
    int64_t encOutPadding = 0;
    std::string logitsType = "float32";
    bool encoderAsPackage = false;
};

// SenseVoice: 0 blank; tag tokens; codes 0 … 3 speak "▁hello" "▁world" 你 好. Language selector
// 0 tags en NEUTRAL Speech withitn, selector 3 tags zh HAPPY BGM woitn; only with the
// text-normalisation selector 15.
inline const std::vector<std::string> kSenseVoiceVocabulary{"<unk>",
                                                            "<|zh|>",
                                                            "<|en|>",
                                                            "<|yue|>",
                                                            "<|ja|>",
                                                            "<|ko|>",
                                                            "<|nospeech|>",
                                                            "<|HAPPY|>",
                                                            "<|SAD|>",
                                                            "<|NEUTRAL|>",
                                                            "<|EMO_UNKNOWN|>",
                                                            "<|Speech|>",
                                                            "<|BGM|>",
                                                            "<|withitn|>",
                                                            "<|woitn|>",
                                                            "\xE2\x96\x81hello",
                                                            "\xE2\x96\x81world",
                                                            "你",
                                                            "好"};
inline const std::vector<int64_t> kSenseVoiceTokens{15, 16, 17, 18};

struct SenseVoiceOptions {
    std::string precision = "fp16";
    std::string logitsType = "float32";
    // Empty: the five default buckets, enumerated; otherwise these lengths.
    std::vector<int64_t> speechLengths = {};
    bool speechAsRange = false;
};

void writeVocabulary(const std::filesystem::path& folder, const nlohmann::json& vocabulary);

// 960-sample blocks of frame-coded audio (programkit::parakeet::kSilence for silence).
std::vector<float> render(const std::vector<std::pair<int, int>>& runs);

}  // namespace programkit::batch_kit
