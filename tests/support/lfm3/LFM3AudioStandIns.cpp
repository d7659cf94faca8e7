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

// Short form for the declarations here, nearly all of which are float16; the int32 ones call
// arrayDeclaration directly.
json halfFeature(const std::string& name, std::vector<int64_t> shape) {
    return coreml::testing::arrayDeclaration(name, std::move(shape), "float16");
}

// The row count fixes every length that varies between encoders. For 12 rows: 8 + 96 = 104 mel
// columns, 52 entries in "m1", 26 in "m2" and a 12 × 43 mask. The caches keep the same shapes
// whatever the row count, which lets encoders of different sizes pass them to one another.
json encoderBundle(int64_t rows, const std::map<std::string, json>& changes) {
    const int64_t columns = 8 + 8 * rows;
    std::vector<std::pair<std::string, json>> inputs{
        {"mel", halfFeature("mel", {1, 128, columns})},
        {"m1", halfFeature("m1", {1, 4 * rows + 4})},
        {"m2", halfFeature("m2", {1, 2 * rows + 2})},
        {"mask", halfFeature("mask", {1, 1, rows, rows + 31})},
        {"conv", halfFeature("conv", programkit::lfm3::encoderConvShape)},
        {"k", halfFeature("k", programkit::lfm3::encoderCacheShape)},
        {"v", halfFeature("v", programkit::lfm3::encoderCacheShape)},
    };
    std::vector<std::pair<std::string, json>> outputs{
        {"conv_out", halfFeature("conv_out", programkit::lfm3::encoderConvShape)},
        {"k_out", halfFeature("k_out", programkit::lfm3::encoderCacheShape)},
        {"v_out", halfFeature("v_out", programkit::lfm3::encoderCacheShape)},
        {"emb", halfFeature("emb", {1, rows, 2048})},
    };
    // Applies `changes` while keeping the declared order: a name that is absent keeps its
    // declaration, a null drops the feature, and another value takes its place. One map serves
    // inputs and outputs because no name occurs in both lists. A name that matches no feature is
    // ignored without an error, so a misspelt change leaves the bundle intact.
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
        // The path depends on the row count alone, so a count given twice writes the same bundle
        // again and yields one map entry.
        const auto path = folder / ("AudioEncoder-n" + std::to_string(rows) + ".mlmodelc");
        coreml::testing::writeBundle(path, encoderBundle(rows));
        out[rows] = path;
    }
    return out;
}

// The functions differ only in q, the rows they take per call, and they share one parameter object
// and one state. Because "count" is declared beside the function list and not inside a function, a
// prefill through "p64" and a later "decode" can work on the same progress.
json stageBundle(const std::vector<std::pair<std::string, int64_t>>& functions, int64_t span, int64_t headDim,
                 int64_t stage, std::optional<int64_t> stuck) {
    json params = {{"stage", stage}};
    // The key is left out when no value is given, so that the executor's own default applies.
    if (stuck) params["stuck"] = *stuck;
    json list = json::array();
    for (const auto& [name, q] : functions)
        list.push_back(
            functionDescription(name,
                                {halfFeature("x", {1, q, 2048}), halfFeature("cos_g", {1, q, headDim}),
                                 halfFeature("sin_g", {1, q, headDim}), arrayDeclaration("write_pos", {1}, "int32"),
                                 halfFeature("onehot", {1, span})},
                                {halfFeature("h", {1, q, 2048})}, "lfm3-stage", params));
    // The state has 516 elements: four leading ones and room for 512 tokens.
    return {{"states", {arrayDeclaration("count", {1, 4 + 512}, "float16")}}, {"functions", list}};
}

