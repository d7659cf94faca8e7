// LocalVQE over its model written as an ML program (LocalVqeProgramWriter.hpp) that the runtime
// runs: what the enhancer gives through the stand-in it gives through the runtime; fetched from the
// hub and run on recorded voices it keeps its invariants; and one call computes what a float64 peer
// of the program computes.
#include "Vocalith/Enhancement/LocalVqeManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tests/support/Caught.hpp"
#include "tools/programkit/LocalVqeProgramWriter.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

#ifndef VOCALITH_LOCALVQE_FIXTURES
#error "VOCALITH_LOCALVQE_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// Values whose sums and differences are exact in float, so mic − ref gives the speech back bit for bit.
std::vector<float> exactVqeSignal(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> value(-4096, 4096);
    std::vector<float> samples(count);
    for (auto& s : samples) s = static_cast<float>(value(generator)) / 8192.0f;
    return samples;
}

// The clip pushed in pieces of 0 to 5000 samples and flushed.
std::vector<float> enhancedInPieces(LocalVqeStream& s, const std::vector<float>& mic, const std::vector<float>& ref,
                                    unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<float> output;
    for (size_t at = 0; at < mic.size();) {
        const size_t n = std::min(mic.size() - at, std::uniform_int_distribution<size_t>(0, 5000)(generator));
        const auto part = s.enhance(std::span(mic).subspan(at, n), std::span(ref).subspan(at, n));
        output.insert(output.end(), part.begin(), part.end());
        at += n;
    }
    const auto tail = s.flush();
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

// The program bundles are written once for the executable and shared by the rows.
class LocalVqeProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("localvqe-programs");
        for (int n : {256, 4096}) {
            programkit::writeLocalVqeProgramBundle(bundle("program", n), n);
            coreml::testing::writeBundle(bundle("standin", n), testsupport::localVqeDelayBundle(n));
        }
    }
    static void TearDownTestSuite() { root_.reset(); }
    static fs::path bundle(const std::string& kind, int n) {
        return root_->path() / (kind + "-" + std::to_string(n) + ".mlmodelc");
    }
    static std::unique_ptr<LocalVqeStream> stream(const std::string& kind, int n) {
        return std::make_unique<LocalVqeStream>(coreml::MLModel::load(bundle(kind, n)), n);
    }

    static inline std::unique_ptr<harness::TempFolder> root_;
};

// Both builds return what the stand-ins return: as many samples per push and flush, and the clip
// aligned with its input sample for sample, mic − ref exactly, over any push sizes.
TEST_F(LocalVqeProgramTest, TheProgramsEnhanceAsTheStandInsDo) {
    EXPECT_FALSE(fs::exists(bundle("program", 256) / "standin.json"));
    struct Case {
        int samplesPerCall;
        std::vector<size_t> pushes;
        std::vector<size_t> returned;  // per push
        size_t flushed;
    };
    const Case cases[] = {
        {256, {300, 212}, {0, 256}, 256}, {4096, {5000}, {3840}, 1160}, {4096, {100}, {0}, 100},
        {256, {1000}, {512}, 488},        {256, {0, 0}, {0, 0}, 0},     {256, {256}, {0}, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samplesPerCall);
        auto program = stream("program", c.samplesPerCall);
        auto standIn = stream("standin", c.samplesPerCall);
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            const auto mic = exactVqeSignal(c.pushes[i], static_cast<unsigned>(i));
            const std::vector<float> ref(mic.size(), 0.0f);
            const auto out = program->enhance(mic, ref);
            EXPECT_EQ(out.size(), c.returned[i]) << "push " << i;
            EXPECT_EQ(out, standIn->enhance(mic, ref)) << "push " << i;
        }
        const auto tail = program->flush();
        EXPECT_EQ(tail.size(), c.flushed);
        EXPECT_EQ(tail, standIn->flush());
        EXPECT_TRUE(program->flush().empty());
    }
    for (int n : {256, 4096}) {
        for (unsigned seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(n);
            const size_t length = 1 + seed * 7919;
            const auto speech = exactVqeSignal(length, seed + 10);
            const auto ref = exactVqeSignal(length, seed + 20);
            std::vector<float> mic(length);
            for (size_t i = 0; i < length; ++i) mic[i] = speech[i] + ref[i];
            EXPECT_EQ(enhancedInPieces(*stream("program", n), mic, ref, seed), speech) << "seed " << seed;
        }
    }
}

