// The diarizer over its model written as an ML program (Nemotron3ProgramWriter.hpp) that the
// runtime runs: what the engine finds through the stand-in it finds through the runtime; fetched
// from the hub and run on real speech it keeps its invariants; and one model call computes what a
// float64 peer of the program computes.
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/DiarizerToneKit.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/diarizer/Nemotron3ProgramWriter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>

#ifndef VOCALITH_NEMOTRON3_FIXTURES
#error "VOCALITH_NEMOTRON3_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::ToneTurn;
using testsupport::DiarizerToneKit;

DiarizerToneKit::Nemotron3Model programGeometry(const Nemotron3Config& config, bool float16 = false) {
    return {config.chunkLen, config.chunkLeftContext, config.chunkRightContext,
            config.fifoLen,  config.spkcacheLen,      config.splitGraph,
            float16};
}

// Every frame's probabilities, streamed in pieces of 1 to 9000 samples and finished.
std::vector<float> streamedInPieces(Nemotron3Diarizer& d, std::span<const float> samples, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<float> out;
    const auto take = [&](const std::vector<Nemotron3ChunkResult>& results) {
        for (const auto& r : results) out.insert(out.end(), r.probabilities.begin(), r.probabilities.end());
    };
    for (size_t at = 0; at < samples.size();) {
        const size_t n = std::min(samples.size() - at, std::uniform_int_distribution<size_t>(1, 9000)(random));
        d.appendAudio(samples.subspan(at, n));
        at += n;
        take(d.processBufferedAudio());
    }
    take(d.finishStream());
    return out;
}

int melFrames(size_t samples) { return static_cast<int>((samples + 112) / 160 + 1); }

// Program folders are written once for the executable and shared by the rows.
class Nemotron3ProgramTest : public ::testing::Test {
protected:
    struct Backend {
        std::string name;
        Nemotron3Config config;
        bool float16 = false;
    };

    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("nemotron3-programs");
        for (const Backend& b : backends()) {
            programkit::writeNemotron3ProgramFolder(root_->path() / "programs" / b.name, b.config.modelFileName, kit(),
                                                    programGeometry(b.config, b.float16));
            kit().writeNemotron3Folder(root_->path() / "standins" / b.name, b.config.modelFileName,
                                       programGeometry(b.config, b.float16));
        }
    }
    static void TearDownTestSuite() { root_.reset(); }

    static const std::vector<Backend>& backends() {
        static const std::vector<Backend> all = {{"offline", Nemotron3Config::offline},
                                                 {"fast128", Nemotron3Config::fast128},
                                                 {"fast", Nemotron3Config::fast},
                                                 {"fast-fp16", Nemotron3Config::fast, true},
                                                 {"fast32-split", *Nemotron3Config::preset("fast32-split")},
                                                 {"verylow", Nemotron3Config::veryLow}};
        return all;
    }
    static const DiarizerToneKit& kit() {
        static const DiarizerToneKit instance;
        return instance;
    }
    static Nemotron3Models loaded(const std::string& kind, const Backend& b) {
        return Nemotron3Models::load(b.config, root_->path() / kind / b.name, coreml::MLComputeUnits::cpuOnly);
    }
    static fs::path programFolder(const std::string& name) { return root_->path() / "programs" / name; }

    static inline std::unique_ptr<harness::TempFolder> root_;
};

