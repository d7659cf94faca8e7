/*
 * Describes a streaming speech recogniser as ML programs with seeded random weights and writes
 * them to a folder beside their metadata, vocabulary and optional manifest. One figures struct
 * drives it all: the shapes, the seeds and the JSON files are read from it, so it is checked once
 * before the first write. The bundle functions pass it to shared network builders, which either
 * make the weights or only count them. The prediction and joint networks appear both as separate
 * bundles and fused into one, and both forms start from the same derived seeds so that their
 * weights agree.
 */
#include "tools/programkit/NemotronProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/SpeechNetworkProgram.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace programkit {
namespace {

// The header's encoderFrames() divides by a literal 8, so this constant has to equal 8 for the
// window start, the checks and the frame count to agree.
constexpr int64_t kSubsampling = kEncoderSubsampling;

// One conformer layer with its slices of the caches.
std::string nemotronLayer(ProgramBuilder& p, const NemotronProgramFigures& g, const std::string& h,
                          const std::string& channel, const std::string& time, const std::string& mask,
                          const std::string& role, ConformerCaches& caches) {
    // The caches struct carries data both ways: the input names and the past length are set here
    // before the call, and encoderProgram reads channelOut and timeOut from it afterwards.
    caches.channel = channel;
    caches.time = time;
    caches.past = g.attentionCache();
    const ConformerShape shape{g.encoderFrames(),       g.width(), g.heads, g.feedForward, g.convolutionKernel(),
                               kEncoderFeedForwardScale};
    return conformerLayer(p, shape, h, mask, role, &caches);
}

// Subsamples the mel, then runs the layers in turn, each on its own slice of the two caches, and
// stacks the updated slices for the next call. Features cross the interface in fp32 while the
// networks compute in fp16, hence the casts at both ends.
void encoderProgram(ProgramBuilder& p, MilFunction& f, const NemotronProgramFigures& g) {
    const auto& cfg = g.config;
    const int64_t m = cfg.melFeatures, total = cfg.totalMelFrames, t = g.encoderFrames(), d = g.width();
    const int64_t layers = g.layers(), c = g.attentionCache(), k = g.convolutionKernel();
    f.parameters = {{"mel", tensorType("fp32", {1, m, total})},
                    {"mel_length", tensorType("int32", {1})},
                    {"cache_channel", tensorType("fp32", cfg.cacheChannelShape)},
                    {"cache_time", tensorType("fp32", cfg.cacheTimeShape)},
                    {"cache_len", tensorType("int32", {1})}};
    const std::string mel = p.cast("mel", {1, m, total}, "fp16");
    const std::string channelCaches = p.cast("cache_channel", cfg.cacheChannelShape, "fp16");
    const std::string timeCaches = p.cast("cache_time", cfg.cacheTimeShape, "fp16");

    // 8× subsampling: each encoder frame sees its own 8 mel frames and the 8 before (the first
    // frames of the pre-encode cache reach back into the previous chunk).
    const int64_t start = cfg.preEncodeCache - (g.subsamplingKernel - kSubsampling);
    // With a pre-encode cache of 9, a kernel of 16 and a chunk of 56, start is 9 − (16 − 8) = 1
    // and 64 of the 65 frames remain. Windows of 16 at a step of 8 then fit (64 − 16) / 8 + 1 = 7
    // times, which is 56 / 8 encoder frames.
    const std::string window = p.slice(mel, {0, 0, start}, {1, m, total});
    std::string h = subsampling(p, window, m, d, g.subsamplingKernel, t);

    // Of the C carried frames the last cache_len (clamped to 0 … C) are real; the rest are masked.
    const std::string length = clampedCount(p, "cache_len", c);
    // Real frames sit at the end of the cache: with c = 70 and a length of 10, the first valid
    // position is 60.
    const std::string firstValid = p.binary("sub", p.scalar(static_cast<double>(c), "int32"), length, {1}, "int32");
    // The mask spans the c carried positions followed by the t new ones. As firstValid is at most
    // c, the new frames pass even when the cache is still empty.
    const std::string mask = keyMask(p, c + t, "greater_equal", firstValid);
    // The carried count grows by t each call until the cache is full: with c = 70 and t = 7, a
    // length of 10 becomes 17, and 68 becomes 75, which the minimum cuts back to 70.
    const std::string grown = p.binary("add", length, p.scalar(static_cast<double>(t), "int32"), {1}, "int32");
    p.named("cache_len_out", {1}, "minimum", {{"x", arg(grown)}, {"y", arg(p.scalar(static_cast<double>(c), "int32"))}},
            "int32");

    std::vector<std::string> channels, times;
    for (int64_t l = 0; l < layers; ++l) {
        // Takes layer l out of the stacked cache and drops the layer axis, [1, 1, c, d] to [1, c,
        // d]. The time cache below has its axes the other way round, width before frames, and
        // holds k − 1 frames, what a kernel of k needs from the past.
        const std::string channel = p.reshape(p.slice(channelCaches, {0, l, 0, 0}, {1, l + 1, c, d}), {1, c, d});
        const std::string time = p.reshape(p.slice(timeCaches, {0, l, 0, 0}, {1, l + 1, d, k - 1}), {1, d, k - 1});
        // Made anew for each layer, so no name from the layer before can be carried along by
        // mistake.
        ConformerCaches updated;
        h = nemotronLayer(p, g, h, channel, time, mask, "encoder.layers." + std::to_string(l), updated);
        channels.push_back(updated.channelOut);
        times.push_back(updated.timeOut);
    }
    // The layers work on [1, t, d], but the output puts width first, the order in which the joint
    // takes its frame [1, D, 1].
    p.cast(p.transpose(h, {1, d, t}, {0, 2, 1}), {1, d, t}, "fp32", "encoded");
    // The slices are joined in the order of the loop, so slot l of the output is what layer l
    // reads when the caller feeds it back. The order must stay the same as that of the slicing.
    p.cast(p.concat(channels, 1, cfg.cacheChannelShape), cfg.cacheChannelShape, "fp32", "cache_channel_out");
    p.cast(p.concat(times, 1, cfg.cacheTimeShape), cfg.cacheTimeShape, "fp32", "cache_time_out");
    f.outputs = {"encoded", "cache_channel_out", "cache_time_out", "cache_len_out"};
}

// The prediction network; returns its output [1, H, 1] in fp16 and names h_out and c_out.
std::string predictionNetwork(ProgramBuilder& p, MilFunction& f, const NemotronProgramFigures& g) {
    const auto& cfg = g.config;
    // The count is blankIdx + 1, so ids 0 to blankIdx are covered, the blank included. The
    // qualified call reaches the shared builder in programkit and not this wrapper of the same
    // name.
    return programkit::predictionNetwork(p, f, cfg.decoderHidden, cfg.decoderLayers, cfg.blankIdx + 1, "token",
                                         "token_length");
}

// Uses predictionSeed(g.seed), the seed that fusedBundle also starts from; changing one without
// the other would give the two forms different weights.
ProgramBundle decoderBundle(const NemotronProgramFigures& g, bool countOnly) {
    const auto& cfg = g.config;
    return predictionBundle(predictionSeed(g.seed), g.blockSize, countOnly, cfg.decoderHidden, cfg.decoderLayers,
                            cfg.blankIdx + 1, {"token", "token_length", "decoder_out"});
}

// The joint network on one encoder frame [1, D, 1] and a prediction-network output [1, H, 1]
// (both fp16): logits [1, 1, 1, V + 1] in fp32.
void jointNetwork(ProgramBuilder& p, const NemotronProgramFigures& g, const std::string& encoder,
                  const std::string& decoder) {
    // Same class count as in the prediction network, so the logits have a place for the blank at
    // index blankIdx.
    const int64_t classes = g.config.blankIdx + 1;
    const std::string out = programkit::jointNetwork(p, encoder, g.width(), decoder, g.config.decoderHidden,
                                                     g.jointWidth, classes, g.blankBias);
    p.cast(p.reshape(out, {1, 1, 1, classes}), {1, 1, 1, classes}, "fp32", "logits");
}

// The encoder draws from the figures' own seed, the other two networks from seeds derived from it.
// It is also the one network here whose precision the caller can choose.
ProgramBundle encoderBundle(const NemotronProgramFigures& g, NemotronWeightPrecision precision, bool countOnly) {
    return programBundle(g.seed, precision, g.blockSize, countOnly,
                         [&](ProgramBuilder& p, MilFunction& f) { encoderProgram(p, f, g); });
}

// Wraps the joint with fp32 inputs for one encoder frame and one prediction output, casting both
// to fp16 first because jointNetwork expects them so.
ProgramBundle jointBundle(const NemotronProgramFigures& g, bool countOnly) {
    return programBundle(jointSeed(g.seed), NemotronWeightPrecision::fp16, g.blockSize, countOnly,
                         [&](ProgramBuilder& p, MilFunction& f) {
                             f.parameters = {{"encoder", tensorType("fp32", {1, g.width(), 1})},
                                             {"decoder", tensorType("fp32", {1, g.config.decoderHidden, 1})}};
                             jointNetwork(p, g, p.cast("encoder", {1, g.width(), 1}, "fp16"),
                                          p.cast("decoder", {1, g.config.decoderHidden, 1}, "fp16"));
                             f.outputs = {"logits"};
                         });
}

// Puts the prediction network and the joint into a single function. Each part has its own
// generator and builder: with one shared generator the joint's draws would follow on from the
// prediction network's and differ from those of the separate bundle.
ProgramBundle fusedBundle(const NemotronProgramFigures& g, const std::optional<std::string>& leftOut) {
    ProgramBundle out;
    MilFunction& f = out.writer.function("main", "ios18");
    // The same weights as the separate bundles, drawn again from the same seeds.
    std::mt19937 rd(predictionSeed(g.seed)), rj(jointSeed(g.seed));
    ProgramBuilder pd(f, rd, NemotronWeightPrecision::fp16, g.blockSize, false);
    const std::string decoded = predictionNetwork(pd, f, g);
    // Appended and not assigned, so that the parameters of the prediction network stay in the
    // list.
    f.parameters.emplace_back("encoder", tensorType("fp32", {1, g.width(), 1}));
    // Both builders add values to the same function; the prefix keeps the names of the second
    // apart from those of the first.
    ProgramBuilder pj(f, rj, NemotronWeightPrecision::fp16, g.blockSize, false, "joint_");
    const std::string encoder = pj.cast("encoder", {1, g.width(), 1}, "fp16");
    // The prediction output goes straight into the joint in fp16 and is not among the outputs.
    jointNetwork(pj, g, encoder, decoded);
    f.outputs = {"logits", "h_out", "c_out"};
    // Takes the name off the output list only; the operations that compute it stay. A name that is
    // not listed changes nothing.
    if (leftOut) std::erase(f.outputs, *leftOut);
    takeWeights(out, pd);
    takeWeights(out, pj);
    return out;
}

// Every figure a peer needs to compute what the programs compute.
nlohmann::json figuresManifest(const NemotronProgramFigures& g, const NemotronProgramOptions& options) {
    const auto& c = g.config;
    // Starts from the figures shared by the speech networks; update then adds this model's own and
    // replaces a shared one where the key is the same.
    nlohmann::json figures = speechNetworkFigures();
    figures.update({{"sample_rate", c.sampleRate},
                    {"mel_bins", c.melFeatures},
                    {"chunk_mel_frames", c.chunkMelFrames},
                    {"pre_encode_cache", c.preEncodeCache},
                    {"total_mel_frames", c.totalMelFrames},
                    {"subsampling_kernel", g.subsamplingKernel},
                    {"encoder_frames", g.encoderFrames()},
                    {"width", g.width()},
                    {"layers", g.layers()},
                    {"heads", g.heads},
                    {"feed_forward", g.feedForward},
                    {"attention_cache", g.attentionCache()},
                    {"convolution_kernel", g.convolutionKernel()},
                    {"cache_channel_shape", c.cacheChannelShape},
                    {"cache_time_shape", c.cacheTimeShape},
                    {"encoder_precision", options.encoderPrecision == NemotronWeightPrecision::int8 ? "int8" : "fp16"},
                    {"block", g.blockSize},
                    {"vocab_size", c.vocabSize},
                    {"blank_idx", c.blankIdx},
                    {"decoder_hidden", c.decoderHidden},
                    {"decoder_layers", c.decoderLayers},
                    {"joint_width", g.jointWidth},
                    {"blank_bias", g.blankBias},
                    {"seed", g.seed},
                    {"decoder_seed", predictionSeed(g.seed)},
                    {"joint_seed", jointSeed(g.seed)}});
    return figures;
}

nlohmann::json vocabulary(const NemotronProgramFigures& g) {
    nlohmann::json vocab = nlohmann::json::object();
    // Keys are ids as strings: id 5 maps to "w5" behind U+2581, the mark SentencePiece uses for
    // the start of a word.
    for (int64_t id = 0; id < g.config.vocabSize; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    return vocab;
}

}  // namespace

// Takes the chunk geometry from the tier and replaces only the network dimensions, so both sizes
// stream the same number of mel frames at a given tier.
NemotronProgramFigures nemotronProgramFigures(NemotronProgramSize size, vocalith::NemotronChunkSize tier) {
    NemotronProgramFigures g;
    g.config = vocalith::NemotronStreamingConfig::forChunkSize(tier);
    if (size == NemotronProgramSize::full) {
        // 24 layers of width 1024, 70 carried attention frames and a kernel of 9: the default cache
        // shapes; an LSTM of 2 × 640 and a joint of 640.
        g.config.encoderDim = 1024;
        g.config.cacheChannelShape = {1, 24, 70, 1024};
        g.config.cacheTimeShape = {1, 24, 1024, 8};
        g.heads = 8;
        g.feedForward = 4 * 1024;
        g.jointWidth = 640;
        g.blankBias = 1.315;
        return g;
    }
    // Two layers of width 64 with 14 carried frames and a kernel of 4 + 1 = 5; four heads get 16
    // values each. blankBias keeps its default of 0.
    g.config.encoderDim = 64;
    g.config.decoderHidden = 64;
    g.config.cacheChannelShape = {1, 2, 14, 64};
    g.config.cacheTimeShape = {1, 2, 64, 4};
    g.heads = 4;
    g.feedForward = 4 * 64;
    g.jointWidth = 64;
    return g;
}

void writeNemotronProgramFolder(const std::filesystem::path& folder, const NemotronProgramFigures& g,
                                const NemotronProgramOptions& options) {
    // Each condition guards a later step. A chunk of 60 would be cut to 7 encoder frames by the
    // division, too small a pre-encode cache would make the window start negative, and the cache
    // shapes must match the width and layer count they are sliced by. The size checks come before
    // the indexing because operator[] does not check its range.
    if (g.config.chunkMelFrames % kSubsampling != 0 || g.width() % g.heads != 0 ||
        g.config.preEncodeCache < g.subsamplingKernel - kSubsampling ||
        g.config.totalMelFrames != g.config.chunkMelFrames + g.config.preEncodeCache ||
        g.config.cacheChannelShape.size() != 4 || g.config.cacheTimeShape.size() != 4 ||
        g.config.cacheChannelShape[3] != g.width() || g.config.cacheTimeShape[2] != g.width() ||
        g.config.cacheTimeShape[1] != g.layers())
        throw std::invalid_argument("inconsistent Nemotron program figures");
    ManifestedFolder out(folder, options.manifest);
    // The path stays the same when the encoder is written in fp16; the manifest's
    // encoder_precision tells which it is. The bundle is a temporary, released at the end of the
    // statement, so its weights are gone before the decoder is made.
    out.write("encoder", std::filesystem::path("encoder") / "encoder_int8.mlmodelc",
              encoderBundle(g, options.encoderPrecision, false));
    out.write("decoder", "decoder.mlmodelc", decoderBundle(g, false));
    out.write("joint", "joint.mlmodelc", jointBundle(g, false));
    if (options.fused) out.write("decoder_joint", "decoder_joint.mlmodelc", fusedBundle(g, options.fusedOutputLeftOut));
    // Takes the samples of the new chunk only, chunk frames times the hop; the pre-encode cache is
    // made of mel frames, not of audio.
    out.write("preprocessor", "preprocessor.mlmodelc",
              frontEndBundle(g.config.chunkMelFrames * kFrontEndHop, g.config.melFeatures));

    const auto& c = g.config;
    const nlohmann::json metadata = {{"sample_rate", c.sampleRate},
                                     {"mel_features", c.melFeatures},
                                     {"chunk_mel_frames", c.chunkMelFrames},
                                     {"chunk_ms", c.chunkMs},
                                     {"pre_encode_cache", c.preEncodeCache},
                                     {"total_mel_frames", c.totalMelFrames},
                                     {"vocab_size", c.vocabSize},
                                     {"blank_idx", c.blankIdx},
                                     {"encoder_dim", c.encoderDim},
                                     {"decoder_hidden", c.decoderHidden},
                                     {"decoder_layers", c.decoderLayers},
                                     {"cache_channel_shape", c.cacheChannelShape},
                                     {"cache_time_shape", c.cacheTimeShape}};
    writeWholeFile(folder / "metadata.json", metadata.dump(2));
    writeWholeFile(folder / "tokenizer.json", vocabulary(g).dump());
    // Comes last, when every bundle has been passed to the folder writer and can be listed.
    out.finish(figuresManifest(g, options));
}

// Runs the three bundle functions with countOnly set, keeps the parameter totals and drops the
// rest.
int64_t nemotronParameterCount(const NemotronProgramFigures& g) {
    return encoderBundle(g, NemotronWeightPrecision::int8, true).parameters + decoderBundle(g, true).parameters +
           jointBundle(g, true).parameters;
}

}  // namespace programkit