// Streams sharing one model keep their own states: pushes taking turns on two streams give each
// its own clip back, whatever the runtime keeps of one call's outputs when the next call runs.
TEST_F(LocalVqeProgramTest, StreamsSharingAModelKeepTheirOwnStates) {
    for (int n : {256, 4096}) {
        SCOPED_TRACE(n);
        const auto model = coreml::MLModel::load(bundle("program", n));
        LocalVqeStream a(model, n), b(model, n);
        const auto first = exactVqeSignal(9000, 1), second = exactVqeSignal(9000, 2);
        const std::vector<float> silent(1500, 0.0f);
        std::vector<float> fromA, fromB;
        for (size_t at = 0; at < first.size(); at += 1500) {
            const auto partA = a.enhance(std::span(first).subspan(at, 1500), silent);
            const auto partB = b.enhance(std::span(second).subspan(at, 1500), silent);
            fromA.insert(fromA.end(), partA.begin(), partA.end());
            fromB.insert(fromB.end(), partB.begin(), partB.end());
        }
        const auto tailA = a.flush(), tailB = b.flush();
        fromA.insert(fromA.end(), tailA.begin(), tailA.end());
        fromB.insert(fromB.end(), tailB.begin(), tailB.end());
        EXPECT_EQ(fromA, first);
        EXPECT_EQ(fromB, second);
    }
}

// A hostile model whose state output is shorter than its state input: the first call's tail is
// refused as the second call's input, which fails the push with modelProcessingFailed and drops
// the clip; samples that are no numbers pass through as they came.
TEST_F(LocalVqeProgramTest, AStateThatDoesNotFitItsInputFailsThePush) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"mic", programkit::tensorType("fp32", {1, 256})},
                    {"ref", programkit::tensorType("fp32", {1, 256})},
                    {"in_tail", programkit::tensorType("fp32", {1, 256})}};
    std::mt19937 unused;
    programkit::ProgramBuilder p(f, unused, programkit::ProgramWeightPrecision::fp16, 1, false);
    p.named("enhanced", {1, 256}, "sub", {{"x", programkit::arg("mic")}, {"y", programkit::arg("ref")}}, "fp32");
    p.named("out_tail", {1, 128}, "slice_by_index",
            {{"begin", programkit::arg(p.ints({0, 0}))},
             {"end", programkit::arg(p.ints({1, 128}))},
             {"x", programkit::arg("in_tail")}},
            "fp32");
    f.outputs = {"enhanced", "out_tail"};
    const fs::path hostile = writer.write(root_->path() / "hostile.mlmodelc", programkit::MilSpelling::v1_3);
    LocalVqeStream s(coreml::MLModel::load(hostile), 256);
    const auto signal = exactVqeSignal(600, 3);
    const std::vector<float> silent(600, 0.0f);
    const auto error = testsupport::caught<LocalVqeError>([&] { s.enhance(signal, silent); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::string(error->what()).starts_with("LocalVQE processing failed: ")) << error->what();
    EXPECT_TRUE(s.flush().empty());  // the clip was dropped

    auto program = stream("program", 256);
    std::vector<float> odd = exactVqeSignal(1000, 4);
    odd[300] = std::nanf("");
    odd[301] = INFINITY;
    const auto out = enhancedInPieces(*program, odd, std::vector<float>(1000, 0.0f), 5);
    ASSERT_EQ(out.size(), odd.size());
    EXPECT_TRUE(std::isnan(out[300]));
    EXPECT_EQ(out[301], INFINITY);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 300, odd.begin()));
}

class LocalVqeProgramHubTest : public LocalVqeProgramTest {
protected:
    void SetUp() override {
        // The repository holds all four builds; a configuration fetches its own alone.
        for (auto variant : {LocalVqeVariant::v13, LocalVqeVariant::v12})
            for (auto chunk : {LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms})
                programkit::writeLocalVqeProgramBundle(staging_ / ModelNames::LocalVQE::modelFile(variant, chunk),
                                                       samplesPerCall(chunk));
        session_.hub().addFolder(std::string(remotePath(Repo::localVqe)), "main", staging_.path());
    }
    fs::path cache() const { return data_ / "Vocalith" / "Models" / std::string(folderName(Repo::localVqe)); }