// The bundles are programs: the runtime runs them, and none carries a stand-in description.
TEST_F(Nemotron3ProgramTest, TheBundlesAreProgramsWithoutStandInDescriptions) {
    for (const Backend& b : backends()) {
        SCOPED_TRACE(b.name);
        const fs::path bundle = programFolder(b.name) / b.config.modelFileName;
        for (const char* file : {"model.mil", "metadata.json", "coremldata.bin"})
            EXPECT_TRUE(fs::is_regular_file(bundle / file)) << file;
        // The monolithic graph's band weights lie in its weight file; the split graph holds none.
        EXPECT_EQ(fs::is_regular_file(bundle / "weights" / "weight.bin"), !b.config.splitGraph);
        EXPECT_FALSE(fs::exists(bundle / "standin.json"));
        const auto m = loaded("programs", b);
        const auto& outputs = m.model->modelDescription().outputDescriptionsByName;
        ASSERT_TRUE(outputs.contains("speaker_preds"));
        EXPECT_EQ(outputs.at("speaker_preds").multiArrayConstraint->dataType,
                  b.float16 ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32);
        EXPECT_EQ(m.predsBacking->dataType(), outputs.at("speaker_preds").multiArrayConstraint->dataType);
    }
}

// The tone script comes back as its turns, over several chunks, and every probability equals the
// stand-in's; the stream in pieces gives the whole buffer's probabilities. The runtime writes the
// outputs into the engine's backings (none is rejected). Presets of short chunks hear the first
// 14 s of the script, long enough for many of their chunks.
TEST_F(Nemotron3ProgramTest, TheProgramsFindWhatTheStandInsFind) {
    const std::vector<ToneTurn> script{{0, 0.4, 12.0}, {1, 12.8, 30.4}, {0, 31.2, 36.0}};
    const auto sink = platform::MemoryLogSink::install();
    for (const Backend& b : backends()) {
        SCOPED_TRACE(b.name);
        const double seconds = b.config.chunkLen >= 128 ? 38.0 : 14.0;
        std::vector<ToneTurn> heard;
        for (ToneTurn turn : script)
            if (turn.start < seconds) heard.push_back({turn.speaker, turn.start, std::min(turn.end, seconds)});
        const auto samples = kit().samples(heard, seconds);
        Nemotron3Diarizer program(b.config, loaded("programs", b));
        Nemotron3Diarizer standIn(b.config, loaded("standins", b));
        const auto found = program.processComplete(samples);
        EXPECT_EQ(found.frameCount, melFrames(samples.size()));
        EXPECT_GT(program.lastProfile().chunkCount, 1);
        EXPECT_EQ(found.probabilities, standIn.processComplete(samples).probabilities);
        const auto segments = Nemotron3Diarizer::segments(found.probabilities, found.frameCount, 8, 0.5f, 0.01f, 0.5f);
        ASSERT_EQ(segments.size(), heard.size());
        for (size_t i = 0; i < heard.size(); ++i) {
            EXPECT_EQ(segments[i].speakerIndex, heard[i].speaker) << i;
            EXPECT_NEAR(segments[i].startSeconds, heard[i].start, 0.1) << i;
            EXPECT_NEAR(segments[i].endSeconds, heard[i].end, 0.1) << i;
        }
        program.reset();
        EXPECT_EQ(streamedInPieces(program, samples, 7), found.probabilities);
        EXPECT_EQ(program.streamedFrameCount(), found.frameCount);
    }
    for (const auto& record : sink->records())
        EXPECT_FALSE(record.message.starts_with("Output backings rejected")) << record.message;
}

// A folder holding the program as a model package in place of the compiled bundle: the engine
// compiles it through the runtime and finds the same probabilities.
TEST_F(Nemotron3ProgramTest, APackageInPlaceOfTheBundleIsCompiled) {
    const Backend& fast = backends()[2];
    ASSERT_EQ(fast.name, "fast");
    const fs::path folder = root_->path() / "package";
    fs::path package = fast.config.modelFileName;
    package.replace_extension(".mlpackage");
    programkit::writeNemotron3ProgramFolder(folder, package.string(), kit(), programGeometry(fast.config));
    ASSERT_FALSE(fs::exists(folder / fast.config.modelFileName));
    const auto samples = kit().samples({{2, 0.3, 2.1}, {3, 2.5, 4.0}}, 4.5);
    Nemotron3Diarizer compiled(fast.config,
                               Nemotron3Models::load(fast.config, folder, coreml::MLComputeUnits::cpuOnly));
    Nemotron3Diarizer written(fast.config, loaded("programs", fast));
    const auto found = compiled.processComplete(samples);
    EXPECT_EQ(found.probabilities, written.processComplete(samples).probabilities);
    EXPECT_EQ(Nemotron3Diarizer::segments(found.probabilities, found.frameCount, 8, 0.5f, 0.01f, 0.5f).size(), 2u);
}

