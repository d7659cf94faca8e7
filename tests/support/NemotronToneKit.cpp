/*
 * Renders scripts of words as audio, one sine tone per word, and writes model folders whose
 * encoders are described in terms of those same tones. NemotronToneKit ties each piece to a mel
 * band, a frequency and a text; samples and writeWav make the sound, text and startTimes the
 * transcript and times to expect. Separate writers cover the Nemotron, EOU and unified layouts.
 * They hand the encoder's executor the bands with a parallel list of token ids, then write a
 * decoder, joint and vocabulary to match. Depth, state shape and blank must agree across a
 * folder's bundles, since each is described on its own.
 */
#include "tests/support/NemotronToneKit.hpp"

#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/programkit/ToneProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace testsupport {
namespace {

using namespace coreml::testing;
using nlohmann::json;
using vocalith::NemotronChunkSize;
using vocalith::NemotronStreamingConfig;

constexpr int64_t kDepth = NemotronToneKit::kBlank + 1;  // encoder channels and logits: ids and the blank
// Sets both the declared encoder frame count and the executor's melPerFrame, so the two cannot
// drift apart.
constexpr int64_t kMelPerFrame = 8;

// Rounds to the nearest 80 ms frame rather than down: 0.10 s is 1.25 frames and gives 1, 0.13 s is
// 1.625 frames and gives 2.
int64_t frameAt(double seconds) { return std::llround(seconds / 0.08); }

// Creates the parent folders first, so the target folder need not exist yet. Binary mode keeps the
// bytes as given, which writeWav depends on when it passes audio through here as a string.
void writeToneText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

NemotronToneKit::NemotronToneKit() {
    static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                        "hotel", "india", "juliet",  "kilo",  "lima", "mike"};
    const auto bank = vocalith::AudioMelSpectrogram::createMelFilterbank(512, 128, kSampleRate, 0, kSampleRate / 2.0f);
    for (int k = 0; k < 13; ++k) {
        // Bands run from 16 for piece 0 to 112 for piece 12, eight apart and within the
        // filterbank's 128, so no two pieces share one.
        const int64_t band = 16 + 8 * k;
        const auto& weights = bank.at(static_cast<std::size_t>(band));
        // The tone sits on the FFT bin that the band's filter weighs most, so that its energy
        // shows up in that band. Bins are kSampleRate / 512 apart: at 16 kHz that is 31.25 Hz, and
        // a peak in bin 40 would give 1250 Hz.
        const auto peak = std::max_element(weights.begin(), weights.end()) - weights.begin();
        bands_.push_back(band);
        frequencies_.push_back(static_cast<double>(peak) * kSampleRate / 512.0);
        pieces_.push_back("\u2581" + std::string(words[k]));
    }
}

// Starts from silence and adds a half-amplitude sine over each piece's span, its phase starting at
// zero. Overlapping pieces sum, so two at once can reach full scale and three can exceed it. The
// step is derived from sampleRate, which keeps a piece at the same pitch at other rates.
std::vector<float> NemotronToneKit::samples(const std::vector<TonePiece>& script, double seconds,
                                            double sampleRate) const {
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * sampleRate)), 0.0f);
    for (const TonePiece& p : script) {
        const double step = 2 * std::numbers::pi * frequency(p.piece) / sampleRate;
        const auto first = static_cast<std::size_t>(std::llround(p.start * sampleRate));
        // A tone that runs past the end is cut at the buffer, and one that starts beyond the end
        // adds nothing. A start that rounds below zero turns into a huge index and loses the whole
        // tone, so scripts must start at zero or later.
        const auto last =
            std::min(out.size(), static_cast<std::size_t>(std::llround((p.start + p.duration) * sampleRate)));
        for (std::size_t i = first; i < last; ++i)
            out[i] += 0.5f * static_cast<float>(std::sin(step * static_cast<double>(i - first)));
    }
    return out;
}

