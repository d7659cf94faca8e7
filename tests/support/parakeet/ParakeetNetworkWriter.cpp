/*
 * Writes a Parakeet v3 model folder of real networks with seeded weights: encoder, decoder and
 * joint as ML programs of the engine's shapes, next to a log-mel preprocessor and a vocabulary.
 * Each bundle function opens a program, lets a ProgramBuilder add ops and weights to it, and then
 * moves the weights into the bundle. The same functions can run in a counting mode, which is how
 * the parameter count is obtained without writing a folder. The figures are checked before any
 * bundle is built, and an optional manifest records them so that another implementation can repeat
 * the computation.
 */
#include "tests/support/parakeet/ParakeetNetworkWriter.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "tests/support/ProgramBundleWriter.hpp"
#include "tests/support/SpeechNetworkProgram.hpp"
#include "tests/support/parakeet/ParakeetModelFolder.hpp"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport::parakeet {
namespace {

using Dims = ProgramBuilder::Dims;
using vocalith::AsrModelVersion;

constexpr int64_t kSubsampling = 8;
constexpr int64_t kSubsamplingPadBefore = 8;  // the first frame sees 8 zero frames before the window
constexpr double kLayerNormEpsilon = 1e-5;
constexpr double kFeedForwardScale = 0.5;
constexpr double kMaskedScore = -30000.0;  // an attention score that softmax turns into 0, finite in fp16
constexpr AsrModelVersion kVersion = AsrModelVersion::v3;
// Selects the file names only. The encoder's actual weight precision comes from the options, so an
// fp16 encoder is still written under the int8 name.
constexpr vocalith::ParakeetEncoderPrecision kPrecision = vocalith::ParakeetEncoderPrecision::int8;

// The padding that makes the strided convolution yield exactly encoderFrames() outputs. For 1501
// mel frames, 188 encoder frames and a kernel of 16 it is 187 · 8 + 16 − 8 − 1501 = 3; the
// convolution then gives (8 + 1501 + 3 − 16) / 8 + 1 = 188. A kernel too short for the last frame
// makes the result negative, which check() refuses.
int64_t subsamplingPadAfter(const ParakeetNetworkFigures& g) {
    return (g.encoderFrames() - 1) * kSubsampling + g.subsamplingKernel - kSubsamplingPadBefore - g.melFrames();
}

// Mel goes through one strided convolution to the encoder width, then through the conformer
// layers, with a mask built from mel_length. Inputs and outputs are fp32 or int32 at the boundary
// while the network itself computes in fp16.
void encoderProgram(ProgramBuilder& p, MilFunction& f, const ParakeetNetworkFigures& g) {
    const int64_t m = g.melBins, frames = g.melFrames(), t = g.encoderFrames(), d = g.width;
    f.parameters = {{"mel", tensorType("fp32", {1, m, frames})}, {"mel_length", tensorType("int32", {1})}};
    const std::string mel = p.cast("mel", {1, m, frames}, "fp16");
    // The shape is output channels, input channels, kernel: the mel bins are the channels and time
    // is the axis convolved over.
    const std::string subW = p.weight("sub_w", {d, m, g.subsamplingKernel}, "encoder.subsampling.weight");
    const std::string subB = p.vector("sub_b", d, 0.0, "encoder.subsampling.bias");
    const std::string sub =
        p.op("subsampled", {1, d, t}, "conv",
             {{"bias", arg(subB)},
              {"dilations", arg(p.ints({1}))},
              {"groups", literalArg(scalarLiteral("int32", 1))},
              {"pad", arg(p.ints({kSubsamplingPadBefore, static_cast<double>(subsamplingPadAfter(g))}))},
              {"pad_type", arg(p.text("custom"))},
              {"strides", arg(p.ints({static_cast<double>(kSubsampling)}))},
              {"weight", arg(subW)},
              {"x", arg(mel)}});
    // The convolution puts channels before time, while the layers want one row per frame. The
    // transpose is undone after the last layer.
    std::string h = p.transpose(sub, {1, t, d}, {0, 2, 1});

    // Encoder frames of the valid mel frames: ⌈length / 8⌉ of the length clamped to the window
    // (clamped first, so that adding 7 cannot wrap); keys past them are masked.
    const std::string clamped =
        p.binary("minimum", p.binary("maximum", "mel_length", p.scalar(0, "int32"), {1}, "int32"),
                 p.scalar(static_cast<double>(frames), "int32"), {1}, "int32");
    // Adding 7 before the floor division rounds up: 100 valid mel frames give 107 / 8 = 13 encoder
    // frames. Length 0 gives 7 / 8 = 0, and a negative length was raised to 0 first. The op
    // carries the output's name, so the value the mask uses is also the one the caller receives.
    const std::string length =
        p.named("encoder_length", {1}, "floor_div",
                {{"x", arg(p.binary("add", clamped, p.scalar(kSubsampling - 1, "int32"), {1}, "int32"))},
                 {"y", arg(p.scalar(kSubsampling, "int32"))}},
                "int32");
    // Frame indices 0 to t − 1, compared with the length at run time: for a length of 13, frames 0
    // to 12 are valid. A constant is enough because the window has a fixed size.
    std::vector<double> positions(static_cast<size_t>(t));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    const std::string place = p.constant("positions", tensorLiteral("int32", {t}, positions));
    const std::string valid = p.binary("less", place, length, {t}, "bool");
    // Valid frames get 0, which leaves an attention score unchanged when the mask is added, and
    // the others get kMaskedScore.
    const std::string mask = p.op(
        "mask", {t}, "select", {{"a", arg(p.scalar(0.0))}, {"b", arg(p.scalar(kMaskedScore))}, {"cond", arg(valid)}});

    const ConformerShape shape{t, d, g.heads, g.feedForward, g.convolutionKernel, kFeedForwardScale};
    // Each layer's output feeds the next and all share the one mask. The prefix, such as
    // "encoder.layers.0", keeps weight names distinct between layers.
    for (int64_t l = 0; l < g.layers; ++l) h = conformerLayer(p, shape, h, mask, "encoder.layers." + std::to_string(l));
    // The result is not assigned because the op is named "encoder", and f.outputs refers to it by
    // that name.
    p.cast(p.transpose(h, {1, d, t}, {0, 2, 1}), {1, d, t}, "fp32", "encoder");
    f.outputs = {"encoder", "encoder_length"};
}

// The joint's decision: the most likely of the tokens and the blank with its probability, and the
// most likely duration class.
void jointProgram(ProgramBuilder& p, MilFunction& f, const ParakeetNetworkFigures& g) {
    // One row of logits holds both decisions: tokens from 0 to blankId, the blank being last, then
    // the duration classes. With a blank id of 8192 and 5 durations, columns 0 to 8192 are tokens
    // and 8193 to 8197 durations.
    const int64_t classes = g.blankId + 1, outputs = classes + g.durations;
    f.parameters = {{"encoder_step", tensorType("fp32", {1, g.width, 1})},
                    {"decoder_step", tensorType("fp32", {1, g.decoderHidden, 1})}};
    const std::string encoder = p.cast("encoder_step", {1, g.width, 1}, "fp16");
    const std::string decoder = p.cast("decoder_step", {1, g.decoderHidden, 1}, "fp16");
    // Cast to fp32 before the softmax, so the probability is not rounded to half precision.
    const std::string logits = p.cast(
        jointNetwork(p, encoder, g.width, decoder, g.decoderHidden, g.jointWidth, outputs), {1, outputs}, "fp32");
    const std::string tokens = p.slice(logits, {0, 0}, {1, classes}, "fp32");
    const std::string durations = p.slice(logits, {0, classes}, {1, outputs}, "fp32");
    // Taken over the token slice alone. Were the duration logits included, they would take a share
    // of the sum and lower token_prob.
    const std::string probabilities =
        p.op("probabilities", {1, classes}, "softmax",
             {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(tokens)}}, "fp32");
    // The argmax reads the logits, not the probabilities. Softmax keeps their order, so it names
    // the token whose probability reduce_max returns below.
    p.named("token_id", {1, 1, 1}, "reshape", {{"shape", arg(p.ints({1, 1, 1}))}, {"x", arg(p.argMax(tokens, 1, {1}))}},
            "int32");
    p.named("token_prob", {1, 1, 1}, "reshape",
            {{"shape", arg(p.ints({1, 1, 1}))}, {"x", arg(p.reduce("reduce_max", probabilities, {1}, {1}, "fp32"))}},
            "fp32");
    // A class index within the duration slice, counted from 0 and not from the start of the
    // logits.
    p.named("duration", {1, 1, 1}, "reshape",
            {{"shape", arg(p.ints({1, 1, 1}))}, {"x", arg(p.argMax(durations, 1, {1}))}}, "int32");
    f.outputs = {"token_id", "token_prob", "duration"};
}

