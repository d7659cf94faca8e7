#pragma once
// The Canary kit's model folders (tests/Vocalith/ASR/Canary/CanaryKit.hpp) written as ML programs that
// the runtime runs: the bundles, features, types and shapes of the stand-in folder of the same options,
// and the stand-ins' behaviour written out in ops. The preprocessor takes each 1280-sample block's peak
// below "audio_length" and rounds it to its code; the encoder lays the codes into hidden element 0 of
// the frames; the decoder finds the code runs among the masked frames (an onset where a code differs
// from the frame before, numbered by cumsum), gathers each run's token, answers position p with the
// token of run p + 1 − 10 (the end token when none remains) and every position with the error token
// when the ids and mask it is fed are not the prompt and the runs so far; the projection is a one_hot
// of the rounded hidden element 0. So the recogniser transcribes the frame-coded recordings through the
// runtime exactly as through the stand-ins.
#include "Vocalith/ASR/Canary/CanaryModels.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace programkit::canary_kit {

inline constexpr int64_t kBlock = 1280;
inline constexpr int kCodes = 16;
inline constexpr int kFirstWordToken = 20;  // code k reads as token 20 + k, the piece "▁w<k>"
inline constexpr int kSpecialCode = 15;     // … except this one, the special piece "<|pnc|>"
inline constexpr int kErrorToken = 60;      // the piece "▁<ERR>"
inline constexpr int kVocabularySize = 64;

// The folder's declared types and shapes, as its stand-ins declare them too.
struct Options {
    std::string encoderType = "float32";
    std::string decoderType = "float32";
    std::string logitsType = "float32";
    int64_t padding = 0;
    int64_t sequenceLength = 128;  // the declared "input_ids" length
    bool encoderLength = true;     // declare "encoder_length"
};

// "vocab.json": the pieces of the codes' tokens, the special piece and the error token's.
std::string vocabularyJson();

// Writes the five files of the precision in `folder`. Padded strides and float64 logits belong to
// the stand-ins (a program's outputs are dense, and never float64): asking for them throws
// std::invalid_argument.
void writeProgramFolder(const std::filesystem::path& folder, vocalith::CanaryPrecision precision,
                        const Options& options = {});

}  // namespace programkit::canary_kit
