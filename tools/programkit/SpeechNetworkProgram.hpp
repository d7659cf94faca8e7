#pragma once
// What the recognisers' full-size program twins share: the log-mel front end, the 8× subsampling,
// the keys' mask, the conformer layer (streaming with carried caches, or offline over a whole
// window), the LSTM prediction network, the joint network's hidden layer, the bundles a writer
// builds and lets go, and the folder they go into with the manifest of where each weight lies that a
// PyTorch peer rebuilds the networks from.
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace programkit {

// The front end's figures, the same for every recogniser here.
inline constexpr int64_t kFrontEndFftSize = 512;
inline constexpr int64_t kFrontEndWindowLength = 400;
inline constexpr int64_t kFrontEndHop = 160;
inline constexpr double kFrontEndPreemphasis = 0.97;
inline constexpr double kFrontEndLogFloor = 0x1p-24;
inline constexpr double kFrontEndNormalisationEpsilon = 1e-5;  // added to each feature's deviation

// The log-mel front end over "audio_signal" [1, samples] fp32 and "audio_length" [1] int32:
// centred 512-sample frames every 160 samples, pre-emphasis, a symmetric 400-sample Hann window,
// the power spectrum as two matmuls with cosine and sine bases, the mel bank, log(power + 2^-24),
// then every feature normalised to zero mean and unit deviation over the valid frames
// (floor(length / 160) + 1, clamped to 1 … frames; the others set to 0). Outputs "mel"
// [1, mels, samples / 160 + 1] fp32 and "mel_length" [1] int32.
void logMelFrontEnd(ProgramBuilder& p, MilFunction& f, int64_t samples, int64_t mels);

// The encoder's figures, the same for every recogniser here.
inline constexpr int64_t kEncoderSubsampling = 8;
inline constexpr double kEncoderLayerNormEpsilon = 1e-5;
inline constexpr double kEncoderFeedForwardScale = 0.5;
inline constexpr double kEncoderMaskedScore = -30000.0;  // an attention score that softmax turns into 0, finite in fp16

// The 8× subsampling of mel [1, mels, frames] fp16: one convolution of `kernel` mel frames and stride
// 8 (over the frames as they are, or padded by `pad` zero frames before and after), [1, T, width].
// Roles "encoder.subsampling.weight" and ".bias".
std::string subsampling(ProgramBuilder& p, const std::string& mel, int64_t mels, int64_t width, int64_t kernel,
                        int64_t encoderFrames, std::optional<std::pair<int64_t, int64_t>> pad = std::nullopt);

// An int32 [1] clamped to 0 … high.
std::string clampedCount(ProgramBuilder& p, const std::string& count, int64_t high);

// The scores added to `keys` keys: 0 where the key's position `comparison` (a comparison op)
// `bound` (int32 [1]), the masked score elsewhere.
std::string keyMask(ProgramBuilder& p, int64_t keys, const std::string& comparison, const std::string& bound);

struct ConformerShape {
    int64_t frames = 0;  // T
    int64_t width = 0;   // D
    int64_t heads = 0;
    int64_t feedForward = 0;  // inner width of each feed-forward half
    int64_t kernel = 0;       // depthwise convolution
    double feedForwardScale = 0.5;
};

// A streaming layer's carried context: `channel` [1, C, D] (the attention's layer-normed inputs of
// earlier chunks) and `time` [1, D, K − 1] (the convolution's inputs of earlier frames). The layer
// names the updated ones [1, 1, C, D] and [1, 1, D, K − 1] in channelOut and timeOut.
struct ConformerCaches {
    std::string channel, time;
    int64_t past = 0;  // C
    std::string channelOut, timeOut;
};

// One conformer layer over h [1, T, D] fp16: feed-forward half, multi-head attention (scores plus
// `mask`, broadcast over [1, H, T, keys]), the convolution module (gated pointwise, depthwise,
// SiLU, pointwise), feed-forward half, layer norm. With caches the keys are the C carried frames
// and the T new ones and the depthwise convolution runs over the carried frames; without, the keys
// are the T frames and the convolution pads (K − 1) / 2 zeros on each side. The weights' roles
// begin with `role` (".ff1.linear1.weight", ".attention.query.weight", …).
std::string conformerLayer(ProgramBuilder& p, const ConformerShape& s, std::string h, const std::string& mask,
                           const std::string& role, ConformerCaches* caches = nullptr);

// The prediction network: an embedding of the last token (the blank included) of `classes` through
// `layers` LSTM layers of `hidden`; inputs `tokenInput` [1, 1] int32, `lengthInput` [1] int32,
// "h_in" and "c_in" [layers, 1, hidden] fp32. Returns its output [1, hidden, 1] fp16 and names
// "h_out" and "c_out" fp32.
std::string predictionNetwork(ProgramBuilder& p, MilFunction& f, int64_t hidden, int64_t layers, int64_t classes,
                              const std::string& tokenInput, const std::string& lengthInput);

// The joint network on one encoder frame [1, width, 1] and a prediction-network output
// [1, hidden, 1] (both fp16): relu(encoder·We + decoder·Wd) projected to `outputs`, [1, outputs] fp16.
// Roles "joint.encoder", "joint.decoder", "joint.output"; the output bias's last element (the
// blank's, where the blank is the last class) is raised by `lastBias`.
std::string jointNetwork(ProgramBuilder& p, const std::string& encoder, int64_t width, const std::string& decoder,
                         int64_t hidden, int64_t jointWidth, int64_t outputs, double lastBias = 0);

// One bundle's program, the roles of its weights and their count. A writer builds, writes and lets
// go of each bundle before the next, so that writing holds one bundle's weights at a time.
struct ProgramBundle {
    ProgramBundleWriter writer;
    std::vector<WeightRecord> weights;
    int64_t parameters = 0;
};

void takeWeights(ProgramBundle& bundle, ProgramBuilder& p);

// A bundle of one function, "main", that `build(p, f)` describes, its weights drawn from `seed` (the
// prediction and joint networks are fp16, as published).
template <class Build>
ProgramBundle programBundle(uint32_t seed, ProgramWeightPrecision precision, int64_t blockSize, bool countOnly,
                            const Build& build) {
    ProgramBundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(seed);
    ProgramBuilder p(f, random, precision, blockSize, countOnly, "", kEncoderLayerNormEpsilon);
    build(p, f);
    takeWeights(out, p);
    return out;
}

// The seeds of a recogniser's prediction and joint networks, after its encoder's.
inline uint32_t predictionSeed(uint32_t seed) { return seed + 1; }
inline uint32_t jointSeed(uint32_t seed) { return seed + 2; }

// The names of a prediction-network bundle's token input, its length and its output.
struct PredictionNames {
    std::string token, length, output;
};

// The prediction network alone: its output [1, hidden, 1] fp32 and "h_out", "c_out".
ProgramBundle predictionBundle(uint32_t seed, int64_t blockSize, bool countOnly, int64_t hidden, int64_t layers,
                               int64_t classes, const PredictionNames& names);

// The log-mel front end over `samples` as a bundle.
ProgramBundle frontEndBundle(int64_t samples, int64_t mels);

// The figures of the front end, the subsampling and the encoder's constants, for the manifest.
nlohmann::json speechNetworkFigures();

// Where each of a bundle's weights lies in its weight file (relative to the model folder): per role
// its type, shape and data offset, an int8 weight's fp16 scale beside it.
nlohmann::json weightsManifest(const ProgramBundle& bundle, const std::filesystem::path& relative);

// Whether `file` would lie inside `folder`, once both are resolved.
bool liesWithin(const std::filesystem::path& folder, const std::filesystem::path& file);

// A model folder written bundle by bundle (each let go once written) and, when `manifest` names a
// file (outside the folder, which the engine reads), where each bundle's weights lie beside the
// figures a peer needs.
class ManifestedFolder {
public:
    ManifestedFolder(std::filesystem::path folder, std::optional<std::filesystem::path> manifest);
    void write(const char* key, const std::filesystem::path& relative, ProgramBundle bundle);
    // Writes the manifest, if any, once every bundle is in.
    void finish(const nlohmann::json& figures);

private:
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> manifest_;
    nlohmann::json bundles_ = nlohmann::json::object();
};

}  // namespace programkit