json headBundle(int64_t chunks, int64_t perChunk, int64_t chunkSize,
                const std::vector<std::pair<int64_t, double>>& extras,
                const std::optional<std::vector<int64_t>>& script, int64_t vocab) {
    // With chunks, a candidate's id is its index within the chunk, so the chunk axis is needed to
    // recover the full id: index 7 in chunk 2 of size 4096 is 2 × 4096 + 7 = 8199. Without chunks
    // the ids are absolute and that axis disappears.
    const std::vector<int64_t> shape =
        chunks > 0 ? std::vector<int64_t>{1, chunks, perChunk} : std::vector<int64_t>{1, perChunk};
    json extraList = json::array();
    // The braces make a two-element array [id, score], since the first element is a number and not
    // a string key. Without extras the list stays an empty array and does not become null.
    for (const auto& [id, score] : extras) extraList.push_back({id, score});
    json params = {{"chunkSize", chunkSize}, {"extras", extraList}};
    if (script) params["script"] = *script;
    return mainFunctionDescription({halfFeature("h", {1, 1, 2048}), halfFeature("rp", {1, 1, vocab})},
                                   {halfFeature("topk_v", shape), arrayDeclaration("topk_i", shape, "int32")},
                                   "lfm3-head", params);
}

void writeModelFolder(const std::filesystem::path& folder, const ModelFolderOptions& options) {
    programkit::lfm3::writeModelAssets(folder);
    // One suffix serves the stages, the head and the encoder, so a folder holds either packages or
    // compiled bundles, not a mixture.
    const std::string suffix = options.packagesOnly ? ".mlpackage" : ".mlmodelc";
    const auto coremlFolder = folder / "coreml";
    const char* stages[] = {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
    // The loop index is also the stage number handed to the bundle, so the order of the names
    // above is the order of the chain.
    for (int64_t j = 0; j < 2; ++j)
        coreml::testing::writeBundle(
            coremlFolder / (std::string(stages[j]) + suffix),
            stageBundle({{"decode", 1}, {"p13", 13}, {"p64", 64}, {"p256", 256}}, 4160, 64, j, options.stuck));
    // 31 chunks of 4096 ids span 126976 ids, with 4 candidates from each chunk: both outputs are
    // [1, 31, 4].
    coreml::testing::writeBundle(coremlFolder / ("LFM3-Head-int8b32" + suffix),
                                 headBundle(31, 4, 4096, options.headExtras, options.headScript));
    json encoder = {{"functions", json::array()}};
    for (int64_t rows : {12, 96, 375}) {
        // encoderBundle describes a bundle with a single function. That function is lifted out and
        // renamed to n12, n96 or n375, so the three sizes sit in one package and are told apart by
        // name.
        json function = encoderBundle(rows)["functions"][0];
        function["name"] = std::string("n").append(std::to_string(rows));
        encoder["functions"].push_back(function);
    }
    coreml::testing::writeBundle(coremlFolder / ("AudioEncoder-fp16" + suffix), encoder);
}

// Both functions are declared even when `changes` alters their features. Without logits the pass
// answers zeros; with them, the "constant" executor returns the given values on each call,
// whatever the slots hold.
nlohmann::json depthBundle(const std::vector<float>& logits, const std::map<std::string, nlohmann::json>& changes) {
    const auto feature = [&](const std::string& name, std::vector<int64_t> shape) {
        const auto change = changes.find(name);
        return change == changes.end() ? halfFeature(name, std::move(shape)) : change->second;
    };
    // A feature changed to null is dropped here, after the lookup, so a changed bundle may declare
    // a function with no inputs or no outputs.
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

// Both functions carry the same script, since the two calls together decide a frame: depth_in
// turns the hidden row into the first slots and depth_pass answers with logits.
json scriptedDepthBundle(const std::vector<std::vector<int32_t>>& script) {
    const json params = {{"script", script}};
    return {{"functions",
             {functionDescription("depth_in", {halfFeature("h", {1, 2048})}, {halfFeature("din", {1, 12, 1024})},
                                  "lfm3-depth", params),
              functionDescription("depth_pass", {halfFeature("slots", {1, 12, 1024})},
                                  {halfFeature("logits", {1, 12, 2017})}, "lfm3-depth", params)}}};
}

// The number after the first letter of a function's name is its frame count q, and the shapes
// follow from it. "f25" gives "lat48" 25 × 48 = 1200 values, "hidden" 150 rows and a 150 × 179
// mask. A name without digits there makes std::stoll throw.
json codecBundle(const std::vector<std::string>& functions, const std::map<std::string, json>& changes,
                 const std::string& kind, const json& params) {
    json codec = {{"functions", json::array()}};
    for (const std::string& name : functions) {
        const int64_t q = std::stoll(name.substr(1));
        // A changed declaration is used as it stands in every function, without being scaled by
        // that function's q.
        const auto feature = [&](const std::string& tensor, std::vector<int64_t> shape) {
            const auto change = changes.find(tensor);
            return change == changes.end() ? halfFeature(tensor, std::move(shape)) : change->second;
        };
        codec["functions"].push_back(functionDescription(
            name,
            {feature("lat48", {1, q * 48}), feature("mask", {1, 6 * q, 6 * q + 29}),
             feature("conv", programkit::lfm3::codecCacheShape), feature("k", programkit::lfm3::codecCacheShape),
             feature("v", programkit::lfm3::codecCacheShape)},
            {feature("hidden", {1, 6 * q, 512}), feature("conv_out", programkit::lfm3::codecCacheShape),
             feature("k_out", programkit::lfm3::codecCacheShape), feature("v_out", programkit::lfm3::codecCacheShape)},
            kind, params));
    }
    return codec;
}

void writeSpeechFiles(const std::filesystem::path& folder, const SpeechFolderOptions& options) {
    const auto coremlFolder = folder / "coreml";
    const json codec = codecBundle(options.codecFunctions, {}, options.codecKind, options.codecParams);
    coreml::testing::writeBundle(coremlFolder / "CodecDecoder-fp16.mlmodelc", codec);
    // A script takes precedence over depthLogits. The same script also goes to writeSpeechAssets
    // below, so the tables match the frames the decoder decides.
    if (options.depth)
        coreml::testing::writeBundle(
            coremlFolder / "DepthDecoder-fp16.mlmodelc",
            options.script.empty() ? depthBundle(options.depthLogits) : scriptedDepthBundle(options.script));
    programkit::lfm3::writeSpeechAssets(folder, options.script, options.codecHead, options.depth);
}

// Bin b of 1,280 at 24 kHz is b × 18.75 Hz: bin 3b/4 of a 960-sample window's 25 Hz bins.
int codeToneBin(int code) { return programkit::lfm3::latentToneBin(code % 512) * 3 / 4; }

// A direct Fourier transform over 960 samples, whose bins lie 24000 / 960 = 25 Hz apart. Frames
// are 1920 samples long and 480 are skipped at each end: frame 2 is measured over samples 4320 to
// 5279. Audio that ends before the measured part gives −1.
int strongestFrameBin(const std::vector<float>& samples, size_t frame) {
    const size_t from = frame * 1920 + 480;
    if (from + 960 > samples.size()) return -1;
    // One full turn in 960 steps, computed on the first call and kept for later ones.
    static const std::vector<std::pair<double, double>> turns = [] {
        std::vector<std::pair<double, double>> out(960);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = {std::cos(2 * std::numbers::pi * double(i) / 960.0),
                      std::sin(2 * std::numbers::pi * double(i) / 960.0)};
        return out;
    }();
    int best = -1;
    double bestPower = -1;
    // Bin 480 is 12 kHz, half the sample rate; for real samples the bins above it only mirror
    // those below.
    for (int k = 0; k <= 480; ++k) {
        double re = 0, im = 0;
        for (size_t n = 0; n < 960; ++n) {
            // The phase k · n repeats every 960 steps, so the remainder finds it in the table
            // without calling cos and sin in the inner loop.
            const auto& [c, sn] = turns[(size_t(k) * n) % 960];
            re += samples[from + n] * c;
            im -= samples[from + n] * sn;
        }
        // The strict comparison keeps the lowest of equally strong bins. Since the search starts
        // below zero power, silence returns bin 0, not −1.
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = k;
        }
    }
    return best;
}

}  // namespace testsupport::lfm3
