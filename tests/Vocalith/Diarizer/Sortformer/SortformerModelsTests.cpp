#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "platform/host/HostInfo.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using Model = testsupport::DiarizerToneKit::StreamingSortformerModel;

// What the probe saw of its inputs, and the outputs it answers with.
struct Probe {
    // Held by the executor while it records and by a test that reads several fields together.
    std::mutex mutex;
    std::vector<float> chunk;
    // The lengths start at -1 so that a step that never ran can't be mistaken for one that passed
    // a length of 0.
    int64_t chunkLength = -1;
    int64_t cacheLength = -1;
    int64_t fifoLength = -1;
    float cacheSum = 0;
};

// The loader creates the executor through a registered factory, so a test has no handle on it;
// this single instance is how the two meet. It lives across tests and is never reset as a whole,
// but each run overwrites every recorded field.
Probe& probe() {
    static Probe instance;
    return instance;
}

// Answers every declared output with its "values" parameter (cycled), after recording the inputs.
class ProbeExecutor : public coreml::standin::Executor {
public:
    ProbeExecutor(const nlohmann::json& params, const coreml::MLModelDescription& description)
        : params_(params), description_(description) {}

    // Inputs are looked up with at(), so a step that leaves out one of the five recorded inputs
    // throws instead of recording a default. The lock covers the recording only and is released
    // before the outputs are built.
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        {
            std::lock_guard guard(probe().mutex);
            const auto& chunk = invocation.inputs.at("chunk").multiArrayValue();
            // Sized to the whole array, not to chunk_lengths, so the padding behind the valid
            // frames is recorded too and a test can check that it is zero.
            probe().chunk.assign(static_cast<std::size_t>(chunk->count()), 0);
            for (int64_t i = 0; i < chunk->count(); ++i)
                probe().chunk[static_cast<std::size_t>(i)] = static_cast<float>(chunk->valueAt(i));
            probe().chunkLength =
                static_cast<int64_t>(invocation.inputs.at("chunk_lengths").multiArrayValue()->valueAt(0));
            probe().cacheLength =
                static_cast<int64_t>(invocation.inputs.at("spkcache_lengths").multiArrayValue()->valueAt(0));
            probe().fifoLength =
                static_cast<int64_t>(invocation.inputs.at("fifo_lengths").multiArrayValue()->valueAt(0));
            const auto& cache = invocation.inputs.at("spkcache").multiArrayValue();
            // The sum has to restart here because the Probe outlives a run; otherwise a step with
            // an empty cache would still show the previous step's total.
            probe().cacheSum = 0;
            for (int64_t i = 0; i < cache->count(); ++i) probe().cacheSum += static_cast<float>(cache->valueAt(i));
        }
        std::map<std::string, coreml::MLFeatureValue> out;
        for (const auto& [name, feature] : description_.outputDescriptionsByName) {
            // Shape and element type come from the declared output, so the parameters only need to
            // hold values.
            auto array =
                coreml::MLMultiArray::make(feature.multiArrayConstraint->shape, feature.multiArrayConstraint->dataType);
            const auto& values = params_.at(name);
            // Wraps around the value list: the single value 0.5 fills all 968 elements of a {1,
            // 242, 4} output. A {0} shape has no elements, so the loop is skipped and the output
            // stays empty.
            for (int64_t i = 0; i < array->count(); ++i)
                array->setValue(i, values.at(static_cast<std::size_t>(i) % values.size()).get<double>());
            out[name] = coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
        }
        return out;
    }

private:
    nlohmann::json params_;
    coreml::MLModelDescription description_;
};

// One output of a probe bundle. The values may be fewer than the shape needs, as they are
// repeated; an empty list stands for a single zero.
struct ProbeOutput {
    std::string name;
    std::string dataType;
    std::vector<int64_t> shape;
    std::vector<double> values;
};