    harness::TempFolder staging_{"localvqe-hub"};
    harness::TempFolder data_{"localvqe-data"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", data_.path().string()};
    testsupport::LoopbackHubSession session_;
};

// A build fetched from the hub (after a fetch cancelled part way) enhances recorded voices over a
// recorded far end into the near voice, as long as the microphone's recording, files alike; the
// tail carried from block to block reaches the next clip only without a reset; a cancelled push
// leaves the clip as it was.
TEST_F(LocalVqeProgramHubTest, RecordedVoicesFetchedFromTheHubKeepTheInvariants) {
    LocalVqeConfig config;
    config.variant = LocalVqeVariant::v12;
    config.chunk = LocalVqeChunk::realtime16ms;
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source cancel;
#pragma GCC diagnostic pop
    const std::stop_token token = cancel.get_token();
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
        LocalVqeManager(
            config, [&](const DownloadProgress&) { cancel.request_stop(); }, token);
    }));
    LocalVqeManager manager(config);
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(cache()))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), cache()).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"localvqe-v1.2-1.3M-16ms.mlmodelc/coremldata.bin",
                                               "localvqe-v1.2-1.3M-16ms.mlmodelc/metadata.json",
                                               "localvqe-v1.2-1.3M-16ms.mlmodelc/model.mil"}));

    const auto near = harness::recordingAt16k(harness::alsaSoundsFolder() / "Front_Left.wav");
    auto far = harness::recordingAt16k(harness::alsaSoundsFolder() / "Rear_Right.wav");
    far.resize(near.size() + 3000, 0.0f);  // a longer far end: the file is cut to the microphone's length
    std::vector<float> mic(near.size());
    for (size_t i = 0; i < near.size(); ++i) mic[i] = near[i] + far[i];
    const std::vector<float> ref(far.begin(), far.begin() + static_cast<std::ptrdiff_t>(near.size()));
    const auto enhanced = manager.process(mic, ref);
    ASSERT_EQ(enhanced.size(), near.size());
    for (size_t i = 0; i < near.size(); ++i) ASSERT_NEAR(enhanced[i], near[i], 1e-6) << i;
    const auto micFile = testsupport::writeFloatWav(staging_ / "mic.wav", 16000, {mic});
    const auto farFile = testsupport::writeFloatWav(staging_ / "far.wav", 16000, {far});
    EXPECT_EQ(manager.process(micFile, farFile), enhanced);
    const auto alone = manager.process(micFile, std::nullopt);
    EXPECT_EQ(alone, manager.process(mic));

    // Two clips on one stream: the first clip's last samples wait in the carried tail.
    const std::span<const float> first = std::span(mic).first(1000), second = std::span(mic).subspan(1000, 1000);
    const std::vector<float> silent(1000, 0.0f);
    auto s = manager.makeStream();
    s->enhance(first, silent);
    const auto continued = s->enhance(second, silent);
    s->reset();
    s->enhance(first, silent);
    s->reset();
    const auto restarted = s->enhance(second, silent);
    ASSERT_EQ(continued.size(), 1024u);
    EXPECT_TRUE(std::equal(continued.begin(), continued.end(), mic.begin() + 512));
    ASSERT_EQ(restarted.size(), 512u);
    EXPECT_TRUE(std::equal(restarted.begin(), restarted.end(), second.begin()));

    // A push whose stop is already requested fails before it touches the clip.
    s->reset();
    s->enhance(first, silent);
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { s->enhance(second, silent, token); }));
    EXPECT_EQ(s->enhance(second, silent), continued);
}

// ((i·37 + salt) mod 41 − 20) / divisor at flat index i, as make_localvqe_reference.py computes it,
// then rounded to fp32.
float vqeFormula(int64_t i, int64_t salt, double divisor) {
    return static_cast<float>(static_cast<double>((i * 37 + salt) % 41 - 20) / divisor);
}

// One call of the 256 ms program on formula inputs both sides compute gives what
// make_localvqe_reference.py computes in float64 (fixtures/): the carried tail exactly, and the
// differences as fp32 roundings of the exact ones (values below 10: within 1e-6).
TEST_F(LocalVqeProgramTest, OneCallComputesWhatItsFloat64PeerComputes) {
    const auto index = testsupport::readReference(VOCALITH_LOCALVQE_FIXTURES, "localvqe_reference.json");
    const auto reference =
        testsupport::readFloat64Values(fs::path(VOCALITH_LOCALVQE_FIXTURES) / "localvqe_reference.bin");
    const int n = index.at("samples_per_call").get<int>();
    ASSERT_EQ(n, 4096);

    const auto array = [](int64_t count, int64_t salt, double divisor) {
        auto a = coreml::MLMultiArray::make({1, count}, coreml::MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < count; ++i) a->dataAs<float>()[i] = vqeFormula(i, salt, divisor);
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const auto result = coreml::MLModel::load(bundle("program", n))
                            ->prediction(coreml::MLDictionaryFeatureProvider(
                                {{"mic", array(n, 0, 7)}, {"ref", array(n, 5, 3)}, {"in_tail", array(256, 9, 11)}}));
    testsupport::expectFloat64Reference(
        index, reference, [&](const std::string& name) { return result->featureValue(name)->multiArrayValue(); },
        [](const std::string&, double) { return 1e-6; });
}

}  // namespace
}  // namespace vocalith
