/*
 * Builds the scripted model repository the tests load, and records what its models are fed. JSON
 * helpers describe each model's inputs, outputs and executor, and writeRepo turns them into
 * bundles on disk beside the config and the character table. When a script asks for recording,
 * each stage names the recorder as its executor, with the real one nested in its parameters; at
 * run time the recorder logs the inputs and passes the call on. The log is a single static object
 * guarded by its own mutex.
 */
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"

#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <memory>

namespace supertonic_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Without a range the feature has only its fixed shape. A range holds one [low, high] pair per
// dimension, with -1 as high for no upper limit.
json supertonicFeature(const std::string& name, std::vector<std::int64_t> shape, const std::string& type = "float32",
                       std::optional<json> range = std::nullopt) {
    json feature = {{"name", name}, {"dataType", type}, {"shape", shape}};
    if (range) feature["shapeRange"] = *range;
    return feature;
}

json supertonicStage(const json& inputs, const json& outputs, const std::string& kind, const json& params,
                     const RepoScript& script, const std::optional<std::string>& loadFailure = std::nullopt) {
    // The recorder takes the place of the real executor and carries its kind and parameters along,
    // which RecordingStage reads back as "inner" and "params".
    json executor = script.record
                        ? json{{"kind", "supertonic-test-recorder"}, {"params", {{"inner", kind}, {"params", params}}}}
                        : json{{"kind", kind}, {"params", params}};
    // The extra braces matter: nlohmann::json reads a list of pairs that start with strings as an
    // object, and the level around it makes "functions" an array with one entry.
    json bundle = {
        {"functions", {{{"name", "main"}, {"inputs", inputs}, {"outputs", outputs}, {"executor", executor}}}}};
    if (loadFailure) bundle["failures"] = {{"load", *loadFailure}};
    return bundle;
}

// A latent of the script's channels and any number of frames from one up.
json latentFeature(const std::string& name, const RepoScript& script) {
    const std::int64_t c = script.latentChannels;
    return supertonicFeature(name, {1, c, 1}, "float32", json{{1, 1}, {c, c}, {1, -1}});
}

// A dynamic estimator (no bucket) takes latents of any length; a bucket's takes its length only.
json estimatorBundle(const RepoScript& script, std::optional<std::int64_t> bucket = std::nullopt) {
    const auto latent = [&](const std::string& name, std::int64_t channels) {
        return bucket
                   ? supertonicFeature(name, {1, channels, *bucket})
                   : supertonicFeature(name, {1, channels, 1}, "float32", json{{1, 1}, {channels, channels}, {1, -1}});
    };
    const std::int64_t c = script.latentChannels;
    const json inputs = {latent("noisy_latent", c),
                         supertonicFeature("text_emb", {1, 256, 128}),
                         supertonicFeature("style_ttl", {1, 50, 256}),
                         latent("latent_mask", 1),
                         supertonicFeature("text_mask", {1, 1, 128}),
                         supertonicFeature("current_step", {1}),
                         supertonicFeature("total_step", {1})};
    // Flat output joins channels and frames into one row, c * bucket values long: 4 channels in
    // bucket 128 give [1, 512]. Without a bucket the row may have any length from c up.
    const json output = script.flatEstimator
                            ? (bucket ? supertonicFeature("denoised_latent", {1, c * *bucket})
                                      : supertonicFeature("denoised_latent", {1, c}, "float32", json{{1, 1}, {c, -1}}))
                            : latent("denoised_latent", c);
    // json::array is spelled out because braces around a single json value may be taken as a copy
    // of it, and not as a list of one.
    return supertonicStage(inputs, json::array({output}), "supertonic-vector-estimator",
                           {{"flat", script.flatEstimator}}, script);
}

// Logs the multi-array inputs of each run as floats with their shapes, then hands the same
// invocation to the wrapped executor and returns its answer unchanged.
class RecordingStage : public coreml::Executor {
public:
    RecordingStage(const json& params, const coreml::MLModelDescription& description)
        : kind_(params.at("inner").get<std::string>()),
          inner_(coreml::standin::makeExecutor(kind_, params.value("params", json::object()), description)) {}

    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        SeenRun run{kind_, {}, {}};
        for (const auto& [name, value] : invocation.inputs) {
            const auto& array = value.multiArrayValue();
            // Inputs that are not multi-arrays get no entry in the log, so looking them up there
            // with at() throws.
            if (!array) continue;
            auto& values = run.values[name];
            for (std::int64_t i = 0; i < array->count(); ++i) values.push_back(static_cast<float>(array->valueAt(i)));
            run.shapes[name] = array->shape();
        }
        {
            // The entry is added before the inner executor runs, so a run that then throws is
            // still logged. The lock is released first, so it is not held during inference.
            std::lock_guard lock(seen().mutex);
            seen().runs.push_back(std::move(run));
        }
        return inner_->run(invocation);
    }

private:
    // Must stay declared before inner_: members are initialised in declaration order, and inner_
    // is built from kind_.
    std::string kind_;
    std::unique_ptr<coreml::Executor> inner_;
};

}  // namespace

