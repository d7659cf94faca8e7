#include "tests/support/DiarizerToneKit.hpp"

#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace testsupport {
namespace {

int64_t frameAt(double seconds) { return std::llround(seconds / DiarizerToneKit::kFrameSeconds); }

}  // namespace

DiarizerToneKit::DiarizerToneKit(std::vector<int> bands, int reference, int nMels)
    : bands_(std::move(bands)), reference_(reference) {
    const auto bank =
        vocalith::AudioMelSpectrogram::createMelFilterbank(512, nMels, kSampleRate, 0, kSampleRate / 2.0f);
    const int spacing = nMels >= 128 ? 6 : 4;
    for (int band : bands_) {
        const auto& weights = bank.at(static_cast<std::size_t>(band));
        const auto peak = std::max_element(weights.begin(), weights.end()) - weights.begin();
        frequencies_.push_back(static_cast<double>(peak) * kSampleRate / 512.0);
    }
    for (std::size_t i = 0; i < bands_.size(); ++i)
        for (std::size_t j = i + 1; j < bands_.size(); ++j)
            if (std::abs(bands_[i] - bands_[j]) < spacing) throw std::invalid_argument("tone bands are too close");
}

double DiarizerToneKit::frequency(int speaker) const { return frequencies_.at(static_cast<std::size_t>(speaker)); }

std::vector<float> DiarizerToneKit::samples(const std::vector<ToneTurn>& script, double seconds) const {
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * kSampleRate)), 0.0f);
    for (const ToneTurn& turn : script) {
        const double step = 2 * std::numbers::pi * frequency(turn.speaker) / kSampleRate;
        const auto first = static_cast<std::size_t>(std::llround(turn.start * kSampleRate));
        const auto last = std::min(out.size(), static_cast<std::size_t>(std::llround(turn.end * kSampleRate)));
        for (std::size_t i = first; i < last; ++i)
            out[i] += 0.5f * static_cast<float>(std::sin(step * static_cast<double>(i)));
    }
    return out;
}

std::vector<ExpectedSegment> DiarizerToneKit::expectedSegments(const std::vector<ToneTurn>& script) {
    std::vector<ToneTurn> sorted = script;
    std::sort(sorted.begin(), sorted.end(), [](const ToneTurn& a, const ToneTurn& b) {
        return a.speaker != b.speaker ? a.speaker < b.speaker : a.start < b.start;
    });
    std::vector<ExpectedSegment> segments;
    for (const ToneTurn& turn : sorted) {
        const ExpectedSegment next{turn.speaker, frameAt(turn.start), frameAt(turn.end)};
        if (!segments.empty() && segments.back().speaker == next.speaker && segments.back().endFrame >= next.startFrame)
            segments.back().endFrame = std::max(segments.back().endFrame, next.endFrame);
        else
            segments.push_back(next);
    }
    return segments;
}

nlohmann::json DiarizerToneKit::offlineSortformerDescription() const {
    return coreml::testing::mainFunctionDescription(
        {{{"name", "mel"}, {"shape", {1, 128, 3072}}}, {{"name", "mel_length"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "speaker_preds"}, {"shape", {1, 384, 4}}}}, "sortformer-offline-tones",
        {{"bands", bands_}, {"reference", reference_}, {"threshold", kThreshold}});
}

void DiarizerToneKit::writeOfflineSortformerBundle(const std::filesystem::path& bundle) const {
    coreml::testing::writeBundle(bundle, offlineSortformerDescription());
}

nlohmann::json DiarizerToneKit::streamingSortformerDescription(const StreamingSortformerModel& model) const {
    const std::string suffix = model.outNames ? "_out" : "";
    const int64_t chunkFrames = (model.chunkMelFrames + 7) / 8;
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
        "sortformer-tones", {{"bands", bands_}, {"reference", reference_}, {"threshold", kThreshold}});
    description["metadata"] = {{"creatorDefined", model.creatorDefined}};
    return description;
}

void DiarizerToneKit::writeStreamingSortformerBundle(const std::filesystem::path& bundle,
                                                     const StreamingSortformerModel& model) const {
    coreml::testing::writeBundle(bundle, streamingSortformerDescription(model));
}

nlohmann::json DiarizerToneKit::nemotron3Description(const Nemotron3Model& model) const {
    const int64_t encFrames = model.chunkLen + model.chunkLeftContext + model.chunkRightContext;
    const int64_t packed = model.fifoLen + model.spkcacheLen + encFrames;
    const std::string type = model.float16Outputs ? "float16" : "float32";
    nlohmann::json inputs;
    nlohmann::json outputs = {{{"name", "speaker_preds"}, {"dataType", type}, {"shape", {1, packed, 8}}},
                              {{"name", "speaker_preds_10ms"}, {"dataType", type}, {"shape", {1, packed * 8, 8}}}};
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
        inputs, outputs, "nemotron3-tones", {{"bands", bands_}, {"reference", reference_}, {"threshold", kThreshold}});
}

void DiarizerToneKit::writeNemotron3Folder(const std::filesystem::path& folder, const std::string& bundlePath,
                                           const Nemotron3Model& model, float silence) const {
    coreml::testing::writeBundle(folder / bundlePath, nemotron3Description(model));
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    write("learnable_sil_emb.bin", nemotron3SilenceBytes(silence));
    write("pre_encode_proj_t.bin", nemotron3ProjectionBytes());
}

