#include "tests/support/DiarizerToneKit.hpp"

#include "tests/support/standin/WriteBundle.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport {
namespace {

// Rounds to the nearest frame: with 80 ms frames, 0.5 s is 6.25 frames and gives 6.
int64_t frameAt(double seconds) { return std::llround(seconds / DiarizerToneKit::kFrameSeconds); }

}  // namespace

std::vector<ExpectedSegment> DiarizerToneKit::expectedSegments(const std::vector<programkit::ToneTurn>& script) {
    std::vector<programkit::ToneTurn> sorted = script;
    // Ordering by speaker and then start puts turns that can merge next to each other, so the loop
    // below needs to look only at the last segment.
    std::sort(sorted.begin(), sorted.end(), [](const programkit::ToneTurn& a, const programkit::ToneTurn& b) {
        return a.speaker != b.speaker ? a.speaker < b.speaker : a.start < b.start;
    });
    std::vector<ExpectedSegment> segments;
    for (const programkit::ToneTurn& turn : sorted) {
        const ExpectedSegment next{turn.speaker, frameAt(turn.start), frameAt(turn.end)};
        // The comparison is made in frames, after rounding, so a short gap can vanish: turns of 0
        // to 0.8 s and 0.82 to 1.6 s become frames 0-10 and 10-20 and merge into 0-20. Taking the
        // larger end keeps a long turn whole when a later one lies inside it.
        if (!segments.empty() && segments.back().speaker == next.speaker && segments.back().endFrame >= next.startFrame)
            segments.back().endFrame = std::max(segments.back().endFrame, next.endFrame);
        else
            segments.push_back(next);
    }
    return segments;
}

nlohmann::json DiarizerToneKit::offlineSortformerDescription() const {
    // The 3072 mel frames give 384 rows of predictions, eight mel frames to a row, with one column
    // for each of 4 speakers.
    return coreml::testing::mainFunctionDescription(
        {{{"name", "mel"}, {"shape", {1, 128, 3072}}}, {{"name", "mel_length"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "speaker_preds"}, {"shape", {1, 384, 4}}}}, "sortformer-offline-tones",
        {{"bands", bands()}, {"reference", reference()}, {"threshold", kThreshold}});
}

void DiarizerToneKit::writeOfflineSortformerBundle(const std::filesystem::path& bundle) const {
    coreml::testing::writeBundle(bundle, offlineSortformerDescription());
}

