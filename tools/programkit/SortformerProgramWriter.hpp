#pragma once
// The streaming Sortformer diarizer's model written as an ML program that the runtime runs, with
// the features the engine feeds and reads ("chunk", "spkcache", "fifo" and their lengths in;
// "speaker_preds_out", "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out" out) and the
// exported geometry in its creator metadata. The network is real in kind and random in value: the
// FastConformer pre-encoder (three stride-2 convolutions over time and frequency, the last two
// depthwise then pointwise, and a projection of the flattened channels), the valid speaker-cache,
// FIFO and chunk frames packed to the front, a conformer encoder over all of them (feed-forward
// halves, multi-head attention over the valid frames, a gated depthwise convolution), a projection
// into a post-norm transformer, and a two-layer head with a sigmoid per speaker slot. One
// description, two sizes: small for tests, full at the published size (about 117 M parameters).
#include "tools/programkit/ProgramBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace programkit {

enum class SortformerProgramSize { small, full };

struct SortformerProgramFigures {
    // The engine's geometry (the fast preset): model frames of 8 mel frames.
    int64_t chunkLen = 6, chunkLeftContext = 1, chunkRightContext = 7;
    int64_t fifoLen = 40, spkcacheLen = 188;
    int64_t mels = 128, speakers = 4;
    // The networks.
    int64_t subsamplingChannels = 256;
    int64_t width = 512;  // the pre-encoder's and conformer's width: the engine's preEncoderDims
    int64_t layers = 17, heads = 8, feedForward = 2048, convolutionKernel = 9;
    int64_t transformerWidth = 192, transformerLayers = 18, transformerHeads = 8, transformerInner = 768;
    uint32_t seed = 119;

    int64_t chunkMelFrames() const { return 8 * (chunkLen + chunkLeftContext + chunkRightContext); }
    int64_t chunkFrames() const { return chunkMelFrames() / 8; }
    int64_t rows() const { return spkcacheLen + fifoLen + chunkFrames(); }
};

SortformerProgramFigures sortformerProgramFigures(SortformerProgramSize size);

struct SortformerProgramOptions {
    // Where to write the weights manifest (outside the bundle): every figure of the network, the
    // weight file (relative to the bundle) and per weight its role ("encoder.layers.3.ff1.linear1.weight"),
    // type, shape and data offset; enough for a peer to rebuild the network from the bundle's weights.
    std::optional<std::filesystem::path> manifest = std::nullopt;
};

// Writes the bundle ("….mlmodelc", made if absent). Weights are fp16, made straight into their
// bytes and written as they are laid out.
void writeSortformerProgram(const std::filesystem::path& bundle, const SortformerProgramFigures& figures,
                            const SortformerProgramOptions& options = {});

// The weights the program holds, counted from the same description without making any.
int64_t sortformerParameterCount(const SortformerProgramFigures& figures);

}  // namespace programkit