// A monolithic model of `config`'s inputs that answers `value` in every element of its outputs,
// its two prediction outputs `rows` packed rows long.
void writeAnsweringBundle(const fs::path& bundle, const Nemotron3Config& c, int64_t rows, double value) {
    using programkit::tensorType;
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    f.parameters = {
        {"chunk", tensorType("fp32", {1, c.chunkMelFrames(), 128})}, {"chunk_lengths", tensorType("int32", {1})},
        {"spkcache", tensorType("fp32", {1, c.spkcacheLen, 512})},   {"spkcache_lengths", tensorType("int32", {1})},
        {"fifo", tensorType("fp32", {1, c.fifoLen, 512})},           {"fifo_lengths", tensorType("int32", {1})}};
    std::mt19937 unused;
    programkit::ProgramBuilder p(f, unused, programkit::ProgramWeightPrecision::fp16, 1, false);
    const std::vector<std::pair<std::string, std::vector<int64_t>>> outputs = {
        {"speaker_preds", {1, rows, 8}},
        {"speaker_preds_10ms", {1, 8 * rows, 8}},
        {"chunk_pre_encode_embs", {1, c.chunkEncFrames(), 512}}};
    for (const auto& [name, shape] : outputs) {
        p.named(name, shape, "fill",
                {{"shape", programkit::arg(p.ints({shape.begin(), shape.end()}))},
                 {"value", programkit::arg(p.scalar(value, "fp32"))}},
                "fp32");
        f.outputs.push_back(name);
    }
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

// A hostile model from the hub: predictions of fewer rows than the packed sequence fail the chunk
// with invalidState (nothing is read past them), and not-a-number probabilities, carried into
// the speaker cache and compressed there, come back as they came without harming the engine.
TEST_F(Nemotron3ProgramTest, HostileAnswersAreRefusedOrPassedThrough) {
    const auto& config = Nemotron3Config::fast;
    const auto samples = kit().samples({{0, 0.2, 30.0}}, 30.0);
    const fs::path shortRows = root_->path() / "short-rows";
    writeAnsweringBundle(shortRows / config.modelFileName, config, 2, 0.5);
    fs::copy_file(programFolder("fast") / "learnable_sil_emb.bin", shortRows / "learnable_sil_emb.bin");
    Nemotron3Diarizer refused(config, Nemotron3Models::load(config, shortRows, coreml::MLComputeUnits::cpuOnly));
    const auto error = testsupport::caught<Nemotron3Error>([&] { refused.processComplete(samples); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("speaker_preds holds 16"), std::string::npos) << error->what();

    const fs::path notANumber = root_->path() / "nan";
    writeAnsweringBundle(notANumber / config.modelFileName, config, config.packedFrames(), std::nan(""));
    fs::copy_file(programFolder("fast") / "learnable_sil_emb.bin", notANumber / "learnable_sil_emb.bin");
    Nemotron3Diarizer passed(config, Nemotron3Models::load(config, notANumber, coreml::MLComputeUnits::cpuOnly));
    const auto found = passed.processComplete(samples);
    EXPECT_EQ(found.frameCount, melFrames(samples.size()));
    EXPECT_GT(passed.lastProfile().chunkCount, 264 / config.chunkLen);  // the speaker cache was compressed
    for (float p : found.probabilities) ASSERT_TRUE(std::isnan(p));
    EXPECT_TRUE(Nemotron3Diarizer::segments(found.probabilities, found.frameCount, 8, 0.5f, 0.01f, 0.0f).empty());
}

class Nemotron3ProgramHubTest : public Nemotron3ProgramTest {
protected:
    void SetUp() override {
        const fs::path staging = root_->path() / "hub";
        if (!fs::exists(staging))
            programkit::writeNemotron3ProgramFolder(staging, "monolithic/v2/" + Nemotron3Config::fast.modelFileName,
                                                    kit(), programGeometry(Nemotron3Config::fast));
        session_.publish(Repo::nemotron3Diarization, staging);
    }
    static std::string repo() { return std::string(remotePath(Repo::nemotron3Diarization)); }
    static std::string bundle() { return "monolithic/v2/" + Nemotron3Config::fast.modelFileName; }
    fs::path cache() const { return models_.path() / "nemotron-3-diarization"; }
    Nemotron3Models fetched(const DownloadProgressHandler& progress = {}, std::stop_token stop = {}) {
        return Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, models_.path(),
                                                    coreml::MLComputeUnits::cpuOnly, progress, stop);
    }

    testsupport::LoopbackHubSession session_;
    harness::TempFolder models_{"nemotron3-models"};
};

// Fetched from the hub and run on recorded speech: one 10 ms frame per mel frame, each slot 0.02 or
// 0.95, segments inside the recording, the stream in pieces equal to the whole buffer;
// the state the model is fed is carried from chunk to chunk and a reset empties it, which changes
// what the model answers; a fetch cancelled part way leaves nothing taken for complete.
TEST_F(Nemotron3ProgramHubTest, ARecordingFetchedFromTheHubKeepsTheInvariants) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source cancel;
#pragma GCC diagnostic pop
    const std::stop_token token = cancel.get_token();
    const auto error = testsupport::caught<platform::CancellationError>(
        [&] { fetched([&](const DownloadProgress&) { cancel.request_stop(); }, token); });
    ASSERT_TRUE(error);
    EXPECT_FALSE(ModelCache::incompleteFiles(cache(), {bundle()}).empty());

    const auto models = fetched();
    EXPECT_TRUE(ModelCache::incompleteFiles(cache(), {bundle()}).empty());
    for (const auto& entry : fs::recursive_directory_iterator(cache())) {
        EXPECT_NE(entry.path().filename(), "standin.json");
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }

    std::vector<float> samples;
    for (const char* name : {"Front_Left.wav", "Rear_Right.wav", "Front_Center.wav"}) {
        const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / name);
        samples.insert(samples.end(), voice.begin(), voice.end());
        samples.insert(samples.end(), 8000, 0.0f);
    }
    const auto& config = Nemotron3Config::fast;
    Nemotron3Diarizer d(config, models);
    const auto whole = d.processComplete(samples);
    ASSERT_EQ(whole.frameCount, melFrames(samples.size()));
    ASSERT_EQ(whole.probabilities.size(), static_cast<size_t>(whole.frameCount) * 8);
    for (float p : whole.probabilities) ASSERT_TRUE(p == 0.02f || p == 0.95f) << p;
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    for (const auto& s : Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount, 8, 0.5f, 0.01f, 0.0f)) {
        EXPECT_LT(s.startSeconds, s.endSeconds);
        EXPECT_GE(s.startSeconds, 0.0f);
        EXPECT_LE(s.endSeconds, seconds + 0.01);
    }
    // The last chunk was fed the memory of the earlier ones: a full FIFO and a speaker cache.
    EXPECT_GT(models.fifoLengthArray->dataAs<int32_t>()[0] + models.spkcacheLengthArray->dataAs<int32_t>()[0], 0);
    const std::vector<float> carried = Nemotron3Models::floats(*models.predsBacking);

    d.reset();
    EXPECT_EQ(streamedInPieces(d, samples, 11), whole.probabilities);
    EXPECT_EQ(d.streamedFrameCount(), whole.frameCount);

    // The same last chunk after a reset: nothing carried, so the model answers otherwise.
    d.reset();
    std::vector<float> features(static_cast<size_t>(config.chunkMelFrames() * config.melFeatures), 0.0f);
    d.step(features, config.chunkMelFrames(), 0, config.chunkRightContext * 8);
    EXPECT_EQ(models.fifoLengthArray->dataAs<int32_t>()[0], 0);
    EXPECT_EQ(models.spkcacheLengthArray->dataAs<int32_t>()[0], 0);
    EXPECT_NE(Nemotron3Models::floats(*models.predsBacking), carried);
}