json voiceJson(std::vector<std::int64_t> ttlDims, std::vector<std::int64_t> dpDims) {
    const auto component = [](const std::vector<std::int64_t>& dims, float first) {
        json data = json::array();
        // Dims that are not of rank 3 get a single value as data but are still written out as
        // given, so data and dims can be made to disagree.
        const std::int64_t rows = dims.size() == 3 ? dims[1] : 1;
        const std::int64_t width = dims.size() == 3 ? dims[2] : 1;
        json batch = json::array();
        float next = first;
        for (std::int64_t r = 0; r < rows; ++r) {
            json row = json::array();
            // Values count up across rows, so each one tells its place: in a [1, 8, 16] style_dp,
            // which starts at 1000, the second row begins at 1016.
            for (std::int64_t c = 0; c < width; ++c) row.push_back(next++);
            batch.push_back(row);
        }
        data.push_back(batch);
        return json{{"data", data}, {"dims", dims}, {"type", "float32"}};
    };
    return {{"style_ttl", component(ttlDims, 0.0f)}, {"style_dp", component(dpDims, 1000.0f)}, {"extra", 1}};
}

vocalith::Supertonic3VoiceStyle testVoice() {
    vocalith::Supertonic3VoiceStyle style;
    style.name = "T1";
    style.ttlDims = {1, 50, 256};
    style.dpDims = {1, 8, 16};
    // The value counts must match the dims: 50 * 256 = 12800 here and 8 * 16 = 128 below.
    style.ttlValues.assign(50 * 256, 0.5f);
    style.dpValues.assign(8 * 16, 0.25f);
    return style;
}

void writeBaseBundle(const fs::path& repo, const std::string& file, const RepoScript& script,
                     const std::optional<std::string>& loadFailure) {
    const json textIn = {supertonicFeature("text_ids", {1, 128}, "int32"), supertonicFeature("text_mask", {1, 1, 128})};
    json description;
    if (file == "DurationPredictor_v2.mlmodelc") {
        json inputs = textIn;
        inputs.push_back(supertonicFeature("style_dp", {1, 8, 16}));
        description = supertonicStage(inputs, json::array({supertonicFeature("duration", {1})}), "supertonic-duration",
                                      script.durationParams, script, loadFailure);
    } else if (file == "TextEncoder_v2.mlmodelc") {
        json inputs = textIn;
        inputs.push_back(supertonicFeature("style_ttl", {1, 50, 256}));
        description = supertonicStage(inputs, json::array({supertonicFeature("text_emb", {1, 256, 128})}),
                                      "supertonic-text-encoder", json::object(), script, loadFailure);
    } else if (file == "Vocoder.mlmodelc") {
        description = supertonicStage(json::array({latentFeature("latent", script)}),
                                      json::array({supertonicFeature("wav", {1, 8}, "float32", json{{1, 1}, {1, -1}})}),
                                      "supertonic-vocoder", {{"samplesPerFrame", script.vocoderSamplesPerFrame}},
                                      script, loadFailure);
    } else {
        // Any other file name gets the dynamic estimator. estimatorBundle takes no load failure,
        // so it is added to the finished description.
        description = estimatorBundle(script);
        if (loadFailure) description["failures"] = {{"load", *loadFailure}};
    }
    coreml::testing::writeBundle(repo / file, description);
}

void writeRepo(const fs::path& repo, const RepoScript& script) {
    // The bundles refer to the recorder by name, so it has to be registered before one of them is
    // loaded.
    registerRecorder();
    for (const char* file : {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc"})
        writeBaseBundle(repo, file, script);
    coreml::testing::writeBundle(repo / "VectorEstimator_v2.mlmodelc", estimatorBundle(script));
    // Each quantization gets one dynamic estimator and three bucketed ones, 12 variants in all,
    // next to the base estimator written above.
    for (const char* q : {"int8", "int6", "int4"}) {
        const std::string quantization(q);
        coreml::testing::writeBundle(
            repo / ("VectorEstimatorVariants/VectorEstimator_v2_" + quantization + ".mlmodelc"),
            estimatorBundle(script));
        for (const int bucket : {128, 256, 512})
            coreml::testing::writeBundle(repo / ("VectorEstimatorVariants/VectorEstimator_v2_L" +
                                                 std::to_string(bucket) + "_" + quantization + ".mlmodelc"),
                                         estimatorBundle(script, bucket));
    }
    // Without a config in the script no tts.json is written. The temporary stream is closed at the
    // end of the statement, so the file is complete before anything reads it.
    if (script.config) std::ofstream(repo / "tts.json") << *script.config;
    std::string indexer = script.unicodeIndexer;
    // An empty script value stands for the identity table, written as a JSON array from 0 to 2047
    // in which each code point is its own id.
    if (indexer.empty()) {
        indexer = "[";
        for (int p = 0; p < 0x800; ++p) {
            if (p > 0) indexer += ',';
            indexer += std::to_string(p);
        }
        indexer += "]";
    }
    std::ofstream(repo / "unicode_indexer.json") << indexer;
}

Seen& seen() {
    // Built on first use, which C++ makes thread-safe, and shared by all recorders until the
    // process ends.
    static Seen instance;
    return instance;
}

void registerRecorder() {
    static std::once_flag once;
    // writeRepo runs for each repository, often several times in a test, but the executor name is
    // registered once per process.
    std::call_once(once, [] {
        coreml::standin::registerExecutor("supertonic-test-recorder",
                                          [](const json& params, const coreml::MLModelDescription& description) {
                                              return std::make_unique<RecordingStage>(params, description);
                                          });
    });
}

}  // namespace supertonic_tests
