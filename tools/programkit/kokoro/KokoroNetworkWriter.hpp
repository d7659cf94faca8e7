#pragma once
// The seven stages of the legacy Kokoro chain written as ML programs of a real network with random
// weights, under the bundle names, features and types the chain uses: the shared-layer ALBERT
// ("albert": ids → "bert_dur"), the text encoder and the duration predictor ("postAlbert": a
// projection of "bert_dur", three bidirectional LSTMs each followed by a style-conditioned layer
// norm, a duration LSTM and a 50-bin sigmoid head giving "duration" per token, "d" the style-
// conditioned encoding and "t_en" the convolutional text encoding), the alignment of both to frames
// by the durations ("alignment"), the pitch and energy predictor ("prosody": a shared LSTM and two
// chains of style-adaptive residual blocks, "F0" and "N" at two values per frame), the harmonic
// source and its noise branches ("noise": nine harmonics of F0 merged into one excitation, its
// short-time spectrum, and the two style-adaptive branches "x_source_0" and "x_source_1"), the
// decoder and generator ("vocoder": style-adaptive residual blocks over the aligned encoding,
// two transposed-convolution upsamplings by 10 and 6 each with three snake residual stacks, into
// "x_pre", 11 log-magnitude and 11 phase rows per 5 samples) and the inverse short-time transform
// ("tail": "audio", 600 samples per frame). One description, two sizes: small for tests and the
// benchmark's agreement row, full at the published size (about 82 M parameters).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace programkit {

enum class KokoroNetworkSize { small, full };

struct KokoroNetworkFigures {
    int64_t vocabulary = 178;
    // ALBERT: one layer's weights shared by every layer.
    int64_t albertEmbedding = 128, albertWidth = 768, albertHeads = 12, albertInner = 2048, albertLayers = 12;
    int64_t albertPositions = 512;
    // Text encoder and prosody predictor.
    int64_t hidden = 512, style = 128, textKernel = 5, textLayers = 3, durationLayers = 3, durationBins = 50;
    // Decoder and generator.
    int64_t decoderWidth = 1024, asrResidual = 64, decodeBlocks = 4, upsampleInitial = 512;
    uint32_t seed = 121;
    // Frames per token at speed 1 the duration head's bias aims at (about 12.5 phonemes a second).
    double framesPerToken = 3.2;
};

KokoroNetworkFigures kokoroNetworkFigures(KokoroNetworkSize size);

struct KokoroNetworkOptions {
    // Where to write the weights manifest: every figure, and per stage bundle its weight file and per
    // weight its role ("vocoder.generator.resblocks.4.convs1.2.weight"), type, shape and offset.
    std::optional<std::filesystem::path> manifest = std::nullopt;
};

// Writes the seven bundles into `folder` (made if absent). Weights are fp16, made straight into
// their bytes; every stage draws from its own generator, seeded from the figures' seed.
void writeKokoroNetwork(const std::filesystem::path& folder, const KokoroNetworkFigures& figures,
                        const KokoroNetworkOptions& options = {});

// The weights of the seven programs, counted from the same description without making any.
int64_t kokoroNetworkParameterCount(const KokoroNetworkFigures& figures);

}  // namespace programkit