// The prediction and joint networks are fp16 (as published).
uint32_t decoderSeed(const ParakeetNetworkFigures& g) { return g.seed + 1; }
// The encoder uses the seed itself and the other two networks seed + 1 and seed + 2. With a
// generator each, a change to the encoder's layers does not shift the weights of the decoder or
// the joint.
uint32_t jointSeed(const ParakeetNetworkFigures& g) { return g.seed + 2; }

// `f` refers to a function inside out.writer, so the bundle must outlive the building. takeWeights
// comes after the program is complete, when every op has registered its weights.
ProgramBundle encoderBundle(const ParakeetNetworkFigures& g, ProgramWeightPrecision precision, bool countOnly) {
    ProgramBundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(g.seed);
    ProgramBuilder p(f, random, precision, g.blockSize, countOnly, "", kLayerNormEpsilon);
    encoderProgram(p, f, g);
    takeWeights(out, p);
    return out;
}

ProgramBundle decoderBundle(const ParakeetNetworkFigures& g, bool countOnly) {
    ProgramBundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(decoderSeed(g));
    ProgramBuilder p(f, random, ProgramWeightPrecision::fp16, g.blockSize, countOnly);
    // The embedding covers blankId + 1 ids, so the blank can be fed in as well. The prediction
    // network names the state outputs "h_out" and "c_out" itself; only the decoded step still
    // needs its cast and its name.
    const std::string decoded =
        predictionNetwork(p, f, g.decoderHidden, g.decoderLayers, g.blankId + 1, "targets", "target_length");
    p.cast(decoded, {1, g.decoderHidden, 1}, "fp32", "decoder");
    f.outputs = {"decoder", "h_out", "c_out"};
    takeWeights(out, p);
    return out;
}

