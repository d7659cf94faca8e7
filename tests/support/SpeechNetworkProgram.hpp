#pragma once
// What the recognisers' full-size program twins share: the log-mel front end, the conformer layer
// (streaming with carried caches, or offline over a whole window), the LSTM prediction network, the
// joint network's hidden layer, and the bundle a writer builds and lets go, with the manifest of
// where each weight lies that a PyTorch peer rebuilds the networks from.
#include "tests/support/ProgramBuilder.hpp"
#include "tests/support/ProgramBundleWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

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
// Roles "joint.encoder", "joint.decoder", "joint.output".
std::string jointNetwork(ProgramBuilder& p, const std::string& encoder, int64_t width, const std::string& decoder,
                         int64_t hidden, int64_t jointWidth, int64_t outputs);

// One bundle's program, the roles of its weights and their count. A writer builds, writes and lets
// go of each bundle before the next, so that writing holds one bundle's weights at a time.
struct ProgramBundle {
    ProgramBundleWriter writer;
    std::vector<WeightRecord> weights;
    int64_t parameters = 0;
};

void takeWeights(ProgramBundle& bundle, ProgramBuilder& p);

// Where each of a bundle's weights lies in its weight file (relative to the model folder): per role
// its type, shape and data offset, an int8 weight's fp16 scale beside it.
nlohmann::json weightsManifest(const ProgramBundle& bundle, const std::filesystem::path& relative);

// Whether `file` would lie inside `folder`, once both are resolved.
bool liesWithin(const std::filesystem::path& folder, const std::filesystem::path& file);

void writeTextFile(const std::filesystem::path& file, const std::string& text);

}  // namespace testsupport