// Builds a bundle description with one function, "main", whose inputs are fixed and whose outputs
// the caller picks. Each output is split in two: its name, type and shape are declared to the
// model, while its values go into the executor's parameters under the same name, which is where
// ProbeExecutor::run looks them up.
nlohmann::json probeDescription(const std::vector<ProbeOutput>& outputs) {
    nlohmann::json params = nlohmann::json::object();
    nlohmann::json declared = nlohmann::json::array();
    for (const auto& o : outputs) {
        declared.push_back({{"name", o.name}, {"dataType", o.dataType}, {"shape", o.shape}});
        // The executor takes an index modulo the number of values, so the list must never be
        // empty.
        params[o.name] = o.values.empty() ? std::vector<double>{0} : o.values;
    }
    nlohmann::json description;
    // The extra pair of braces makes an array holding one function object. The input shapes repeat
    // those that DefaultPresetShapes expects, so the two must change together.
    description["functions"] = nlohmann::json::array({{
        {"name", "main"},
        {"inputs",
         {{{"name", "chunk"}, {"shape", {1, 112, 128}}},
          {{"name", "chunk_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
          {{"name", "spkcache"}, {"shape", {1, 188, 512}}},
          {{"name", "spkcache_lengths"}, {"dataType", "int32"}, {"shape", {1}}},
          {{"name", "fifo"}, {"shape", {1, 40, 512}}},
          {{"name", "fifo_lengths"}, {"dataType", "int32"}, {"shape", {1}}}}},
        {"outputs", declared},
        {"executor", {{"kind", "sortformer-probe"}, {"params", params}}},
    }});
    return description;
}

class SortformerModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kind has to match the one probeDescription writes, and be known before probed()
        // loads a bundle.
        coreml::standin::registerExecutor("sortformer-probe", [](const nlohmann::json& params, const auto& d) {
            return std::make_unique<ProbeExecutor>(params, d);
        });
        sink_ = platform::MemoryLogSink::install();
    }
    // Memory size, platform version and log sink are shared by the whole process. If version 14.7
    // were left behind, for example, a later test that expects float16 embeddings to be read would
    // fail.
    void TearDown() override {
        platform::installLogSink(nullptr);
        platform::setPhysicalMemoryBytes(std::nullopt);
        coreml::setPlatformVersion({15, 0, 0});
    }

    // Writes a tone bundle and loads it with the current config_, so a test must adjust config_
    // before calling. A test that needs several bundles gives each its own name.
    SortformerModels tones(const Model& model, const std::string& name = "Tones") {
        const fs::path bundle = folder_ / (name + ".mlmodelc");
        kit_.writeStreamingSortformerBundle(bundle, model);
        return SortformerModels::load(config_, bundle, coreml::MLComputeUnits::cpuOnly);
    }

    // Loads a bundle that answers with exactly these outputs. The path is the same each time, so a
    // loop over cases replaces the bundle on every pass.
    SortformerModels probed(const std::vector<ProbeOutput>& outputs) {
        const fs::path bundle = folder_ / "Probe.mlmodelc";
        // Clears what an earlier case wrote, so that none of its files can mix with the new
        // bundle; a missing folder is not an error.
        fs::remove_all(bundle);
        coreml::testing::writeBundle(bundle, probeDescription(outputs));
        return SortformerModels::load(config_, bundle, coreml::MLComputeUnits::cpuOnly);
    }

    // Keeps only records of type error, so that messages at other levels don't disturb the exact
    // comparisons made on the result.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : sink_->records())
            if (r.type == platform::LogType::error) out.push_back(r.message);
        return out;
    }

    harness::TempFolder folder_{"sortformer-models"};
    testsupport::DiarizerToneKit kit_;
    SortformerConfig config_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

TEST_F(SortformerModelsTest, DefaultPresetShapes) {
    const auto models = tones({});
    EXPECT_EQ(models.chunkArray->shape(), (std::vector<int64_t>{1, 112, 128}));
    EXPECT_EQ(models.chunkLengthArray->shape(), (std::vector<int64_t>{1}));
    EXPECT_EQ(models.spkcacheArray->shape(), (std::vector<int64_t>{1, 188, 512}));
    EXPECT_EQ(models.spkcacheLengthArray->shape(), (std::vector<int64_t>{1}));
    EXPECT_EQ(models.fifoArray->shape(), (std::vector<int64_t>{1, 40, 512}));
    EXPECT_EQ(models.fifoLengthArray->shape(), (std::vector<int64_t>{1}));
    EXPECT_EQ(models.chunkLengthArray->dataType(), coreml::MLMultiArrayDataType::int32);
    EXPECT_EQ(models.chunkArray->dataType(), coreml::MLMultiArrayDataType::float32);
}

