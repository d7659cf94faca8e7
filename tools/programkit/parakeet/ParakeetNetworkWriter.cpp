/*
 * Writes a model folder for the Parakeet v3 engine: encoder, decoder, joint and preprocessor
 * programs, the vocabulary and a manifest of the figures. One set of figures drives everything: it
 * is checked first, then each bundle is built from it, with the decoder and joint drawing on seeds
 * derived from the encoder's. The same builders also run in a count-only mode, which gives the
 * parameter count without writing a folder.
 */
#include "tools/programkit/parakeet/ParakeetNetworkWriter.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/SpeechNetworkProgram.hpp"
#include "tools/programkit/parakeet/ParakeetVocabulary.hpp"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::parakeet {
namespace {

using vocalith::AsrModelVersion;

constexpr int64_t kSubsampling = kEncoderSubsampling;
constexpr int64_t kSubsamplingPadBefore = 8;  // the first frame sees 8 zero frames before the window
constexpr AsrModelVersion kVersion = AsrModelVersion::v3;
// Selects the file names only. The encoder's weights follow options.encoderPrecision, so an fp16
// encoder is written under the same name as an int8 one.
constexpr vocalith::ParakeetEncoderPrecision kPrecision = vocalith::ParakeetEncoderPrecision::int8;

// Zero frames after the window, chosen so that the padded length is exactly (encoder frames − 1) ·
// stride + kernel, which makes the strided convolution yield encoderFrames() outputs. A negative
// result means the kernel is too short for the window, and check() rejects it.
int64_t subsamplingPadAfter(const ParakeetNetworkFigures& g) {
    return (g.encoderFrames() - 1) * kSubsampling + g.subsamplingKernel - kSubsamplingPadBefore - g.melFrames();
}

// Subsamples the mel window to t frames of width d, runs the conformer layers over them and
// returns the result with the count of valid frames. The computation is in fp16, while the inputs
// and the "encoder" output stay fp32.
void encoderProgram(ProgramBuilder& p, MilFunction& f, const ParakeetNetworkFigures& g) {
    const int64_t m = g.melBins, frames = g.melFrames(), t = g.encoderFrames(), d = g.width;
    f.parameters = {{"mel", tensorType("fp32", {1, m, frames})}, {"mel_length", tensorType("int32", {1})}};
    const std::string mel = p.cast("mel", {1, m, frames}, "fp16");
    std::string h =
        subsampling(p, mel, m, d, g.subsamplingKernel, t, std::pair{kSubsamplingPadBefore, subsamplingPadAfter(g)});

    // Encoder frames of the valid mel frames: ⌈length / 8⌉ of the length clamped to the window
    // (clamped first, so that adding 7 cannot wrap); keys past them are masked.
    const std::string clamped = clampedCount(p, "mel_length", frames);
    // Adding 7 before the floor division rounds up: length 17 gives 24 / 8 = 3, length 16 gives 23
    // / 8 = 2. The value is both a program output and the bound of the attention mask.
    const std::string length =
        p.named("encoder_length", {1}, "floor_div",
                {{"x", arg(p.binary("add", clamped, p.scalar(kSubsampling - 1, "int32"), {1}, "int32"))},
                 {"y", arg(p.scalar(kSubsampling, "int32"))}},
                "int32");
    // Frame i is kept when i < length, so a window with no valid frames masks every key.
    const std::string mask = keyMask(p, t, "less", length);

    // Each layer takes the previous layer's output under the same mask. The layer index is part of
    // the name prefix, which keeps the layers' names apart.
    const ConformerShape shape{t, d, g.heads, g.feedForward, g.convolutionKernel, kEncoderFeedForwardScale};
    for (int64_t l = 0; l < g.layers; ++l) h = conformerLayer(p, shape, h, mask, "encoder.layers." + std::to_string(l));
    // The layers work on frames by width, but the output is width by frames, the layout from which
    // the joint's one-frame "encoder_step" of {1, width, 1} is cut.
    p.cast(p.transpose(h, {1, d, t}, {0, 2, 1}), {1, d, t}, "fp32", "encoder");
    f.outputs = {"encoder", "encoder_length"};
}

// The joint's decision: the most likely of the tokens and the blank with its probability, and the
// most likely duration class.
void jointProgram(ProgramBuilder& p, MilFunction& f, const ParakeetNetworkFigures& g) {
    // The blank is the last token class, at index blankId, hence the + 1. The duration classes
    // follow it in the same row of logits.
    const int64_t classes = g.blankId + 1, outputs = classes + g.durations;
    f.parameters = {{"encoder_step", tensorType("fp32", {1, g.width, 1})},
                    {"decoder_step", tensorType("fp32", {1, g.decoderHidden, 1})}};
    const std::string encoder = p.cast("encoder_step", {1, g.width, 1}, "fp16");
    const std::string decoder = p.cast("decoder_step", {1, g.decoderHidden, 1}, "fp16");
    // Back to fp32 before the softmax, so that the reported probability is not rounded to fp16.
    const std::string logits = p.cast(
        jointNetwork(p, encoder, g.width, decoder, g.decoderHidden, g.jointWidth, outputs), {1, outputs}, "fp32");
    const std::string tokens = p.slice(logits, {0, 0}, {1, classes}, "fp32");
    const std::string durations = p.slice(logits, {0, classes}, {1, outputs}, "fp32");
    // The softmax covers the token slice alone, so the duration logits take no share of the
    // token's probability.
    const std::string probabilities =
        p.op("probabilities", {1, classes}, "softmax",
             {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(tokens)}}, "fp32");
    // Taken from the logits directly: softmax keeps their order, so this is also the class whose
    // probability is reported below.
    p.named("token_id", {1, 1, 1}, "reshape", {{"shape", arg(p.ints({1, 1, 1}))}, {"x", arg(p.argMax(tokens, 1, {1}))}},
            "int32");
    p.named("token_prob", {1, 1, 1}, "reshape",
            {{"shape", arg(p.ints({1, 1, 1}))}, {"x", arg(p.reduce("reduce_max", probabilities, {1}, {1}, "fp32"))}},
            "fp32");
    // The index counts from the start of the duration slice, so with 5 durations it lies in 0 to
    // 4, not offset by the token classes.
    p.named("duration", {1, 1, 1}, "reshape",
            {{"shape", arg(p.ints({1, 1, 1}))}, {"x", arg(p.argMax(durations, 1, {1}))}}, "int32");
    f.outputs = {"token_id", "token_prob", "duration"};
}

