#include "tests/support/lfm3/LFM3AudioStandIns.hpp"

#include "platform/coreml/Half.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>

namespace testsupport::lfm3 {

using namespace coreml::testing;
using nlohmann::json;

json halfFeature(const std::string& name, std::vector<int64_t> shape) {
    return coreml::testing::arrayDeclaration(name, std::move(shape), "float16");
}

json encoderBundle(int64_t rows, const std::map<std::string, json>& changes) {
    const int64_t columns = 8 + 8 * rows;
    std::vector<std::pair<std::string, json>> inputs{
        {"mel", halfFeature("mel", {1, 128, columns})},  {"m1", halfFeature("m1", {1, 4 * rows + 4})},
        {"m2", halfFeature("m2", {1, 2 * rows + 2})},    {"mask", halfFeature("mask", {1, 1, rows, rows + 31})},
        {"conv", halfFeature("conv", encoderConvShape)}, {"k", halfFeature("k", encoderCacheShape)},
        {"v", halfFeature("v", encoderCacheShape)},
    };
    std::vector<std::pair<std::string, json>> outputs{
        {"conv_out", halfFeature("conv_out", encoderConvShape)},
        {"k_out", halfFeature("k_out", encoderCacheShape)},
        {"v_out", halfFeature("v_out", encoderCacheShape)},
        {"emb", halfFeature("emb", {1, rows, 2048})},
    };
    const auto declared = [&](std::vector<std::pair<std::string, json>>& features) {
        json out = json::array();
        for (auto& [name, feature] : features) {
            const auto change = changes.find(name);
            if (change == changes.end())
                out.push_back(feature);
            else if (!change->second.is_null())
                out.push_back(change->second);
        }
        return out;
    };
    return mainFunctionDescription(declared(inputs), declared(outputs), "lfm3-encoder", json::object());
}

std::map<int64_t, std::filesystem::path> writeEncoders(const std::filesystem::path& folder,
                                                       const std::vector<int64_t>& rowCounts) {
    std::map<int64_t, std::filesystem::path> out;
    for (int64_t rows : rowCounts) {
        const auto path = folder / ("AudioEncoder-n" + std::to_string(rows) + ".mlmodelc");
        coreml::testing::writeBundle(path, encoderBundle(rows));
        out[rows] = path;
    }
    return out;
}

json stageBundle(const std::vector<std::pair<std::string, int64_t>>& functions, int64_t span, int64_t headDim,
                 int64_t stage, std::optional<int64_t> stuck) {
    json params = {{"stage", stage}};
    if (stuck) params["stuck"] = *stuck;
    json list = json::array();
    for (const auto& [name, q] : functions)
        list.push_back(
            functionDescription(name,
                                {halfFeature("x", {1, q, 2048}), halfFeature("cos_g", {1, q, headDim}),
                                 halfFeature("sin_g", {1, q, headDim}), arrayDeclaration("write_pos", {1}, "int32"),
                                 halfFeature("onehot", {1, span})},
                                {halfFeature("h", {1, q, 2048})}, "lfm3-stage", params));
    return {{"states", {arrayDeclaration("count", {1, 4 + 512}, "float16")}}, {"functions", list}};
}

json headBundle(int64_t chunks, int64_t perChunk, int64_t chunkSize,
                const std::vector<std::pair<int64_t, double>>& extras,
                const std::optional<std::vector<int64_t>>& script, int64_t vocab) {
    const std::vector<int64_t> shape =
        chunks > 0 ? std::vector<int64_t>{1, chunks, perChunk} : std::vector<int64_t>{1, perChunk};
    json extraList = json::array();
    for (const auto& [id, score] : extras) extraList.push_back({id, score});
    json params = {{"chunkSize", chunkSize}, {"extras", extraList}};
    if (script) params["script"] = *script;
    return mainFunctionDescription({halfFeature("h", {1, 1, 2048}), halfFeature("rp", {1, 1, vocab})},
                                   {halfFeature("topk_v", shape), arrayDeclaration("topk_i", shape, "int32")},
                                   "lfm3-head", params);
}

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

void writeModelFolder(const std::filesystem::path& folder, const ModelFolderOptions& options) {
    writeModelAssets(folder);
    const std::string suffix = options.packagesOnly ? ".mlpackage" : ".mlmodelc";
    const auto coremlFolder = folder / "coreml";
    const char* stages[] = {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
    for (int64_t j = 0; j < 2; ++j)
        coreml::testing::writeBundle(
            coremlFolder / (std::string(stages[j]) + suffix),
            stageBundle({{"decode", 1}, {"p13", 13}, {"p64", 64}, {"p256", 256}}, 4160, 64, j, options.stuck));
    coreml::testing::writeBundle(coremlFolder / ("LFM3-Head-int8b32" + suffix),
                                 headBundle(31, 4, 4096, options.headExtras, options.headScript));
    json encoder = {{"functions", json::array()}};
    for (int64_t rows : {12, 96, 375}) {
        json function = encoderBundle(rows)["functions"][0];
        function["name"] = "n" + std::to_string(rows);
        encoder["functions"].push_back(function);
    }
    coreml::testing::writeBundle(coremlFolder / ("AudioEncoder-fp16" + suffix), encoder);
}

nlohmann::json depthBundle(const std::vector<float>& logits, const std::map<std::string, nlohmann::json>& changes) {
    const auto feature = [&](const std::string& name, std::vector<int64_t> shape) {
        const auto change = changes.find(name);
        return change == changes.end() ? halfFeature(name, std::move(shape)) : change->second;
    };
    const auto list = [](std::initializer_list<json> items) {
        json out = json::array();
        for (const json& item : items)
            if (!item.is_null()) out.push_back(item);
        return out;
    };
    json pass = logits.empty() ? json{{"kind", "zeros"}, {"params", json::object()}}
                               : json{{"kind", "constant"}, {"params", {{"values", {{"logits", logits}}}}}};
    return {{"functions",
             {functionDescription("depth_in", list({feature("h", {1, 2048})}), list({feature("din", {1, 12, 1024})}),
                                  "zeros", json::object()),
              {{"name", "depth_pass"},
               {"inputs", list({feature("slots", {1, 12, 1024})})},
               {"outputs", list({feature("logits", {1, 12, 2017})})},
               {"executor", pass}}}}};
}

json scriptedDepthBundle(const std::vector<std::vector<int32_t>>& script) {
    const json params = {{"script", script}};
    return {{"functions",
             {functionDescription("depth_in", {halfFeature("h", {1, 2048})}, {halfFeature("din", {1, 12, 1024})},
                                  "lfm3-depth", params),
              functionDescription("depth_pass", {halfFeature("slots", {1, 12, 1024})},
                                  {halfFeature("logits", {1, 12, 2017})}, "lfm3-depth", params)}}};
}

json codecBundle(const std::vector<std::string>& functions, const std::map<std::string, json>& changes,
                 const std::string& kind, const json& params) {
    json codec = {{"functions", json::array()}};
    for (const std::string& name : functions) {
        const int64_t q = std::stoll(name.substr(1));
        const auto feature = [&](const std::string& tensor, std::vector<int64_t> shape) {
            const auto change = changes.find(tensor);
            return change == changes.end() ? halfFeature(tensor, std::move(shape)) : change->second;
        };
        codec["functions"].push_back(functionDescription(
            name,
            {feature("lat48", {1, q * 48}), feature("mask", {1, 6 * q, 6 * q + 29}), feature("conv", codecCacheShape),
             feature("k", codecCacheShape), feature("v", codecCacheShape)},
            {feature("hidden", {1, 6 * q, 512}), feature("conv_out", codecCacheShape),
             feature("k_out", codecCacheShape), feature("v_out", codecCacheShape)},
            kind, params));
    }
    return codec;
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

void writeSpeechFiles(const std::filesystem::path& folder, const SpeechFolderOptions& options) {
    const auto assets = folder / "assets";
    const auto coremlFolder = folder / "coreml";
    std::filesystem::create_directories(assets);
    const json codec = codecBundle(options.codecFunctions, {}, options.codecKind, options.codecParams);
    coreml::testing::writeBundle(coremlFolder / "CodecDecoder-fp16.mlmodelc", codec);
    // Only the rows a synthesis over the script can reach are written; 2016 in every codebook for
    // the end frame fed back.
    std::set<std::pair<int, int>> rows;
    if (!options.script.empty())
        for (int c = 0; c < 12; ++c) rows.emplace(c, 2016);
    for (const auto& frame : options.script)
        for (int c = 0; c < 12 && c < int(frame.size()); ++c)
            if (frame[size_t(c)] >= 0 && frame[size_t(c)] <= 2016) rows.emplace(c, frame[size_t(c)]);
    if (options.depth) {
        coreml::testing::writeBundle(
            coremlFolder / "DepthDecoder-fp16.mlmodelc",
            options.script.empty() ? depthBundle(options.depthLogits) : scriptedDepthBundle(options.script));
        // A depth slot: (f, f, c) from depth_in, then this row's mark from value 4 on.
        writeMarkedTable(assets / "depth_tables.f16.bin", 49'571'840, 1024, rows, true, [](int) { return 4; });
    }
    // A frame's twelve rows sum without overlapping: codebook c from value 32 + 3c on.
    writeMarkedTable(assets / "codebook_embedding.f16.bin", 99'139'584, 2048, rows, false,
                     [](int c) { return 32 + 3 * c; });
    std::vector<float> head = options.codecHead;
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

// Bin b of 1,280 at 24 kHz is b × 18.75 Hz: bin 3b/4 of a 960-sample window's 25 Hz bins.
int codeToneBin(int code) { return latentToneBin(code % 512) * 3 / 4; }

int strongestFrameBin(const std::vector<float>& samples, size_t frame) {
    const size_t from = frame * 1920 + 480;
    if (from + 960 > samples.size()) return -1;
    static const std::vector<std::pair<double, double>> turns = [] {
        std::vector<std::pair<double, double>> out(960);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = {std::cos(2 * std::numbers::pi * double(i) / 960.0),
                      std::sin(2 * std::numbers::pi * double(i) / 960.0)};
        return out;
    }();
    int best = -1;
    double bestPower = -1;
    for (int k = 0; k <= 480; ++k) {
        double re = 0, im = 0;
        for (size_t n = 0; n < 960; ++n) {
            const auto& [c, sn] = turns[(size_t(k) * n) % 960];
            re += samples[from + n] * c;
            im -= samples[from + n] * sn;
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = k;
        }
    }
    return best;
}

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

}  // namespace testsupport::lfm3