TEST_F(SortformerModelsTest, AShortChunkZeroesWhatAFullerStepLeft) {
    // Both steps below go through the same models object, so its input arrays still hold the first
    // step's data when the second begins.
    const auto models = probed({{"speaker_preds_out", "float32", {1, 242, 4}, {0.5}},
                                {"chunk_pre_encoder_lengths_out", "int32", {1}, {13}},
                                {"chunk_pre_encoder_embs_out", "float32", {1, 14, 512}, {1}}});
    // 112 frames fill the chunk array completely, and five cache rows of ones give a sum of 2560;
    // both leave nonzero data for the next step to clear.
    const std::vector<float> full(112 * 128, 3.0f);
    const std::vector<float> cache(5 * 512, 1.0f);
    models.runMainModel(full, 112, cache, 5, {}, 0, config_);
    EXPECT_EQ(probe().cacheSum, 5.0f * 512);

    const std::vector<float> shorter(61 * 128, 2.0f);
    const auto output = models.runMainModel(shorter, 61, {}, 0, {}, 0, config_);
    // Taken only after the step has finished: the executor locks this same mutex, which is not
    // recursive, so holding it during runMainModel would deadlock.
    std::lock_guard guard(probe().mutex);
    EXPECT_EQ(probe().chunkLength, 61);
    EXPECT_EQ(probe().cacheLength, 0);
    EXPECT_EQ(probe().cacheSum, 0.0f);  // an empty cache is all zeros
    // The first 61 * 128 = 7808 values are the new chunk; the remaining 6528 held 3.0 after the
    // first step and must now be zero.
    for (std::size_t i = 0; i < probe().chunk.size(); ++i) ASSERT_EQ(probe().chunk[i], i < 61 * 128 ? 2.0f : 0.0f) << i;
    // 13 is the canned answer, not something worked out from the 61 frames. The embeddings still
    // come back with all 14 rows, so the length is what tells a caller how many count.
    EXPECT_EQ(output.chunkLength, 13);
    EXPECT_EQ(output.predictions.size(), 242u * 4);
    EXPECT_EQ(output.chunkEmbeddings.size(), 14u * 512);
}