// Joins the words in order of start time, whatever the script's order; the stable sort keeps
// script order for equal starts. substr(3) drops the word mark U+2581, which takes three bytes in
// UTF-8. An empty script gives an empty string.
std::string NemotronToneKit::text(const std::vector<TonePiece>& script) const {
    std::vector<TonePiece> sorted = script;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::string joined;
    for (const TonePiece& p : sorted) joined.append(joined.empty() ? "" : " ").append(pieceText(p.piece).substr(3));
    return joined;
}

// Start times as whole encoder frames: 0.10 s becomes 0.08 s. Rounding keeps the order, so the
// n-th time belongs to the n-th word of text. Pieces that start within the same frame each keep an
// entry, with equal values.
std::vector<double> NemotronToneKit::startTimes(const std::vector<TonePiece>& script) {
    std::vector<double> times;
    for (const TonePiece& p : script) times.push_back(0.08 * static_cast<double>(frameAt(p.start)));
    std::sort(times.begin(), times.end());
    return times;
}

// Relies on the default rate of samples, which has to equal the kSampleRate handed to the WAV
// encoder, or the pitch would shift on playback.
void NemotronToneKit::writeWav(const std::filesystem::path& file, const std::vector<TonePiece>& script,
                               double seconds) const {
    const auto bytes = vocalith::AudioWAV::data(samples(script, seconds), kSampleRate, false);
    writeToneText(file, std::string(bytes.begin(), bytes.end()));
}

// Keys are token ids written in decimal, values are the pieces with their word mark. Id 500 adds a
// word that is not among the thirteen spoken ones. The EOU writer erases entries from this map by
// id.
json NemotronToneKit::vocabulary() const {
    json vocab = json::object();
    for (int k = 0; k < pieceCount(); ++k) vocab[std::to_string(token(k))] = pieceText(k);
    vocab[std::to_string(kErrorToken)] = "<ERR>";
    vocab["500"] = "\u2581unused";
    return vocab;
}

// Gives the sizes that writeNemotronToneFolder declares for its bundles. With an empty metadata
// object they are the reader's defaults and the tier is ignored. Just the full case shrinks the
// cache shapes, because only then does the folder hold a metadata.json that states them.
NemotronStreamingConfig nemotronToneGeometry(std::optional<NemotronChunkSize> tier, NemotronMetadata metadata) {
    switch (metadata) {
        case NemotronMetadata::none: return NemotronStreamingConfig::forChunkSize(tier);
        case NemotronMetadata::emptyObject: return NemotronStreamingConfig::readerDefaults();
        case NemotronMetadata::full: break;
    }
    NemotronStreamingConfig config = NemotronStreamingConfig::forChunkSize(tier);
    config.cacheChannelShape = {1, 2, 4, 8};
    // With 128 mel features and a pre-encode cache of 9 frames the third size is 2 + 128 * 8 =
    // 1026.
    config.cacheTimeShape = {1, 1, 2 + config.melFeatures * (config.preEncodeCache - 1), 1};
    return config;
}

