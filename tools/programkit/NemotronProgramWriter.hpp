#pragma once
// The streaming Nemotron recogniser's model folder written as ML programs that the runtime runs:
// "preprocessor", "encoder/encoder_int8", "decoder", "joint" and "decoder_joint" bundles with
// "tokenizer.json" and "metadata.json", every bundle declaring the features the engine feeds and
// reads. The networks are real in kind and random in value: a log-mel front end (centred framing,
// a power spectrum by matmul with constant bases, the mel bank, log, per-feature normalisation over
// the valid frames), a cache-aware conformer encoder (8× subsampling, attention over a carried
// window of past frames, a depthwise convolution over carried frames, feed-forward halves), an LSTM
// prediction network and a joint network. One description, two sizes: small for tests, full at
// the published size (about 0.6 billion parameters).
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "tools/programkit/ProgramBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace programkit {

enum class NemotronProgramSize { small, full };
// How the encoder stores its matrices: fp16 constants, or int8 in blocks with an fp16 scale per
// block through the blockwise decompression op (the published encoder's precision).
using NemotronWeightPrecision = ProgramWeightPrecision;

struct NemotronProgramFigures {
    // What "metadata.json" says; the encoder's caches and the prediction network's state are
    // declared in these shapes.
    vocalith::NemotronStreamingConfig config;
    int64_t heads = 8;
    int64_t feedForward = 4096;      // inner width of each feed-forward half
    int64_t subsamplingKernel = 16;  // mel frames each encoder frame sees (its own 8 and the 8 before)
    int64_t jointWidth = 640;
    int64_t blockSize = 32;  // int8 elements per scale, along each matrix's input axis
    uint32_t seed = 118;
    // Added to the joint's output bias of the blank. Random weights without it pick a token nearly
    // everywhere, so every frame runs to the symbol cap; the full size's makes them emit about as
    // many tokens as speech does (about two a chunk on the benchmark's signal, nine joint calls).
    // The margin between the blank and the best token varies little from frame to frame, so a few
    // hundredths either way change that count several times over.
    double blankBias = 0;

    int64_t layers() const { return config.cacheChannelShape.at(1); }
    int64_t width() const { return config.encoderDim; }
    int64_t attentionCache() const { return config.cacheChannelShape.at(2); }  // past frames attended
    int64_t convolutionKernel() const { return config.cacheTimeShape.at(3) + 1; }
    int64_t encoderFrames() const { return config.chunkMelFrames / 8; }
};

// The figures of a size at a chunk tier's geometry.
NemotronProgramFigures nemotronProgramFigures(NemotronProgramSize size,
                                              vocalith::NemotronChunkSize tier = vocalith::NemotronChunkSize::ms560);

struct NemotronProgramOptions {
    NemotronWeightPrecision encoderPrecision = NemotronWeightPrecision::int8;
    bool fused = true;  // write "decoder_joint.mlmodelc"
    // One of the fused bundle's outputs ("logits", "h_out", "c_out") left out of what it answers: a
    // broken bundle, computing as the whole one does.
    std::optional<std::string> fusedOutputLeftOut = std::nullopt;
    // Where to write the weights manifest (outside the folder): every figure of the networks, and
    // per bundle its weight file (relative to the folder) and per weight its role (for example
    // "encoder.layers.3.ff1.linear1.weight"), type, shape and data offset, an int8 weight's fp16
    // scale beside it; enough for a peer to rebuild the networks from the bundles' own weights.
    std::optional<std::filesystem::path> manifest = std::nullopt;
};

// Writes the folder (made if absent). Each bundle's weights are made straight into their encoded
// bytes and written as they are laid out, so that writing the full size holds about one weight
// file (the encoder's) at a time.
void writeNemotronProgramFolder(const std::filesystem::path& folder, const NemotronProgramFigures& figures,
                                const NemotronProgramOptions& options = {});

// Weights the encoder, decoder and joint hold (the fused bundle repeats the last two), counted from
// the same description the writer follows, without making any weight.
int64_t nemotronParameterCount(const NemotronProgramFigures& figures);

}  // namespace programkit