TEST_F(SortformerModelsTest, OutputNames) {
    struct Case {
        const char* what;
        std::vector<ProbeOutput> outputs;
        std::optional<int64_t> length;  // none: the step fails with `message`
        std::string message;
    };
    // Names work with or without the _out suffix, but a candidate is passed over when it is empty
    // or has an unsuitable type. In the second case the _out length has no elements, so the plain
    // one supplies 13. In the last, float16 embeddings under the plain name are not accepted, and
    // the message names only the _out form.
    const std::vector<Case> cases = {
        {"plain names",
         {{"speaker_preds", "float32", {1, 242, 4}, {0.5}},
          {"chunk_pre_encoder_lengths", "int32", {1}, {9}},
          {"chunk_pre_encoder_embs", "float32", {1, 14, 512}, {1}}},
         9,
         ""},
        {"an empty _out length falls back",
         {{"speaker_preds_out", "float32", {1, 242, 4}, {0.5}},
          {"chunk_pre_encoder_lengths_out", "int32", {0}, {}},
          {"chunk_pre_encoder_lengths", "int32", {1}, {13}},
          {"chunk_pre_encoder_embs_out", "float32", {1, 14, 512}, {1}}},
         13,
         ""},
        {"float16 predictions are not read",
         {{"speaker_preds_out", "float16", {1, 242, 4}, {0.5}},
          {"chunk_pre_encoder_lengths_out", "int32", {1}, {13}},
          {"chunk_pre_encoder_embs_out", "float32", {1, 14, 512}, {1}}},
         std::nullopt,
         "Missing speaker_preds or speaker_preds_out"},
        {"no lengths",
         {{"speaker_preds", "float32", {1, 242, 4}, {0.5}}, {"chunk_pre_encoder_embs", "float32", {1, 14, 512}, {1}}},
         std::nullopt,
         "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"float16 embeddings without _out",
         {{"speaker_preds", "float32", {1, 242, 4}, {0.5}},
          {"chunk_pre_encoder_lengths", "int32", {1}, {13}},
          {"chunk_pre_encoder_embs", "float16", {1, 14, 512}, {1}}},
         std::nullopt,
         "Missing chunk_pre_encoder_embs_out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto models = probed(c.outputs);
        const std::vector<float> chunk(104 * 128, 1.0f);
        if (c.length) {
            EXPECT_EQ(models.runMainModel(chunk, 104, {}, 0, {}, 0, config_).chunkLength, *c.length);
            continue;
        }
        // Loading succeeds even with unusable outputs; the failure surfaces only when a step reads
        // them.
        const auto error = caught<SortformerError>([&] { models.runMainModel(chunk, 104, {}, 0, {}, 0, config_); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), SortformerError::Case::inferenceFailed);
        EXPECT_EQ(std::get<SortformerError::InferenceFailed>(error->payload()).message, c.message);
    }
}

TEST_F(SortformerModelsTest, Float16EmbeddingsUnderOutFromVersion15) {
    Model half;
    half.float16Embeddings = true;
    const auto models = tones(half);
    std::vector<float> chunk(104 * 128, 0.0f);
    // Sets feature 20 of every frame, at index t * 128 + 20, and leaves the other 127 at zero.
    for (int64_t t = 0; t < 104; ++t) chunk[static_cast<std::size_t>(t * 128 + 20)] = 10.0f;  // speaker 0's band

    const auto output = models.runMainModel(chunk, 104, {}, 0, {}, 0, config_);
    EXPECT_EQ(output.chunkLength, 13);
    EXPECT_EQ(output.chunkEmbeddings.size(), 14u * 512);
    // 10 is exactly representable in half precision, so the widened value can be compared for
    // equality.
    EXPECT_EQ(output.chunkEmbeddings[0], 10.0f);
    EXPECT_EQ(output.chunkEmbeddings[1], 0.0f);

    // The same loaded models are used again, so this also pins that the version is consulted at
    // each step and not just once at load time.
    coreml::setPlatformVersion({14, 7, 0});
    const auto error = caught<SortformerError>([&] { models.runMainModel(chunk, 104, {}, 0, {}, 0, config_); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<SortformerError::InferenceFailed>(error->payload()).message,
              "Missing chunk_pre_encoder_embs_out");
}

TEST_F(SortformerModelsTest, RecommendedComputeUnits) {
    using V = ModelNames::Sortformer::Variant;
    using P = ModelNames::Sortformer::ModelPrecision;
    struct Case {
        std::optional<V> variant;
        P precision;
        double gigabytes;
        coreml::MLComputeUnits expected;
        std::string warning;  // empty: none
    };
    // The shared end of the warning. Each case puts the variant name and the memory size in front,
    // the latter with one decimal, so 4 appears as "4.0".
    const std::string tail =
        "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
        "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
        "explicitly to override.";
    // CPU only is expected when three things hold together: a high-context variant, fp16 precision
    // and less than 8 GB. The other rows break one of them each; exactly 8 GB already counts as
    // enough.
    const Case cases[] = {
        {V::highContextV2_1, P::fp16, 16, coreml::MLComputeUnits::all, ""},
        {V::highContextV2_1, P::fp16, 7.5, coreml::MLComputeUnits::cpuOnly,
         "Loading large fp16 highContextV2_1 head on a 7.5" + tail},
        {V::highContextV2, P::fp16, 4, coreml::MLComputeUnits::cpuOnly,
         "Loading large fp16 highContextV2 head on a 4.0" + tail},
        {V::highContextV2, P::fp16, 8, coreml::MLComputeUnits::all, ""},
        {V::highContextV2_1, P::palettized, 7.5, coreml::MLComputeUnits::all, ""},
        {V::fastV2_1, P::fp16, 2, coreml::MLComputeUnits::all, ""},
        {std::nullopt, P::fp16, 2, coreml::MLComputeUnits::all, ""},
    };
    for (const Case& c : cases) {
        // Drops the previous case's messages, so that the comparison below also proves that a
        // warning is logged exactly once.
        sink_->clear();
        // Counts in units of 2^30 bytes, so 7.5 becomes 8053063680.
        platform::setPhysicalMemoryBytes(static_cast<uint64_t>(c.gigabytes * 1073741824.0));
        SortformerConfig config;
        config.modelVariant = c.variant;
        config.precision = c.precision;
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(config), c.expected) << c.gigabytes;
        const auto logged = warnings();
        if (c.warning.empty())
            EXPECT_TRUE(logged.empty());
        else
            EXPECT_EQ(logged, std::vector<std::string>{c.warning});
    }
}

TEST_F(SortformerModelsTest, LoadingUsesTheRecommendedUnitsUnlessGiven) {
    // 4 GB, below the 8 GB limit, so the high-context preset is steered to the CPU. The operand is
    // 64 bits wide because 4 << 30 doesn't fit in an int.
    platform::setPhysicalMemoryBytes(uint64_t{4} << 30);
    config_ = SortformerConfig::highContextV2_1();
    kit_.writeStreamingSortformerBundle(folder_ / "Big.mlmodelc", {});
    // The preset's geometry differs from the bundle's; only the compute units matter here.
    EXPECT_EQ(SortformerModels::load(config_, folder_ / "Big.mlmodelc").mainModel->configuration().computeUnits,
              coreml::MLComputeUnits::cpuOnly);
    // An explicit choice wins, even on a machine where the recommendation would be CPU only.
    EXPECT_EQ(SortformerModels::load(config_, folder_ / "Big.mlmodelc", coreml::MLComputeUnits::all)
                  .mainModel->configuration()
                  .computeUnits,
              coreml::MLComputeUnits::all);
}

// The embedded configuration is all or nothing: all five keys must be there and parse completely
// as decimal integers, otherwise there is none.
TEST_F(SortformerModelsTest, EmbeddedConfig) {
    const std::map<std::string, std::string> good = {{"chunk_len", "6"},
                                                     {"chunk_left_context", "1"},
                                                     {"chunk_right_context", "7"},
                                                     {"fifo_len", "40"},
                                                     {"spkcache_len", "188"}};
    struct Case {
        std::string key;
        std::optional<std::string> value;  // none: the key is removed
        std::optional<int64_t> chunkLen;   // none: no embedded configuration
    };
    // A leading sign is accepted, and -6 comes through as is, since parsing applies no range
    // check. Spaces, fractions, hex, a bare sign and an empty string are refused, as is a number
    // beyond the int64_t maximum of about 9.2e18.
    const Case cases[] = {
        {"chunk_len", "6", 6},
        {"chunk_len", "+6", 6},
        {"chunk_len", "-6", -6},
        {"chunk_len", "6.0", {}},
        {"chunk_len", " 6", {}},
        {"chunk_len", "6 ", {}},
        {"chunk_len", "", {}},
        {"chunk_len", "+", {}},
        {"fifo_len", std::nullopt, {}},
        {"spkcache_len", "0x10", {}},
        {"chunk_len", "99999999999999999999", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        Model model;
        model.creatorDefined = good;
        if (c.value)
            model.creatorDefined[c.key] = *c.value;
        else
            model.creatorDefined.erase(c.key);
        // A fresh bundle name for each case keeps its metadata apart from that of the cases before
        // it.
        const auto embedded = tones(model, "Meta" + std::to_string(n++)).embeddedConfig();
        // Has to be an ASSERT: the comparison below dereferences both optionals and relies on
        // their agreeing.
        ASSERT_EQ(embedded.has_value(), c.chunkLen.has_value()) << c.key << "=" << c.value.value_or("(none)");
        if (!embedded) continue;
        // The fields are in the order chunk length, left context, right context, fifo length,
        // cache length, so only the first varies between the cases that parse.
        EXPECT_EQ(*embedded, (SortformerModels::EmbeddedConfig{*c.chunkLen, 1, 7, 40, 188}));
    }
    EXPECT_FALSE(tones({}, "NoMetadata").embeddedConfig());
}

TEST_F(SortformerModelsTest, HubLoadWithoutVariantFailsBeforeAnyDownload) {
    config_.modelVariant.reset();
    const fs::path models = folder_ / "models";
    const auto error = caught<SortformerError>(
        [&] { SortformerModels::loadFromHuggingFace(config_, models, coreml::MLComputeUnits::cpuOnly); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<SortformerError::ModelLoadFailed>(error->payload()).message,
              "Unsupported Sortformer configuration");
    // The missing folder shows that the variant is checked before anything is created on disk.
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(SortformerModelsTest, DefaultConfigurationFollowsCI) {
    {
        // CI is present but empty here, and still counts: the default depends on the variable
        // being there, not on its content. The inner scope ends this override before the next one
        // starts.
        harness::ScopedEnvironmentVariable ci("CI", "");
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    // A null value stands for an unset variable, so this half gives the same result on a build
    // machine that defines CI itself.
    harness::ScopedEnvironmentVariable ci("CI", nullptr);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::all);
}

}  // namespace
}  // namespace vocalith