// Writes the encoder, decoder, joint, the optional fused bundle, the tokenizer and the metadata
// from one geometry. Change a size through nemotronToneGeometry rather than in one bundle, so that
// the declarations and metadata.json stay equal.
void writeNemotronToneFolder(const std::filesystem::path& folder, std::optional<NemotronChunkSize> tier,
                             const NemotronFolderOptions& options) {
    const NemotronToneKit kit;
    const NemotronStreamingConfig g = nemotronToneGeometry(tier, options.metadata);
    const std::vector<int64_t> lstm{g.decoderLayers, 1, g.decoderHidden};
    // Only mel frames after the pre-encode cache count as new: 65 in total with 9 cached leaves
    // 56, which makes 7 encoder frames. A remainder below 8 is dropped.
    const int64_t frames = (g.totalMelFrames - g.preEncodeCache) / kMelPerFrame;

    std::vector<int64_t> tokens;
    // Same order as kit.bands(): the executor gets two parallel lists, where entry k of each
    // belongs to piece k.
    for (int k = 0; k < kit.pieceCount(); ++k) tokens.push_back(NemotronToneKit::token(k));
    // Another encoder kind gets no parameters, only its name, while the declared inputs and
    // outputs stay the same.
    const json encoderExecutor = options.encoderKind == "tone-encoder"
                                     ? json{{"kind", "tone-encoder"},
                                            {"params",
                                             {{"bands", kit.bands()},
                                              {"tokens", tokens},
                                              {"blank", NemotronToneKit::kBlank},
                                              {"preEncodeCache", g.preEncodeCache},
                                              {"melPerFrame", kMelPerFrame},
                                              {"threshold", NemotronToneKit::kThreshold},
                                              {"checker", options.checker},
                                              {"errorToken", NemotronToneKit::kErrorToken}}}}
                                     : json{{"kind", options.encoderKind}};
    coreml::testing::writeBundle(
        folder / "encoder" / "encoder_int8.mlmodelc",
        {{"functions",
          {{{"name", "main"},
            {"inputs",
             {arrayDeclaration("mel", {1, g.melFeatures, g.totalMelFrames}),
              arrayDeclaration("mel_length", {1}, "int32"), arrayDeclaration("cache_channel", g.cacheChannelShape),
              arrayDeclaration("cache_time", g.cacheTimeShape), arrayDeclaration("cache_len", {1}, "int32")}},
            {"outputs",
             {arrayDeclaration("encoded", {1, kDepth, frames}),
              arrayDeclaration("cache_channel_out", g.cacheChannelShape),
              arrayDeclaration("cache_time_out", g.cacheTimeShape), arrayDeclaration("cache_len_out", {1}, "int32")}},
            {"executor", encoderExecutor}}}}});

    const json decoderInputs = {arrayDeclaration("token", {1, 1}, "int32"),
                                arrayDeclaration("token_length", {1}, "int32"), arrayDeclaration("h_in", lstm),
                                arrayDeclaration("c_in", lstm)};
    // Declares two decoder steps, though the joint below takes one, so a caller has to pick a
    // single step out of decoder_out before running the joint.
    coreml::testing::writeBundle(folder / "decoder.mlmodelc",
                                 {{"functions",
                                   {{{"name", "main"},
                                     {"inputs", decoderInputs},
                                     {"outputs",
                                      {arrayDeclaration("decoder_out", {1, kDepth, 2}), arrayDeclaration("h_out", lstm),
                                       arrayDeclaration("c_out", lstm)}},
                                     {"executor", {{"kind", "echo-decoder"}}}}}}});

    json joint = mainFunctionDescription(
        {arrayDeclaration("encoder", {1, kDepth, 1}), arrayDeclaration("decoder", {1, kDepth, 1})},
        {arrayDeclaration("logits", {1, 1, 1, kDepth})}, options.jointKind, {{"blank", NemotronToneKit::kBlank}});
    // The same prediction number is set on the fused bundle below, so the failure is described for
    // either route through the joint.
    if (options.failingJointPrediction) joint["failures"] = {{"prediction", *options.failingJointPrediction}};
    coreml::testing::writeBundle(folder / "joint.mlmodelc", joint);

    // Decoder and joint in one bundle: it takes the decoder's inputs plus one encoder frame and
    // returns logits with the new LSTM state, without decoder_out. The separate bundles are
    // written as well. Any jointKind other than "burst" selects the onset executor here.
    if (options.fused) {
        json fusedInputs = decoderInputs;
        fusedInputs.push_back(arrayDeclaration("encoder", {1, kDepth, 1}));
        json fused = mainFunctionDescription(
            fusedInputs,
            {arrayDeclaration("logits", {1, 1, 1, kDepth}), arrayDeclaration("h_out", lstm),
             arrayDeclaration("c_out", lstm)},
            options.jointKind == "burst" ? "burst-decoder-joint" : "onset-decoder-joint",
            {{"blank", NemotronToneKit::kBlank}, {"stateErrorToken", NemotronToneKit::kErrorToken}});
        if (options.failingJointPrediction) fused["failures"] = {{"prediction", *options.failingJointPrediction}};
        coreml::testing::writeBundle(folder / "decoder_joint.mlmodelc", fused);
    }

    writeToneText(folder / "tokenizer.json", kit.vocabulary().dump());
    // With NemotronMetadata::none neither branch runs, and the folder has no metadata.json at all.
    if (options.metadata == NemotronMetadata::emptyObject) writeToneText(folder / "metadata.json", "{}");
    if (options.metadata == NemotronMetadata::full) {
        const json metadata = {{"sample_rate", g.sampleRate},
                               {"mel_features", g.melFeatures},
                               {"chunk_mel_frames", g.chunkMelFrames},
                               {"chunk_ms", g.chunkMs},
                               {"pre_encode_cache", g.preEncodeCache},
                               {"total_mel_frames", g.totalMelFrames},
                               {"vocab_size", g.vocabSize},
                               {"blank_idx", g.blankIdx},
                               {"encoder_dim", kDepth},
                               {"decoder_hidden", g.decoderHidden},
                               {"decoder_layers", g.decoderLayers},
                               {"cache_channel_shape", g.cacheChannelShape},
                               {"cache_time_shape", g.cacheTimeShape}};
        writeToneText(folder / "metadata.json", metadata.dump(2));
    }
}