ProgramBundle jointBundle(const ParakeetNetworkFigures& g, bool countOnly) {
    ProgramBundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 random(jointSeed(g));
    ProgramBuilder p(f, random, ProgramWeightPrecision::fp16, g.blockSize, countOnly);
    jointProgram(p, f, g);
    takeWeights(out, p);
    return out;
}

// The generator is default-constructed, so this bundle is the same for every g.seed; it depends
// only on the sample count and the mel bins.
ProgramBundle preprocessorBundle(const ParakeetNetworkFigures& g) {
    ProgramBundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    logMelFrontEnd(p, f, g.samples, g.melBins);
    takeWeights(out, p);
    return out;
}

// Every figure a peer needs to compute what the programs compute.
nlohmann::json figuresManifest(const ParakeetNetworkFigures& g, const ParakeetNetworkOptions& options) {
    // Derived values come from the same functions and constants that build the programs, so the
    // manifest cannot drift from them. The padding is a pair: before, then after.
    return {{"samples", g.samples},
            {"mel_bins", g.melBins},
            {"mel_frames", g.melFrames()},
            {"subsampling", kSubsampling},
            {"subsampling_kernel", g.subsamplingKernel},
            {"subsampling_pad", {kSubsamplingPadBefore, subsamplingPadAfter(g)}},
            {"encoder_frames", g.encoderFrames()},
            {"width", g.width},
            {"layers", g.layers},
            {"heads", g.heads},
            {"feed_forward", g.feedForward},
            {"feed_forward_scale", kFeedForwardScale},
            {"convolution_kernel", g.convolutionKernel},
            {"layer_norm_epsilon", kLayerNormEpsilon},
            {"masked_score", kMaskedScore},
            {"encoder_precision", options.encoderPrecision == ProgramWeightPrecision::int8 ? "int8" : "fp16"},
            {"block", g.blockSize},
            {"blank_idx", g.blankId},
            {"durations", g.durations},
            {"decoder_hidden", g.decoderHidden},
            {"decoder_layers", g.decoderLayers},
            {"joint_width", g.jointWidth},
            {"fft_size", kFrontEndFftSize},
            {"window_length", kFrontEndWindowLength},
            {"hop", kFrontEndHop},
            {"preemphasis", kFrontEndPreemphasis},
            {"log_floor", kFrontEndLogFloor},
            {"normalisation_epsilon", kFrontEndNormalisationEpsilon},
            {"seed", g.seed},
            {"decoder_seed", decoderSeed(g)},
            {"joint_seed", jointSeed(g)}};
}

