#pragma once
// The Parakeet TDT v3 model folder (int8 encoder) written as ML programs of real networks with
// random weights, beside the behaving twin of ParakeetProgramWriter.hpp: the same bundle names and
// features, the sizes the engine fixes (15 s windows of 240000 samples, 1501 mel frames of 128 bins,
// 188 encoder frames of width 1024, a 2 × 640 LSTM, 8192 tokens and the blank, 5 duration classes).
//
//   Preprocessor  the shared log-mel front end (SpeechNetworkProgram.hpp): "mel" [1, 128, 1501],
//                 "mel_length".
//   Encoder       8× subsampling (one strided convolution over 16 mel frames: its own 8 and the 8
//                 before, 8 zero frames padded before the first and 3 after the last), then offline
//                 conformer layers (attention over the whole window, keys past "encoder_length"
//                 masked; depthwise convolution between zeros): "encoder" [1, 1024, 188] fp32 and
//                 "encoder_length" = ⌈min(max(mel_length, 0), 1501) / 8⌉.
//   Decoder       "targets" embedded through the LSTM: "decoder" [1, 640, 1], "h_out", "c_out".
//   Joint         relu(encoder·We + decoder·Wd) projected to the tokens and the blank, then the 5
//                 duration classes: "token_id" (arg-max of the tokens and blank), "token_prob" (its
//                 softmax probability), "duration" (arg-max of the classes), each [1, 1, 1].
//
// One description, two sizes: small (one layer, a 1024-wide feed-forward) for the benchmark's
// agreement row, full at the published size (24 layers, 4096 wide; about 0.6 billion weights).
#include "tools/programkit/ProgramBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace programkit::parakeet {

enum class ParakeetNetworkSize { small, full };

struct ParakeetNetworkFigures {
    int64_t samples = 240000;  // one window
    int64_t melBins = 128;
    int64_t width = 1024;
    int64_t layers = 24;
    int64_t heads = 8;
    int64_t feedForward = 4096;
    int64_t convolutionKernel = 9;
    int64_t subsamplingKernel = 16;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    int64_t jointWidth = 640;
    int64_t blankId = 8192;  // the tokens are 0 … blankId − 1
    int64_t durations = 5;
    int64_t blockSize = 32;  // int8 elements per scale, along each matrix's input axis
    uint32_t seed = 119;

    int64_t melFrames() const { return samples / 160 + 1; }
    int64_t encoderFrames() const { return (melFrames() + 7) / 8; }
};

ParakeetNetworkFigures parakeetNetworkFigures(ParakeetNetworkSize size);

struct ParakeetNetworkOptions {
    ProgramWeightPrecision encoderPrecision = ProgramWeightPrecision::int8;
    // Where to write the weights manifest (outside the folder): every figure, and per bundle its
    // weight file and per weight its role, type, shape and offset (an int8 weight's scale beside it).
    std::optional<std::filesystem::path> manifest = std::nullopt;
};

// Writes the v3 folder (made if absent): Preprocessor, Encoder, Decoder, JointDecisionv3 and the
// vocabulary. Each bundle's weights are made straight into their encoded bytes, one bundle at a
// time. Throws std::invalid_argument for figures that the engine cannot run or that do not fit.
void writeParakeetNetworkFolder(const std::filesystem::path& folder, const ParakeetNetworkFigures& figures,
                                const ParakeetNetworkOptions& options = {});

// Weights the encoder, decoder and joint hold, counted from the same description without making any.
int64_t parakeetNetworkParameterCount(const ParakeetNetworkFigures& figures);

}  // namespace programkit::parakeet
