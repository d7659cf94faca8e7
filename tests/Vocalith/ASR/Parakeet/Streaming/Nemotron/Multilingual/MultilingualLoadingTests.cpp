#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"

namespace vocalith::testing {
namespace {

using testsupport::caught;
using testsupport::MultilingualFolderOptions;
using harness::ScopedEnvironmentVariable;
using Manager = StreamingNemotronMultilingualAsrManager;

// One word at the second frame of the first chunk.
const std::vector<testsupport::TonePiece> kOneWord{{0, 0.08}};

TEST_F(MultilingualTest, PackagesAreCompiledOnceAndKeptBesideThem) {
    // Five models in all: encoder, decoder, joint and the two extra ones asked for here. The first
    // load has to compile each of them.
    const auto path = folder({.b3 = true, .batched = true, .packages = true});
    for (int load = 0; load < 2; ++load) {
        log_->clear();
        // Each round has a new manager, so the second round's missing compile lines cannot come
        // from something the first object kept in its own members.
        Manager m;
        m.loadModels(path);
        EXPECT_EQ(linesStartingWith("Compiling "), load == 0 ? 5 : 0) << load;
        m.process(samples(kOneWord, 0.56));
        EXPECT_EQ(m.finish(), "alpha");
    }
    for (const char* name : {"encoder", "decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"}) {
        EXPECT_TRUE(std::filesystem::is_directory(path / (std::string(name) + ".mlmodelc"))) << name;
        EXPECT_TRUE(std::filesystem::is_directory(path / (std::string(name) + ".mlpackage"))) << name;
    }
    // The log was cleared at the start of the second round, so it holds only lines from that
    // round.
    EXPECT_EQ(linesStartingWith("Compiling encoder.mlpackage to .mlmodelc (first run only)..."), 0);
}

TEST_F(MultilingualTest, FusedModelsArePreferredArgmaxThenNoEncProjThenMerged) {
    struct Case {
        std::string label;
        MultilingualFolderOptions options;
        std::vector<std::string> loaded, skipped;
    };
    // These texts are compared whole, so a change of wording in the manager has to be repeated
    // here.
    const std::string b2 = "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path";
    const std::string b3 = "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path";
    const std::string b1 = "Loaded decoder_joint \u2014 using merged inner-loop path";
    // Each row leaves out the model that won the row before, so the next one in the order has to
    // take over.
    const std::vector<Case> cases = {
        {"all three", {.b1 = true, .b2 = true, .b3 = true}, {b2}, {b3, b1}},
        {"no-enc-proj and merged", {.b1 = true, .b3 = true}, {b3}, {b2, b1}},
        {"merged alone", {.b1 = true}, {b1}, {b2, b3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        log_->clear();
        auto m = recogniser(c.options);
        const auto lines = logLines();
        for (const auto& l : c.loaded) EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l;
        for (const auto& l : c.skipped) EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 0) << l;
        // Decoding shows that each of the three paths gives the word, beyond having logged the
        // right line.
        m->process(samples(kOneWord, 0.56));
        EXPECT_EQ(m->finish(), "alpha");
    }
}

TEST_F(MultilingualTest, AFolderWithoutDecodeModelsLoadsAndFailsAtItsFirstDecodeStep) {
    // The folder has neither the separate models nor a fused one. Loading accepts this, and the
    // error waits for the first step that has to decode.
    auto m = recogniser({.decoder = false, .joint = false});
    EXPECT_EQ(
        linesStartingWith("Speculative decoding: assets missing (joint_noencproj_batched.mlpackage); falling back to "
                          "legacy inner loop"),
        1);
    const auto error = caught<ASRError>([&] { m->process(samples(kOneWord, 0.56)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), std::string("ASR processing failed: ") + Manager::noDecodePathMessage);
    // The failed chunk is still unread in the buffer, and neither the chunk count nor the frame
    // base has moved, so no audio is lost to the failure.
    EXPECT_EQ(m->audioBufferCount() - m->audioBufferOffset(), std::size_t(Kit::kChunkSamples));
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_EQ(m->absoluteFrameBase(), 0);
}

TEST_F(MultilingualTest, MissingFilesAreNamed) {
    {
        const auto path = folder({.metadata = std::nullopt});
        const auto error = caught<ASRError>([&] { Manager().loadModels(path); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "ASR processing failed: metadata.json not found at " +
                                                  (path / "metadata.json").string() +
                                                  ". The multilingual variant requires it for prompt_dictionary and "
                                                  "lang_tag_token_ids.");
    }
    {
        const auto path = folder();
        // The folder holds compiled models and no packages, so nothing is left from which the
        // encoder could be compiled.
        std::filesystem::remove_all(path / "encoder.mlmodelc");
        const auto error = caught<ASRError>([&] { Manager().loadModels(path); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()),
                  "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " + path.string());
    }
    {
        const auto path = folder({.metadata = nlohmann::json{{"chunk_mel_frames", 0}}});
        Manager m;
        const auto error = caught<ASRError>([&] { m.loadModels(path); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()),
                  "ASR processing failed: Invalid multilingual metadata.json value for \"chunk_mel_frames\"");
        // The refused values do not become the manager's configuration, yet the directory is
        // already recorded: after a failed load the two no longer belong together.
        EXPECT_EQ(m.config(), NemotronMultilingualStreamingConfig{});
        EXPECT_EQ(m.modelDirectory(), path);
    }
    {
        const auto path = folder();
        // Unlike the files above, a missing tokenizer is not turned into an ASRError; the
        // filesystem error reaches the caller as it is.
        std::filesystem::remove(path / "tokenizer.json");
        EXPECT_THROW(Manager().loadModels(path), std::filesystem::filesystem_error);
    }
}

TEST_F(MultilingualTest, ComputeUnitsComeFromTheEnvironmentAtEveryLoad) {
    // With low precision on, the checks below can tell a base configuration that was kept from a
    // new one.
    const coreml::MLModelConfiguration base{coreml::MLComputeUnits::cpuAndNeuralEngine, true, std::nullopt,
                                            std::nullopt};
    const AppLogger logger(Manager::logCategory);
    // Values are matched in any letter case and logged in upper case, but not trimmed: ALL with a
    // leading blank is unknown. The number after MLComputeUnits belongs to the chosen unit. An
    // unknown value is logged, not thrown, and leaves the base as it is.
    const std::vector<std::tuple<const char*, std::optional<coreml::MLComputeUnits>, std::string>> cases = {
        {"cpu_and_ne", coreml::MLComputeUnits::cpuAndNeuralEngine,
         "VOCALITH_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
        {"Cpu", coreml::MLComputeUnits::cpuOnly, "VOCALITH_ENCODER_CU=CPU \u2192 MLComputeUnits.0"},
        {"cpu_only", coreml::MLComputeUnits::cpuOnly, "VOCALITH_ENCODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
        {"cpu_and_gpu", coreml::MLComputeUnits::cpuAndGPU, "VOCALITH_ENCODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
        {"all", coreml::MLComputeUnits::all, "VOCALITH_ENCODER_CU=ALL \u2192 MLComputeUnits.2"},
        {" ALL", std::nullopt, "Unknown value for VOCALITH_ENCODER_CU:  ALL; ignoring"},
        {"ne", std::nullopt, "Unknown value for VOCALITH_ENCODER_CU: NE; ignoring"},
        {"gpu", std::nullopt, "Unknown value for VOCALITH_ENCODER_CU: GPU; ignoring"},
    };
    for (const auto& [raw, units, line] : cases) {
        SCOPED_TRACE(raw);
        log_->clear();
        ScopedEnvironmentVariable variable("VOCALITH_ENCODER_CU", raw);
        const auto chosen = Manager::computeUnitOverride("VOCALITH_ENCODER_CU", base, logger);
        EXPECT_EQ(chosen.computeUnits, units.value_or(base.computeUnits));
        // An override is a fresh configuration: low precision is dropped.
        EXPECT_EQ(chosen.allowLowPrecisionAccumulationOnGPU, !units.has_value());
        EXPECT_EQ(logLines(), std::vector<std::string>{line});
    }
    {
        // An unset variable differs from an unknown value: the base is kept and nothing is logged.
        ScopedEnvironmentVariable variable("VOCALITH_ENCODER_CU", nullptr);
        log_->clear();
        EXPECT_TRUE(
            Manager::computeUnitOverride("VOCALITH_ENCODER_CU", base, logger).allowLowPrecisionAccumulationOnGPU);
        EXPECT_TRUE(logLines().empty());
    }
    // A load reads them: one line per overridden model.
    ScopedEnvironmentVariable encoder("VOCALITH_ENCODER_CU", "cpu");
    // Like the encoder's variable, this one stays set until the test ends, past the load below.
    // Its unusable value is logged and does not stop the load.
    ScopedEnvironmentVariable decoder("VOCALITH_DECODER_CU", "bogus");
    log_->clear();
    recogniser();
    EXPECT_EQ(linesStartingWith("VOCALITH_ENCODER_CU=CPU \u2192 MLComputeUnits.0"), 1);
    EXPECT_EQ(linesStartingWith("Unknown value for VOCALITH_DECODER_CU: BOGUS; ignoring"), 1);
}

TEST_F(MultilingualTest, TheSpeculativeStatusIsOneOfThreeLines) {
    const std::string disabled = "Speculative decoding: explicitly disabled via VOCALITH_ENABLE_SMART_SPECULATIVE=";
    const std::string missing =
        "Speculative decoding: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    const std::string enabled = "Speculative decoding: enabled (default-on; assets present; K=4)";
    struct Case {
        const char* value;
        bool batched;
        std::string line;
        std::optional<platform::LogType> type;
    };
    // Switching off wins over missing files: FALSE without the batched joint still reports
    // disabled. With the file missing, an unset variable gives an info line, while a set one, even
    // if empty, gives a line of a higher level. The disabled line repeats the raw value with its
    // letter case unchanged.
    const std::vector<Case> cases = {
        {"0", true, disabled + "0", std::nullopt},      {"FALSE", false, disabled + "FALSE", std::nullopt},
        {"No", true, disabled + "No", std::nullopt},    {nullptr, false, missing, platform::LogType::info},
        {"", false, missing, platform::LogType::error}, {"yes", false, missing, platform::LogType::error},
        {nullptr, true, enabled, std::nullopt},         {"1", true, enabled, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "<unset>") + (c.batched ? " batched" : ""));
        ScopedEnvironmentVariable variable(MultilingualEnvironment::smartSpeculativeVariable, c.value);
        log_->clear();
        recogniser({.batched = c.batched});
        int statusLines = 0;
        for (const auto& r : log_->records()) {
            // Status lines have a colon after "decoding", so the line that tells where K came from
            // is not counted.
            if (!r.message.starts_with("Speculative decoding: ") || r.message.starts_with("Speculative decoding: K"))
                continue;
            ++statusLines;
            EXPECT_EQ(r.message, c.line);
            // Warnings reach the system log as errors; info stays info.
            if (c.type) {
                // Only info and not info are told apart here.
                EXPECT_EQ(r.type == platform::LogType::info, *c.type == platform::LogType::info);
            }
        }
        EXPECT_EQ(statusLines, 1);
    }
}

TEST_F(MultilingualTest, TheBatchedJointsWindowComesFromItsEncoderProjInput) {
    {
        auto m = recogniser({.batched = true, .batchedEncoderProjShape = {1, 4, 640}});
        // K is the second dimension of {1, 4, 640}.
        EXPECT_EQ(m->jointNoEncProjBatchedK(), 4);
        EXPECT_EQ(
            linesStartingWith("Speculative decoding K = 4 (from joint_noencproj_batched encoder_proj input shape)"), 1);
        // A later folder without the batched joint keeps it, and its K.
        log_->clear();
        m->loadModels(folder());
        EXPECT_EQ(m->jointNoEncProjBatchedK(), 4);
        EXPECT_EQ(linesStartingWith("Speculative decoding: enabled (default-on; assets present; K=4)"), 1);
    }
    // Shapes that say nothing about K leave it at 8.
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{640}, std::vector<int64_t>{1, 0, 640}}) {
        // The first shape has no second dimension and the second has 0 there, so neither gives a
        // window. The bundle is written straight into a finished folder, which leaves its declared
        // shape free.
        const auto path = folder();
        coreml::testing::writeBundle(
            path / "joint_noencproj_batched.mlmodelc",
            {{"functions",
              {{{"name", "main"},
                {"inputs",
                 {{{"name", "encoder_proj"}, {"shape", shape}}, {{"name", "decoder"}, {"shape", {1, 640, 1}}}}},
                {"outputs", {{{"name", "logits"}, {"shape", {1, 1, 1, Kit::kVocabulary}}}}},
                {"executor", {{"kind", "zeros"}}}}}}});
        Manager m;
        m.loadModels(path);
        EXPECT_EQ(m.jointNoEncProjBatchedK(), 8) << ::testing::PrintToString(shape);
    }
}

TEST_F(MultilingualTest, ABatchedJointDeclaringAWindowBeyondTheCapIsRefusedAtLoad) {
    const int64_t cap = Manager::maxSpeculativeWindow;
    // 100,000 frames: as large as a stand-in joint may declare.
    for (const int64_t k : {cap, cap + 1, int64_t{100'000}}) {
        // The limit itself is accepted; one frame more is refused, and so is a far larger window.
        SCOPED_TRACE(k);
        const auto path = folder({.b3 = true, .batched = true, .batchedEncoderProjShape = {1, k, 640}});
        const std::string message = "ASR processing failed: joint_noencproj_batched declares a speculative window of " +
                                    std::to_string(k) + " frames; at most " + std::to_string(cap) + " are supported";
        Manager m;
        const auto loaded = caught<ASRError>([&] { m.loadModels(path); });
        // Preloading is another way into the same folder, so it has to apply the same limit and
        // give the same message.
        const auto preloaded = caught<ASRError>([&] { Manager::preloadShared(path); });
        if (k <= cap) {
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(preloaded);
            EXPECT_EQ(m.jointNoEncProjBatchedK(), cap);
            continue;
        }
        ASSERT_TRUE(loaded);
        EXPECT_EQ(std::string(loaded->what()), message);
        ASSERT_TRUE(preloaded);
        EXPECT_EQ(std::string(preloaded->what()), message);
        // The refused window is not taken.
        EXPECT_EQ(m.jointNoEncProjBatchedK(), 8);
    }
}

TEST_F(MultilingualTest, WarmUpSurvivesFailuresAndNeverRunsNoEncProj) {
    // The decoder's first prediction (the warm-up's) fails: the load still succeeds.
    {
        // Only the first decoder prediction fails. Later ones work, so the chunk decoded
        // afterwards gives the full word.
        auto m = recogniser({.failingPrediction = {{"decoder", 1}}});
        EXPECT_EQ(linesStartingWith("Model warm-up complete"), 1);
        m->process(samples(kOneWord, 0.56));
        EXPECT_EQ(m->finish(), "alpha");
    }
    // The no-enc-proj model's first prediction fails in the first chunk: the warm-up left it alone.
    {
        auto m = recogniser({.b3 = true, .failingPrediction = {{"decoder_joint_noencproj", 1}}});
        EXPECT_THROW(m->process(samples(kOneWord, 0.56)), coreml::MLModelError);
        // The failed chunk stayed in the buffer, so a call without new audio decodes it, and the
        // model is now past its one failing prediction.
        retry(*m);
        EXPECT_EQ(m->finish(), "alpha");
    }
}

TEST_F(MultilingualTest, EncoderStateNeedsPlatform15AndDeclaredStates) {
    struct PlatformVersion {
        // Changes the process-wide version for one scope. The old value is stored before the
        // constructor's body sets the new one, and the destructor puts it back however the scope
        // is left.
        explicit PlatformVersion(int major) : saved(coreml::platformVersion()) {
            coreml::setPlatformVersion({major, 0, 0});
        }
        ~PlatformVersion() { coreml::setPlatformVersion(saved); }
        coreml::OperatingSystemVersion saved;
    };
    const std::string line = "Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path";
    {
        log_->clear();
        auto m = recogniser({.stateful = true});
        // Counts on the version in force around the test being at least 15.
        EXPECT_TRUE(m->hasEncoderState());
        EXPECT_EQ(linesStartingWith(line), 1);
    }
    {
        PlatformVersion old(14);
        log_->clear();
        auto m = recogniser({.stateful = true});
        EXPECT_FALSE(m->hasEncoderState());
        EXPECT_EQ(linesStartingWith(line), 0);
    }
    log_->clear();
    // The earlier version is in force again here, so the declared states are the only thing
    // missing.
    EXPECT_FALSE(recogniser()->hasEncoderState());
    EXPECT_EQ(linesStartingWith(line), 0);
}

TEST_F(MultilingualTest, OutputsGetBackingsUnlessLoopbackOrFlexible) {
    const auto path = temp_ / "options.mlmodelc";
    // logits and token_id are plain outputs of fixed shape. h_out has the same shape and type as
    // logits, so it can only be told apart by its name: loopback values feed a later call, and a
    // reused buffer could be overwritten while still needed. The output named ranged has -1 as an
    // upper bound, so no buffer of one size fits it.
    coreml::testing::writeBundle(path, {{"functions",
                                         {{{"name", "main"},
                                           {"inputs", {{{"name", "x"}, {"shape", {1}}}}},
                                           {"outputs",
                                            {{{"name", "logits"}, {"shape", {1, 3}}},
                                             {{"name", "token_id"}, {"shape", {1}}, {"dataType", "int32"}},
                                             {{"name", "h_out"}, {"shape", {1, 3}}},
                                             {{"name", "cache_len_out"}, {"shape", {1}}},
                                             {{"name", "mel_cache_out"}, {"shape", {1}}},
                                             {{"name", "ranged"}, {"shape", {1, 2}}, {"shapeRange", {{1, 1}, {1, -1}}}},
                                             // Larger than any output of the family: 2^22 + 1 values.
                                             {{"name", "huge"}, {"shape", {4097, 1024}}, {"dataType", "float16"}}}},
                                           {"executor", {{"kind", "zeros"}}}}}}});
    const auto options = Manager::makePredictionOptions(coreml::MLModel::load(path));
    ASSERT_TRUE(options);
    std::vector<std::string> names;
    for (const auto& [name, array] : options->outputBackings) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"logits", "token_id"}));
    // A backing has to match the type and shape that the model declares for that output, not one
    // common default.
    EXPECT_EQ(options->outputBackings.at("token_id")->dataType(), coreml::MLMultiArrayDataType::int32);
    EXPECT_EQ(options->outputBackings.at("logits")->shape(), (std::vector<int64_t>{1, 3}));

    const auto loopOnly = temp_ / "loop.mlmodelc";
    coreml::testing::writeBundle(loopOnly, {{"functions",
                                             {{{"name", "main"},
                                               {"inputs", {{{"name", "x"}, {"shape", {1}}}}},
                                               {"outputs", {{{"name", "h_out"}, {"shape", {1}}}}},
                                               {"executor", {{"kind", "zeros"}}}}}}});
    // If no output is left to back, there is no options object at all, and a null model is treated
    // the same way.
    EXPECT_FALSE(Manager::makePredictionOptions(coreml::MLModel::load(loopOnly)));
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
}

}  // namespace
}  // namespace vocalith::testing