std::string DiarizerToneKit::nemotron3SilenceBytes(float value, int count) {
    std::vector<float> values(static_cast<std::size_t>(count), value);
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

std::string DiarizerToneKit::nemotron3ProjectionBytes() const {
    std::vector<float> table(1024 * 512, 0.0f);
    for (int row = 0; row < 1024; ++row) {
        const int band = row % 128;
        for (std::size_t k = 0; k < bands_.size(); ++k) {
            float& weight = table[static_cast<std::size_t>(row) * 512 + k];
            if (band == bands_[k]) weight += 0.125f;
            if (band == reference_) weight -= 0.125f;
        }
    }
    return std::string(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(float));
}

nlohmann::json DiarizerToneKit::transcribeLiteEncoderDescription(bool float16States) const {
    return coreml::testing::mainFunctionDescription(
        {{{"name", "mel"}, {"shape", {1, 128, 4800}}}, {{"name", "enc_len"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "states"}, {"dataType", float16States ? "float16" : "float32"}, {"shape", {1, 1280, 600}}}},
        "ntl-encoder-tones", {{"bands", bands_}});
}

nlohmann::json DiarizerToneKit::transcribeLiteCtcDescription() const {
    std::vector<int> pieces;
    for (std::size_t k = 0; k < bands_.size(); ++k) pieces.push_back(kTranscribeLitePieceBase + static_cast<int>(k));
    return coreml::testing::mainFunctionDescription(
        {{{"name", "states"}, {"shape", {1, 1280, 600}}}, {{"name", "enc_len"}, {"dataType", "int32"}, {"shape", {1}}}},
        {{{"name", "token_ids"}, {"dataType", "int32"}, {"shape", {1, 1200}}}}, "ntl-ctc-tones",
        {{"bands", bands_}, {"threshold", 1.0}, {"pieces", pieces}, {"blank", 23862}});
}

void DiarizerToneKit::writeTranscribeLiteFolder(const std::filesystem::path& folder,
                                                const TranscribeLiteModel& model) const {
    const std::string extension = model.packages ? ".mlpackage" : ".mlmodelc";
    coreml::testing::writeBundle(folder / ("coreml/lite_encoder_w48" + extension),
                                 transcribeLiteEncoderDescription(model.float16States));
    coreml::testing::writeBundle(folder / ("coreml/lite_ctc_head_w48" + extension), transcribeLiteCtcDescription());
    nlohmann::json vocabulary = nlohmann::json::array();
    for (int i = 0; i < 23862; ++i) vocabulary.push_back("<unused" + std::to_string(i) + ">");
    for (std::size_t k = 0; k < bands_.size() && k < 4; ++k)
        vocabulary[static_cast<std::size_t>(kTranscribeLitePieceBase) + k] =
            std::string("\u2581") + kTranscribeLiteWords[k];
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories((folder / name).parent_path());
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    const auto floats = [](const std::vector<float>& values) {
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    };
    write("assets/vocab.json", vocabulary.dump());
    write("assets/mel_window.bin", floats(vocalith::AudioMelSpectrogram::createHannWindow(400, false)));
    std::vector<float> bank;
    for (const auto& row : vocalith::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0.0f, 8000.0f))
        bank.insert(bank.end(), row.begin(), row.end());
    write("assets/mel_filterbank.bin", floats(bank));
}

nlohmann::json DiarizerToneKit::lseendConfig() {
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
    const auto value = [&](const char* key) { return config.at(key).get<int64_t>(); };
    const int64_t chunk = value("chunk_size");
    const int64_t sub = value("subsampling");
    const int64_t context = value("context_size");
    const int64_t mels = value("n_mels");
    const int64_t units = value("n_units");
    const int64_t heads = value("n_heads");
    const int64_t head = units / heads;
    const int64_t melFrames = (chunk - 1) * sub + 2 * context + 1;
    const std::vector<std::pair<std::string, std::vector<int64_t>>> states = {
        {"enc_kv", {value("enc_n_layers"), 1, heads, head, head}},
        {"enc_scale", {value("enc_n_layers"), 1}},
        {"enc_conv_cache", {value("enc_n_layers"), 1, value("conv_kernel_size"), units}},
        {"cnn_window", {1, units, 2 * value("conv_delay")}},
        {"dec_kv", {value("dec_n_layers"), value("max_nspks"), heads, head, head}},
        {"dec_scale", {value("dec_n_layers"), 1}},
    };
    nlohmann::json inputs = nlohmann::json::array(
        {{{"name", "features"}, {"shape", {1, melFrames, mels}}}, {{"name", "valid_mask"}, {"shape", {chunk}}}});
    nlohmann::json outputs = nlohmann::json::array({{{"name", "probs"}, {"shape", {1, chunk, value("max_speakers")}}}});
    for (const auto& [name, shape] : states) {
        inputs.push_back({{"name", name}, {"shape", shape}});
        outputs.push_back({{"name", name + "_new"}, {"shape", shape}});
    }
    nlohmann::json description = coreml::testing::mainFunctionDescription(inputs, outputs, "lseend-tones",
                                                                          {{"bands", bands_},
                                                                           {"reference", reference_},
                                                                           {"threshold", threshold},
                                                                           {"contextSize", context},
                                                                           {"subsampling", sub}});
    description["metadata"] = {{"creatorDefined", {{"config", config.dump()}}}};
    return description;
}

}  // namespace testsupport