nlohmann::json DiarizerToneKit::streamingSortformerDescription(const StreamingSortformerModel& model) const {
    const std::string suffix = model.outNames ? "_out" : "";
    // Eight mel frames make one model frame, rounded up so that a partial group still gets a row:
    // 100 mel frames give (100 + 7) / 8 = 13.
    const int64_t chunkFrames = (model.chunkMelFrames + 7) / 8;
    // Predictions cover the speaker cache, the FIFO and the new chunk together, while the
    // embeddings output below covers the chunk alone.
    const int64_t rows = model.spkcacheLen + model.fifoLen + chunkFrames;
    nlohmann::json description = coreml::testing::mainFunctionDescription(
        {{{"name", "chunk"}, {"shape", {1, model.chunkMelFrames, 128}}},
         {{"name", "chunk_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
         {{"name", "spkcache"}, {"shape", {1, model.spkcacheLen, model.preEncoderDims}}},
         {{"name", "spkcache_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
         {{"name", "fifo"}, {"shape", {1, model.fifoLen, model.preEncoderDims}}},
         {{"name", "fifo_lengths"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "speaker_preds" + suffix}, {"shape", {1, rows, model.numSpeakers}}},
         {{"name", "chunk_pre_encoder_lengths" + suffix}, {"dataType", "int32"}, {"shape", {1}}},
         {{"name", "chunk_pre_encoder_embs" + suffix},
          {"dataType", model.float16Embeddings ? "float16" : "float32"},
          {"shape", {1, chunkFrames, model.preEncoderDims}}}},
        "sortformer-tones", {{"bands", bands()}, {"reference", reference()}, {"threshold", kThreshold}});
    description["metadata"] = {{"creatorDefined", model.creatorDefined}};
    return description;
}

void DiarizerToneKit::writeStreamingSortformerBundle(const std::filesystem::path& bundle,
                                                     const StreamingSortformerModel& model) const {
    coreml::testing::writeBundle(bundle, streamingSortformerDescription(model));
}

nlohmann::json DiarizerToneKit::nemotron3Description(const Nemotron3Model& model) const {
    // The encoder sees the chunk with its context on both sides: a chunk of 6 with 1 left and 7
    // right makes 14 frames, which is 112 mel frames in the unsplit form.
    const int64_t encFrames = model.chunkLen + model.chunkLeftContext + model.chunkRightContext;
    const int64_t packed = model.fifoLen + model.spkcacheLen + encFrames;
    const std::string type = model.float16Outputs ? "float16" : "float32";
    nlohmann::json inputs;
    // The finer output has eight rows for each packed row, matching 10 ms steps within an 80 ms
    // frame.
    nlohmann::json outputs = {{{"name", "speaker_preds"}, {"dataType", type}, {"shape", {1, packed, 8}}},
                              {{"name", "speaker_preds_10ms"}, {"dataType", type}, {"shape", {1, packed * 8, 8}}}};
    // The split form takes a sequence already packed to its full length, with an attention bias
    // and an output mask. The other form takes the chunk, cache and FIFO separately with their
    // lengths, and so also returns the chunk's embeddings.
    if (model.split) {
        inputs = {{{"name", "packed"}, {"shape", {1, packed, 512}}},
                  {{"name", "attn_bias"}, {"shape", {1, 1, 1, packed}}},
                  {{"name", "output_mask"}, {"shape", {1, packed, 1}}}};
    } else {
        inputs = {{{"name", "chunk"}, {"shape", {1, encFrames * 8, 128}}},
                  {{"name", "chunk_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
                  {{"name", "spkcache"}, {"shape", {1, model.spkcacheLen, 512}}},
                  {{"name", "spkcache_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
                  {{"name", "fifo"}, {"shape", {1, model.fifoLen, 512}}},
                  {{"name", "fifo_lengths"}, {"dataType", "int32"}, {"shape", {1}}}};
        outputs.push_back({{"name", "chunk_pre_encode_embs"}, {"dataType", type}, {"shape", {1, encFrames, 512}}});
    }
    return coreml::testing::mainFunctionDescription(
        inputs, outputs, "nemotron3-tones",
        {{"bands", bands()}, {"reference", reference()}, {"threshold", kThreshold}});
}

void DiarizerToneKit::writeNemotron3Folder(const std::filesystem::path& folder, const std::string& bundlePath,
                                           const Nemotron3Model& model, float silence) const {
    // The bundle path is taken relative to the folder, but the two binary files sit directly in
    // the folder wherever the bundle goes.
    coreml::testing::writeBundle(folder / bundlePath, nemotron3Description(model));
    programkit::writeWholeFile(folder / "learnable_sil_emb.bin", nemotron3SilenceBytes(silence));
    programkit::writeWholeFile(folder / "pre_encode_proj_t.bin", nemotron3ProjectionBytes());
}

nlohmann::json DiarizerToneKit::transcribeLiteEncoderDescription(bool float16States) const {
    // The 4800 mel frames become 600 states, eight to one. This states shape must stay equal to
    // the input of the CTC description, which takes the states in.
    return coreml::testing::mainFunctionDescription(
        {{{"name", "mel"}, {"shape", {1, 128, 4800}}}, {{"name", "enc_len"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "states"}, {"dataType", float16States ? "float16" : "float32"}, {"shape", {1, 1280, 600}}}},
        "ntl-encoder-tones", {{"bands", bands()}});
}

nlohmann::json DiarizerToneKit::transcribeLiteCtcDescription() const {
    std::vector<int> pieces;
    // Band k is given the token id base + k, so the pieces follow the order of the bands and there
    // are as many of them as bands.
    for (std::size_t k = 0; k < bands().size(); ++k) pieces.push_back(kTranscribeLitePieceBase + static_cast<int>(k));
    // There are 1200 token ids for 600 states, two for each state.
    return coreml::testing::mainFunctionDescription(
        {{{"name", "states"}, {"shape", {1, 1280, 600}}}, {{"name", "enc_len"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "token_ids"}, {"dataType", "int32"}, {"shape", {1, 1200}}}}, "ntl-ctc-tones",
        {{"bands", bands()}, {"threshold", 1.0}, {"pieces", pieces}, {"blank", kTranscribeLiteBlank}});
}

void DiarizerToneKit::writeTranscribeLiteFolder(const std::filesystem::path& folder,
                                                const TranscribeLiteModel& model) const {
    // The extension applies to both bundles, so a folder never mixes the two formats.
    const std::string extension = model.packages ? ".mlpackage" : ".mlmodelc";
    coreml::testing::writeBundle(folder / ("coreml/lite_encoder_w48" + extension),
                                 transcribeLiteEncoderDescription(model.float16States));
    coreml::testing::writeBundle(folder / ("coreml/lite_ctc_head_w48" + extension), transcribeLiteCtcDescription());
    writeTranscribeLiteAssets(folder);
}

nlohmann::json DiarizerToneKit::lseendConfig() {
    // The values have to agree with one another: subsampling 2 times hop 160 at 16000 Hz is the
    // 0.02 s frame, and the 4 units divide evenly between the 2 heads.
    return {{"chunk_size", 4},   {"frame_duration_seconds", 0.02},
            {"max_speakers", 4}, {"sample_rate", 16000},
            {"max_nspks", 4},    {"hop_length", 160},
            {"win_length", 400}, {"n_mels", 16},
            {"context_size", 3}, {"subsampling", 2},
            {"conv_delay", 1},   {"n_units", 4},
            {"n_heads", 2},      {"enc_n_layers", 1},
            {"dec_n_layers", 1}, {"conv_kernel_size", 3}};
}

nlohmann::json DiarizerToneKit::lseendDescription(const nlohmann::json& config, double threshold) const {
    // A missing key makes at() throw, so an incomplete configuration fails here instead of giving
    // a wrong shape.
    const auto value = [&](const char* key) { return config.at(key).get<int64_t>(); };
    const int64_t chunk = value("chunk_size");
    const int64_t sub = value("subsampling");
    const int64_t context = value("context_size");
    const int64_t mels = value("n_mels");
    const int64_t units = value("n_units");
    const int64_t heads = value("n_heads");
    const int64_t head = units / heads;
    // The chunk's frames lie a subsampling step apart, and the first and last need context on
    // their outer sides. With the configuration above this is (4 - 1) * 2 + 2 * 3 + 1 = 13 mel
    // frames.
    const int64_t melFrames = (chunk - 1) * sub + 2 * context + 1;
    const std::vector<std::pair<std::string, std::vector<int64_t>>> states = {
        {"enc_kv", {value("enc_n_layers"), 1, heads, head, head}},
        {"enc_scale", {value("enc_n_layers"), 1}},
        {"enc_conv_cache", {value("enc_n_layers"), 1, value("conv_kernel_size"), units}},
        {"cnn_window", {1, units, 2 * value("conv_delay")}},
        {"dec_kv", {value("dec_n_layers"), value("max_nspks"), heads, head, head}},
        {"dec_scale", {value("dec_n_layers"), 1}},
    };
    // Both lists must be JSON arrays for the push_back calls below to append to them; json::array
    // ensures it even for the single output.
    nlohmann::json inputs = nlohmann::json::array(
        {{{"name", "features"}, {"shape", {1, melFrames, mels}}}, {{"name", "valid_mask"}, {"shape", {chunk}}}});
    nlohmann::json outputs = nlohmann::json::array({{{"name", "probs"}, {"shape", {1, chunk, value("max_speakers")}}}});
    // Each state goes in under its name and comes out as name + "_new" with the same shape, so an
    // output can be fed back as the next call's input.
    for (const auto& [name, shape] : states) {
        inputs.push_back({{"name", name}, {"shape", shape}});
        outputs.push_back({{"name", name + "_new"}, {"shape", shape}});
    }
    nlohmann::json description = coreml::testing::mainFunctionDescription(inputs, outputs, "lseend-tones",
                                                                          {{"bands", bands()},
                                                                           {"reference", reference()},
                                                                           {"threshold", threshold},
                                                                           {"contextSize", context},
                                                                           {"subsampling", sub}});
    // The whole configuration is stored as a JSON string, not as a nested object, so a reader has
    // to parse it again.
    description["metadata"] = {{"creatorDefined", {{"config", config.dump()}}}};
    return description;
}

}  // namespace testsupport