// The float64 reference: one call of a small monolithic geometry on inputs both sides compute.
struct ReferenceGeometry {
    static constexpr int64_t chunkLen = 4, left = 1, right = 1, fifo = 4, cache = 6;
    static constexpr int64_t encoderFrames = chunkLen + left + right, melFrames = 8 * encoderFrames;
    static constexpr int64_t packed = cache + fifo + encoderFrames;
    static constexpr int chunkLength = melFrames - 5, cacheLength = 4, fifoLength = 3;
};

// ((i + j·11 + salt) mod 41) / 2 − 10, as make_nemotron3_reference.py computes it (exact in fp32).
double nemotron3Formula(int64_t i, int64_t j, int64_t salt) {
    return static_cast<double>((i + j * 11 + salt) % 41) / 2 - 10;
}

std::shared_ptr<coreml::MLMultiArray> nemotron3FormulaArray(std::vector<int64_t> shape, int64_t salt) {
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
    const int64_t width = shape.back();
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, nemotron3Formula(i / width, i % width, salt));
    return array;
}

std::shared_ptr<coreml::MLMultiArray> lengthArray(int value) {
    auto array = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    array->setValue(int64_t{0}, value);
    return array;
}

// The small monolithic program fed formula features and a partly filled cache and FIFO gives what
// make_nemotron3_reference.py computes from the kit's bands in float64 (fixtures/): the means it
// computes in fp32 differ from those by rounding alone (the largest values are below 16, so 1e-5
// holds ten times the largest fp32 error there), and every slot's value is the reference's
// exactly, none of the reference's scores lying within 0.01 of the threshold.
TEST_F(Nemotron3ProgramTest, OneCallComputesWhatItsFloat64PeerComputes) {
    using G = ReferenceGeometry;
    const auto index = testsupport::readReference(VOCALITH_NEMOTRON3_FIXTURES, "nemotron3_reference.json");
    const auto reference =
        testsupport::readFloat64Values(fs::path(VOCALITH_NEMOTRON3_FIXTURES) / "nemotron3_reference.bin");
    EXPECT_EQ(index.at("bands").get<std::vector<int>>(), kit().bands());
    EXPECT_EQ(index.at("reference_band").get<int>(), kit().reference());

    const fs::path bundle = root_->path() / "reference.mlmodelc";
    programkit::writeNemotron3ProgramBundle(bundle, kit(), {G::chunkLen, G::left, G::right, G::fifo, G::cache});
    const auto model = coreml::MLModel::load(bundle);
    const auto value = [](std::shared_ptr<coreml::MLMultiArray> a) {
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const auto result = model->prediction(coreml::MLDictionaryFeatureProvider({
        {"chunk", value(nemotron3FormulaArray({1, G::melFrames, 128}, 0))},
        {"chunk_lengths", value(lengthArray(G::chunkLength))},
        {"spkcache", value(nemotron3FormulaArray({1, G::cache, 512}, 5))},
        {"spkcache_lengths", value(lengthArray(G::cacheLength))},
        {"fifo", value(nemotron3FormulaArray({1, G::fifo, 512}, 9))},
        {"fifo_lengths", value(lengthArray(G::fifoLength))},
    }));
    // The slots' values are fp32 roundings of 0.95 and 0.02; the means are computed in fp32.
    testsupport::expectFloat64Reference(
        index, reference, [&](const std::string& name) { return result->featureValue(name)->multiArrayValue(); },
        [](const std::string& name, double) { return name == "chunk_pre_encode_embs" ? 1e-5 : 1e-7; });
}

}  // namespace
}  // namespace vocalith