namespace {

// Describes a joint that outputs a token id instead of logits. The plain form takes a decoder step
// beside the encoder step; the fused form takes the previous token and LSTM state instead and
// returns the new state. lstm is used only when fused, and an empty failing adds no failure mark.
json decision(const std::vector<int64_t>& stepShape, bool fused, bool tokenProb, int64_t blank, bool burst,
              std::optional<int64_t> failing, const std::vector<int64_t>& lstm) {
    // Braces make an array of one declaration, which push_back can then extend; a JSON object
    // would refuse a further declaration.
    json inputs = {arrayDeclaration("encoder_step", stepShape)};
    json outputs = {arrayDeclaration("token_id", {1}, "int32")};
    if (fused) {
        inputs.push_back(arrayDeclaration("targets", {1, 1}, "int32"));
        inputs.push_back(arrayDeclaration("h_in", lstm));
        inputs.push_back(arrayDeclaration("c_in", lstm));
        outputs.push_back(arrayDeclaration("h_out", lstm));
        outputs.push_back(arrayDeclaration("c_out", lstm));
    } else {
        inputs.push_back(arrayDeclaration("decoder_step", stepShape));
    }
    if (tokenProb) outputs.push_back(arrayDeclaration("token_prob", {1}));
    json params = {{"blank", blank}, {"burst", burst}};
    // The parameter goes with the token_prob output, so both are present or both absent.
    if (tokenProb) params["prob"] = 0.9;
    json bundle = mainFunctionDescription(inputs, outputs, fused ? "tone-fused-decision" : "tone-decision", params);
    if (failing) bundle["failures"] = {{"prediction", *failing}};
    return bundle;
}

// The depth must equal the encoder's, because decision declares its encoder and decoder steps with
// one common shape. With more than one step the caller has to pick one for the joint.
json targetEchoDecoder(int64_t depth, int64_t steps, const std::vector<int64_t>& lstm) {
    return {{"functions",
             {{{"name", "main"},
               {"inputs",
                {arrayDeclaration("targets", {1, 1}, "int32"), arrayDeclaration("target_length", {1}, "int32"),
                 arrayDeclaration("h_in", lstm), arrayDeclaration("c_in", lstm)}},
               {"outputs",
                {arrayDeclaration("decoder", {1, depth, steps}), arrayDeclaration("h_out", lstm),
                 arrayDeclaration("c_out", lstm)}},
               {"executor", {{"kind", "target-echo-decoder"}}}}}}};
}

}  // namespace