void check(const ParakeetNetworkFigures& g) {
    // The engine fixes the window, the encoder's width, the prediction network and the vocabulary.
    if (g.samples != 240000 || g.width != vocalith::encoderHiddenSize(kVersion) || g.decoderHidden != 640 ||
        g.decoderLayers != vocalith::decoderLayers(kVersion) || g.blankId != vocalith::blankId(kVersion) ||
        g.durations != 5)
        throw std::invalid_argument("figures the Parakeet v3 engine does not run");
    // The order matters: heads is tested for at least 1 before it divides the width. The width
    // must split evenly among the heads, and the kernel must reach past the 8 zero frames put in
    // front of the window.
    if (g.melBins < 1 || g.layers < 1 || g.heads < 1 || g.width % g.heads != 0 || g.feedForward < 1 ||
        g.convolutionKernel < 1 || g.subsamplingKernel < kSubsamplingPadBefore || g.jointWidth < 1 || g.blockSize < 1 ||
        subsamplingPadAfter(g) < 0)
        throw std::invalid_argument("inconsistent Parakeet network figures");
}

}  // namespace

// The small size reduces only the depth and the feed-forward width. The figures that check() ties
// to the engine keep their defaults, so both sizes load the same way.
ParakeetNetworkFigures parakeetNetworkFigures(ParakeetNetworkSize size) {
    ParakeetNetworkFigures g;
    if (size == ParakeetNetworkSize::small) {
        g.layers = 1;
        g.feedForward = 1024;
    }
    return g;
}

void writeParakeetNetworkFolder(const std::filesystem::path& folder, const ParakeetNetworkFigures& g,
                                const ParakeetNetworkOptions& options) {
    // Both checks come before the first write, so refused arguments leave the folder untouched.
    check(g);
    // The engine reads the folder; a description of its weights is no file of a model folder.
    if (options.manifest && liesWithin(folder, *options.manifest))
        throw std::invalid_argument("the weights manifest belongs outside the model folder");
    const auto names = vocalith::fileNames(kVersion, kPrecision);
    nlohmann::json bundles = nlohmann::json::object();
    // The bundle is passed by value and released when the call ends, so the networks are built,
    // written and dropped one after another instead of being held together. Its manifest entry is
    // taken while the weights are still there, and only when a manifest was asked for.
    const auto emit = [&](const char* key, const std::string& relative, ProgramBundle bundle) {
        bundle.writer.write(folder / relative, MilSpelling::v1_3);
        if (options.manifest) bundles[key] = weightsManifest(bundle, relative);
    };
    emit("encoder", names.encoder, encoderBundle(g, options.encoderPrecision, false));
    emit("decoder", names.decoder, decoderBundle(g, false));
    emit("joint", names.joint, jointBundle(g, false));
    emit("preprocessor", vocalith::kPreprocessorFile, preprocessorBundle(g));
    writeTextFile(folder / names.vocabulary, nlohmann::json(parakeetVocabulary(static_cast<int>(g.blankId))).dump());
    // Written last, so a failure in one of the bundles leaves no new manifest describing an
    // incomplete folder.
    if (options.manifest)
        writeTextFile(
            *options.manifest,
            nlohmann::json{{"figures", figuresManifest(g, options)}, {"bundles", std::move(bundles)}}.dump(1));
}

// Runs the same builders as the folder writer with countOnly set, so the count follows any change
// to the networks. It sums the encoder, decoder and joint; the preprocessor is not included.
int64_t parakeetNetworkParameterCount(const ParakeetNetworkFigures& g) {
    check(g);
    return encoderBundle(g, ProgramWeightPrecision::int8, true).parameters + decoderBundle(g, true).parameters +
           jointBundle(g, true).parameters;
}

}  // namespace testsupport::parakeet