// With countOnly the caller reads just the bundle's parameter count.
ProgramBundle encoderBundle(const ParakeetNetworkFigures& g, ProgramWeightPrecision precision, bool countOnly) {
    return programBundle(g.seed, precision, g.blockSize, countOnly,
                         [&](ProgramBuilder& p, MilFunction& f) { encoderProgram(p, f, g); });
}

// The output classes are blankId + 1, the same count as the joint's token slice. The three names
// are the program's interface and must stay as the engine expects them.
ProgramBundle decoderBundle(const ParakeetNetworkFigures& g, bool countOnly) {
    return predictionBundle(predictionSeed(g.seed), g.blockSize, countOnly, g.decoderHidden, g.decoderLayers,
                            g.blankId + 1, {"targets", "target_length", "decoder"});
}

// The joint is fp16 whatever precision the encoder has.
ProgramBundle jointBundle(const ParakeetNetworkFigures& g, bool countOnly) {
    return programBundle(jointSeed(g.seed), ProgramWeightPrecision::fp16, g.blockSize, countOnly,
                         [&](ProgramBuilder& p, MilFunction& f) { jointProgram(p, f, g); });
}

// Every figure a peer needs to compute what the programs compute.
nlohmann::json figuresManifest(const ParakeetNetworkFigures& g, const ParakeetNetworkOptions& options) {
    // Starts from the figures shared by the speech networks; update() replaces any key of the same
    // name with the value given here.
    nlohmann::json figures = speechNetworkFigures();
    figures.update({{"samples", g.samples},
                    {"mel_bins", g.melBins},
                    {"mel_frames", g.melFrames()},
                    {"subsampling_kernel", g.subsamplingKernel},
                    {"subsampling_pad", {kSubsamplingPadBefore, subsamplingPadAfter(g)}},
                    {"encoder_frames", g.encoderFrames()},
                    {"width", g.width},
                    {"layers", g.layers},
                    {"heads", g.heads},
                    {"feed_forward", g.feedForward},
                    {"convolution_kernel", g.convolutionKernel},
                    {"encoder_precision", options.encoderPrecision == ProgramWeightPrecision::int8 ? "int8" : "fp16"},
                    {"block", g.blockSize},
                    {"blank_idx", g.blankId},
                    {"durations", g.durations},
                    {"decoder_hidden", g.decoderHidden},
                    {"decoder_layers", g.decoderLayers},
                    {"joint_width", g.jointWidth},
                    {"seed", g.seed},
                    {"decoder_seed", predictionSeed(g.seed)},
                    {"joint_seed", jointSeed(g.seed)}});
    return figures;
}