// Writes the encoder, decoder, joint decision, the optional fused decision and vocab.json for one
// chunk size. All bundles take their depth from kEouBlank, so a token id set through tokenOf
// should stay below it.
void writeEouToneFolder(const std::filesystem::path& folder, vocalith::StreamingChunkSize size,
                        const EouFolderOptions& options) {
    const NemotronToneKit kit;
    const auto write = [&](const std::filesystem::path& bundle, const json& description) {
        if (options.programs)
            programkit::writeToneProgramBundle(bundle, description);
        else
            coreml::testing::writeBundle(bundle, description);
    };
    const auto g = vocalith::geometry(size);
    constexpr int64_t depth = kEouBlank + 1;
    const std::vector<int64_t> lstm{1, 1, 640};
    // Mel frames per encoder frame, at 160 samples a mel frame: a shift of 5120 samples is 32 mel
    // frames, and 4 valid outputs make groups of 8. The shift must cover at least one mel frame
    // per valid output, since group is a divisor on the next line.
    const int64_t group = g.shiftSamples / 160 / g.validOutputLen;
    // Counts the whole input, not just the valid part: 64 mel frames in groups of 8 declare 8
    // outputs, and validFrames tells the executor how many of them count.
    const int64_t frames = g.melFrames / group;
    std::vector<int64_t> tokens;
    // An override changes the id given to the encoder but not the vocabulary, so the new id has
    // text only if the kit's vocabulary already holds it.
    for (int k = 0; k < kit.pieceCount(); ++k)
        tokens.push_back(options.tokenOf.contains(k) ? options.tokenOf.at(k) : NemotronToneKit::token(k));

    // Every new_ output has the shape of the input it replaces, so a caller can feed it back with
    // the next chunk.
    json encoder = mainFunctionDescription(
        {arrayDeclaration("audio_signal", {1, 128, g.melFrames}), arrayDeclaration("audio_length", {1}, "int32"),
         arrayDeclaration("pre_cache", {1, 128, g.preCacheSize}),
         arrayDeclaration("cache_last_channel", {17, 1, 70, 512}), arrayDeclaration("cache_last_time", {17, 1, 512, 8}),
         arrayDeclaration("cache_last_channel_len", {1}, "int32")},
        {arrayDeclaration("encoded_output", {1, depth, frames}),
         arrayDeclaration("new_pre_cache", {1, 128, g.preCacheSize}),
         arrayDeclaration("new_cache_last_channel", {17, 1, 70, 512}),
         arrayDeclaration("new_cache_last_time", {17, 1, 512, 8}),
         arrayDeclaration("new_cache_last_channel_len", {1}, "int32")},
        "eou-tone-encoder",
        {{"bands", kit.bands()},
         {"tokens", tokens},
         {"threshold", kEouThreshold},
         {"blank", kEouBlank},
         {"eou", kEouToken},
         {"group", group},
         {"validFrames", g.validOutputLen},
         {"eouAfter", options.eouAfter}});
    if (options.failingEncoderPrediction) encoder["failures"] = {{"prediction", *options.failingEncoderPrediction}};
    write(folder / "streaming_encoder.mlmodelc", encoder);
    write(folder / "decoder.mlmodelc", targetEchoDecoder(depth, options.decoderSteps, lstm));
    write(folder / "joint_decision.mlmodelc",
          decision({1, depth, 1}, false, false, kEouBlank, options.burst, options.failingDecisionPrediction, lstm));
    // Carries the same blank, burst and failure settings as the separate decision, so a test can
    // compare the two routes.
    if (options.fused)
        write(folder / "decoder_joint_decision_fused.mlmodelc",
              decision({1, depth, 1}, true, false, kEouBlank, options.burst, options.failingDecisionPrediction, lstm));
    json vocab = kit.vocabulary();
    // Erasing an id that has no entry does nothing.
    for (int64_t id : options.missingFromVocabulary) vocab.erase(std::to_string(id));
    writeToneText(folder / "vocab.json", vocab.dump());
}

