#include "tools/programkit/lfm3/LFM3AudioFiles.hpp"

#include "platform/coreml/Half.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <stdexcept>

namespace programkit::lfm3 {

using nlohmann::json;

void writeEmbeddingTable(const std::filesystem::path& file, int64_t vocab, int64_t written) {
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::vector<uint16_t> row(2048, 0);
        const auto put = [&](int64_t t) {
            row[0] = platform::Half(1.0f).bits;
            row[1] = platform::Half(float(t / 1024)).bits;
            row[2] = platform::Half(float(t % 1024)).bits;
            out.seekp(std::streamoff(t) * 4096);
            out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size() * 2));
        };
        for (int64_t t = 0; t < std::min(written, vocab); ++t) put(t);
        for (int64_t t = std::max(written, specialRowsFrom); t < vocab; ++t) put(t);
        if (!out) throw std::runtime_error("cannot write " + file.string());
    }
    std::filesystem::resize_file(file, uintmax_t(vocab) * 2048 * 2);
}

json modelFolderPack(int64_t tableRows) {
    json functions = json::array({{{"name", "decode"}, {"q", 1}, {"role", "decode"}},
                                  {{"name", "p13"}, {"q", 13}, {"role", "prefill"}},
                                  {{"name", "p64"}, {"q", 64}, {"role", "prefill"}},
                                  {{"name", "p256"}, {"q", 256}, {"role", "prefill"}}});
    return {
        {"hidden_size", 2048},
        {"vocab_size", folderVocab},
        {"head_dim", 64},
        {"cache_len", 4160},
        {"fifo_len", 16},
        {"sliding_window", 16},
        {"rope", {{"full", {{"theta", 1000000.0}, {"pairs", 32}}}, {"sliding", {{"theta", 10000.0}, {"pairs", 32}}}}},
        {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", {tableRows, 2048}}}},
        {"stages",
         {{{"package", "LFM3-A-C4160-int8b32.mlpackage"}, {"functions", functions}},
          {{"package", "LFM3-B-C4160-int8b32.mlpackage"}, {"functions", functions}}}},
        {"prefill", {{"buckets", {64, 256}}, {"pad_first", true}}},
        {"topk", {{"k", 4}, {"chunks", 31}, {"chunk_size", 4096}}},
        {"head", {{"package", "LFM3-Head-int8b32.mlpackage"}}}};
}

void writeModelAssets(const std::filesystem::path& folder, int64_t tableRows) {
    const auto assets = folder / "assets";
    std::filesystem::create_directories(assets);
    std::ofstream(assets / "config.json") << modelFolderPack(tableRows).dump();
    // Byte-level pieces of the prompts' words are enough: the stand-ins read only the audio rows.
    std::ofstream(assets / "tokenizer.json") << json{
        {"version", "1.0"},
        {"model",
         {{"type", "BPE"},
          {"vocab", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}}},
          {"merges", json::array()}}},
        {"added_tokens",
         {{{"id", 100}, {"content", "<|im_start|>"}, {"special", true}},
          {{"id", 101}, {"content", "<|im_end|>"}, {"special", true}},
          {{"id", 125031}, {"content", "<|audio|>"}, {"special", true}},
          {{"id", 999}, {"content", "<ERR>"}, {"special", false}}}},
        {"pre_tokenizer", {{"type", "ByteLevel"}}}}.dump();
    writeEmbeddingTable(assets / "embed_tokens.f16.bin", tableRows, 1024);
}

namespace {

// Writes a sparse table of `bytes` and, for each (codebook c, code v) of `rows`, row c × 2017 + v
// marked as the lfm3 kit reads it: 1, then v as two digits, then (`withCodebook`) c, from value
// `column(c)` on.
void writeMarkedTable(const std::filesystem::path& file, std::uintmax_t bytes, int64_t rowValues,
                      const std::set<std::pair<int, int>>& rows, bool withCodebook,
                      const std::function<int64_t(int)>& column) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(file, bytes);
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [c, v] : rows) {
        std::vector<uint16_t> halves;
        for (float value : {1.0f, float(v / 1024), float(v % 1024), float(c)})
            halves.push_back(platform::Half(value).bits);
        if (!withCodebook) halves.pop_back();
        out.seekp(std::streamoff((int64_t(c) * 2017 + v) * rowValues + column(c)) * 2);
        out.write(reinterpret_cast<const char*>(halves.data()), std::streamsize(halves.size() * 2));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void writeSpeechAssets(const std::filesystem::path& folder, const std::vector<std::vector<int32_t>>& script,
                       const std::vector<float>& codecHead, bool depthTables) {
    const auto assets = folder / "assets";
    std::filesystem::create_directories(assets);
    // Only the rows a synthesis over the script can reach are written; 2016 in every codebook for
    // the end frame fed back.
    std::set<std::pair<int, int>> rows;
    if (!script.empty())
        for (int c = 0; c < 12; ++c) rows.emplace(c, 2016);
    for (const auto& frame : script)
        for (int c = 0; c < 12 && c < int(frame.size()); ++c)
            if (frame[size_t(c)] >= 0 && frame[size_t(c)] <= 2016) rows.emplace(c, frame[size_t(c)]);
    // A depth slot: (f, f, c) from depth_in, then this row's mark from value 4 on.
    if (depthTables)
        writeMarkedTable(assets / "depth_tables.f16.bin", 49'571'840, 1024, rows, true, [](int) { return 4; });
    // A frame's twelve rows sum without overlapping: codebook c from value 32 + 3c on.
    writeMarkedTable(assets / "codebook_embedding.f16.bin", 99'139'584, 2048, rows, false,
                     [](int c) { return 32 + 3 * c; });
    std::vector<float> head = codecHead;
    head.resize(658'946, 0.0f);
    std::ofstream(assets / "codec_head.f32.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size() * sizeof(float)));
}

std::vector<float> latentToneHead() {
    std::vector<float> values(658'946, 0.0f);
    for (int j = 0; j < 512; ++j) {
        values[size_t(latentToneBin(j)) * 512 + size_t(j)] = 30.0f;
        values[640u * 512 + size_t(j)] = -30.0f;
    }
    float* bias = values.data() + 1282 * 512;
    for (int k = 0; k < 641; ++k) bias[k] = k == 640 ? 0.0f : -30.0f;
    for (int j = 0; j < 1280; ++j) bias[1282 + j] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 1280));
    return values;
}

int latentToneBin(int latent) { return 4 * (1 + latent % 150); }

// Slaney's scale, as the front end spaces its 130 band edges.
double bandCentre(int band) {
    const auto mel = [](double hz) { return hz < 1000 ? 3 * hz / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4); };
    const auto hz = [](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
    return hz(mel(8000) * (band + 1) / 129.0);
}

std::vector<float> toneScript(const std::vector<int>& bands) {
    std::vector<float> samples;
    samples.reserve(bands.size() * 1280);
    for (int band : bands) {
        // On the transform bin nearest the band's centre, so that its energy stays in that band.
        const double hz = std::round(bandCentre(band) / 40.0) * 40.0;
        for (int i = 0; i < 1280; ++i) {
            const double t = double(samples.size()) / 16000.0;
            // The step's last frames reach 240 samples into the next step: each tone starts after
            // that much quiet, so a row only hears its own step.
            const bool sounding = band >= 0 && i >= 240;
            samples.push_back(sounding ? float(0.5 * std::sin(2 * std::numbers::pi * hz * t)) : 0.0f);
        }
    }
    return samples;
}

}  // namespace programkit::lfm3