// Throws std::invalid_argument on the first failing group: figures fixed by the engine, then those
// that are free but must fit together.
void check(const ParakeetNetworkFigures& g) {
    // The engine fixes the window, the encoder's width, the prediction network and the vocabulary.
    if (g.samples != 240000 || g.width != vocalith::encoderHiddenSize(kVersion) || g.decoderHidden != 640 ||
        g.decoderLayers != vocalith::decoderLayers(kVersion) || g.blankId != vocalith::blankId(kVersion) ||
        g.durations != 5)
        throw std::invalid_argument("figures the Parakeet v3 engine does not run");
    // The order matters: heads < 1 is tested before width % heads, which would otherwise divide by
    // zero. The kernel must at least span the leading padding, or the first encoder frame would
    // see nothing but zeros, and the trailing padding may not be negative.
    if (g.melBins < 1 || g.layers < 1 || g.heads < 1 || g.width % g.heads != 0 || g.feedForward < 1 ||
        g.convolutionKernel < 1 || g.subsamplingKernel < kSubsamplingPadBefore || g.jointWidth < 1 || g.blockSize < 1 ||
        subsamplingPadAfter(g) < 0)
        throw std::invalid_argument("inconsistent Parakeet network figures");
}

}  // namespace

// The small size cuts only the encoder's depth and feed-forward width, which the engine does not
// fix, so its folder still passes check().
ParakeetNetworkFigures parakeetNetworkFigures(ParakeetNetworkSize size) {
    ParakeetNetworkFigures g;
    if (size == ParakeetNetworkSize::small) {
        g.layers = 1;
        g.feedForward = 1024;
    }
    return g;
}

// Figures are checked before the folder is opened, so a bad set throws with nothing written.
// finish() comes last, once all the bundles and the vocabulary are in place.
void writeParakeetNetworkFolder(const std::filesystem::path& folder, const ParakeetNetworkFigures& g,
                                const ParakeetNetworkOptions& options) {
    check(g);
    ManifestedFolder out(folder, options.manifest);
    const auto names = vocalith::fileNames(kVersion, kPrecision);
    out.write("encoder", names.encoder, encoderBundle(g, options.encoderPrecision, false));
    out.write("decoder", names.decoder, decoderBundle(g, false));
    out.write("joint", names.joint, jointBundle(g, false));
    out.write("preprocessor", vocalith::kPreprocessorFile, frontEndBundle(g.samples, g.melBins));
    // Sized by blankId, so that the token ids below the blank and the vocabulary agree. It is
    // written straight to the folder, not through the manifested writer.
    writeWholeFile(folder / names.vocabulary, nlohmann::json(parakeetVocabulary(static_cast<int>(g.blankId))).dump());
    out.finish(figuresManifest(g, options));
}

// Sums the encoder, decoder and joint; the preprocessor is not counted. The figures must pass the
// same check as for writing.
int64_t parakeetNetworkParameterCount(const ParakeetNetworkFigures& g) {
    check(g);
    return encoderBundle(g, ProgramWeightPrecision::int8, true).parameters + decoderBundle(g, true).parameters +
           jointBundle(g, true).parameters;
}

}  // namespace programkit::parakeet