// Writes one encoder, offline or streaming, with the decoder, joint decision, vocabulary and
// metadata. File names come from config.family, so the folder follows the layout of the family
// passed in.
void writeUnifiedToneFolder(const std::filesystem::path& folder, const vocalith::UnifiedConfig& config,
                            const UnifiedFolderOptions& options) {
    const NemotronToneKit kit;
    const auto write = [&](const std::filesystem::path& bundle, const json& description) {
        if (options.programs)
            programkit::writeToneProgramBundle(bundle, description);
        else
            coreml::testing::writeBundle(bundle, description);
    };
    // Wide enough for the larger of the two ids: a blank of 1024 with a lower error id gives 1025
    // channels, while an error id above the blank widens the output to hold it.
    const int64_t depth = std::max<int64_t>(config.blankIdx, NemotronToneKit::kErrorToken) + 1;
    const std::vector<int64_t> lstm{config.decoderLayers, 1, config.decoderHidden};
    // Offline input is fixed at 15 seconds: at 16 kHz that is 240000 / 160 + 1 = 1501 mel frames,
    // and so 187 encoder frames after division by 8. Streaming uses the window of the
    // configuration.
    const int64_t totalFrames = (options.offline ? 15 * config.sampleRate : config.windowSamples()) / 160 + 1;
    constexpr int64_t group = 8;
    std::vector<int64_t> tokens;
    for (int k = 0; k < kit.pieceCount(); ++k) tokens.push_back(NemotronToneKit::token(k));

    json inputs = {arrayDeclaration("mel", {1, config.melFeatures, totalFrames}),
                   arrayDeclaration("mel_length", {1}, "int32")};
    // Declared only for a family with a prompt id; the executor's parameters are the same either
    // way.
    if (config.family.promptId()) inputs.push_back(arrayDeclaration("prompt_id", {1}, "int32"));
    json encoder = mainFunctionDescription(inputs,
                                           {arrayDeclaration("encoder", {1, depth, totalFrames / group}),
                                            arrayDeclaration("encoder_length", {1}, "int32")},
                                           "unified-tone-encoder",
                                           {{"bands", kit.bands()},
                                            {"tokens", tokens},
                                            {"threshold", kUnifiedThreshold},
                                            {"blank", config.blankIdx},
                                            {"group", group}});
    if (options.failingEncoderPrediction) encoder["failures"] = {{"prediction", *options.failingEncoderPrediction}};
    // Only one of the two encoders is written per call. A folder for both modes takes two calls
    // with the same config, and the second writes the shared files again.
    write(folder / (options.offline ? config.family.offlineEncoderFile(options.precision)
                                    : config.family.streamingEncoderFile(options.precision, config.contextSuffix())),
          encoder);
    // One step per call, which fits the {1, depth, 1} decoder step of the decision below without
    // picking.
    write(folder / config.family.decoderFile(), targetEchoDecoder(depth, 1, lstm));
    write(folder / config.family.jointDecisionFile(), decision({1, depth, 1}, false, options.tokenProb, config.blankIdx,
                                                               options.burst, options.failingDecisionPrediction, lstm));
    writeToneText(folder / "vocab.json", kit.vocabulary().dump());
    // The repository carries the model's figures beside the bundles; the hub asks for the file, the
    // engine reads none of it.
    const json metadata = {{"sample_rate", config.sampleRate},
                           {"mel_features", config.melFeatures},
                           {"blank_idx", config.blankIdx},
                           {"decoder_layers", config.decoderLayers},
                           {"decoder_hidden", config.decoderHidden}};
    writeToneText(folder / "metadata.json", metadata.dump(2));
}

}  // namespace testsupport
