// CUA-S1-FORMS over its model written as an ML program (CuaProgramWriter.hpp) that the runtime
// runs: the decisions the stand-in gives come through the runtime, from a compiled bundle or a
// package; fetched from the hub and asked about real sentences it keeps its invariants; and one call
// computes what a float64 peer of the program computes.
#include "Vocalith/Decision/CuaS1FormsManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/CuaProgramWriter.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>

#ifndef VOCALITH_CUA_FIXTURES
#error "VOCALITH_CUA_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;

platform::net::URL cuaFileURL(const fs::path& path) { return *platform::net::URL::parse("file://" + path.string()); }

struct CuaQuestion {
    std::string context;
    std::vector<std::string> options;
};

// Contexts and options of every kind the encoder makes: overlaps, ties, cuts at both limits, the
// smallest and largest byte values, multi-byte characters, 32 options.
std::vector<CuaQuestion> cuaQuestions() {
    std::vector<std::string> many;
    for (int i = 0; i < 32; ++i) many.push_back(std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i));
    return {
        {"abc", {"a", "abc", "cab"}},
        {"xyz", {"a", "b", "c", "d"}},
        {std::string(300, 'a'), {"b", std::string(100, 'a')}},
        {std::string("\x01\xff z", 4), {std::string("\xff", 1), std::string("\x01", 1), "zz"}},
        {"café crème", {"creme", "crème brûlée", "cafe"}},
        {"Q7 and A3", many},
    };
}

// The program is written once for the executable, as a bundle and as a package.
class CuaS1FormsProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<harness::TempFolder>("cua-programs");
        programkit::writeCuaProgramBundle(root_->path() / "Cua.mlmodelc");
        programkit::writeCuaProgramBundle(root_->path() / "Cua.mlpackage");
        coreml::testing::writeBundle(root_->path() / "StandIn.mlmodelc", testsupport::cuaOverlapBundle());
    }
    static void TearDownTestSuite() { root_.reset(); }
    static std::unique_ptr<CuaS1FormsManager> loaded(const std::string& name) {
        return CuaS1FormsManager::load(cuaFileURL(root_->path() / name), coreml::MLComputeUnits::cpuOnly);
    }

    static inline std::unique_ptr<harness::TempFolder> root_;
};

// A stop asked from inside the model's prediction ends it there (it would run for hours else) and the
// call ends with a cancellation; the manager then decides as one never stopped.
TEST_F(CuaS1FormsProgramTest, AStopInsideThePredictionEndsTheCall) {
    const harness::TempFolder scratch("cua-seam");
    fs::copy(root_->path() / "Cua.mlmodelc", scratch / "Cua.mlmodelc", fs::copy_options::recursive);
    testsupport::markForPredictionSeam(scratch / "Cua.mlmodelc");
    const auto manager = CuaS1FormsManager::load(cuaFileURL(scratch / "Cua.mlmodelc"), coreml::MLComputeUnits::cpuOnly);
    {
        std::stop_source stop;
        const testsupport::ArmedPredictionSeam seam(1, [&stop] { stop.request_stop(); });
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
            manager->score("abc", {"a", "abc", "cab"}, stop.get_token());
        }));
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
    }
    const auto after = manager->score("abc", {"a", "abc", "cab"});
    const auto fresh = loaded("Cua.mlmodelc")->score("abc", {"a", "abc", "cab"});
    EXPECT_EQ(after.selectedIndex, fresh.selectedIndex);
    EXPECT_EQ(after.probabilities, fresh.probabilities);
}

// The bundle and the package (compiled by the runtime, from a copy when a link leads out of it)
// give the stand-in's logits, probabilities and choices; the model's own probabilities, computed in
// fp16, lie within fp16's rounding of the stand-in's and are exactly 0 past the options.
TEST_F(CuaS1FormsProgramTest, TheProgramDecidesAsTheStandInDoes) {
    EXPECT_FALSE(fs::exists(root_->path() / "Cua.mlmodelc" / "standin.json"));
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (root_->path() / "tmp").string());
    fs::create_directories(root_->path() / "tmp");
    // A package whose model file is a link to one outside it.
    const fs::path linked = root_->path() / "Linked.mlpackage";
    fs::copy(root_->path() / "Cua.mlpackage", linked, fs::copy_options::recursive);
    const fs::path model = linked / "Data" / "com.apple.CoreML" / "model.mlmodel";
    fs::rename(model, root_->path() / "outside.mlmodel");
    fs::create_symlink(root_->path() / "outside.mlmodel", model);

    const auto standIn = loaded("StandIn.mlmodelc");
    for (const std::string name : {"Cua.mlmodelc", "Cua.mlpackage", "Linked.mlpackage"}) {
        SCOPED_TRACE(name);
        const auto program = loaded(name);
        for (const auto& q : cuaQuestions()) {
            SCOPED_TRACE(q.context);
            const auto got = program->score(q.context, q.options);
            const auto want = standIn->score(q.context, q.options);
            EXPECT_EQ(got.logits, want.logits);
            EXPECT_EQ(got.probabilities, want.probabilities);
            EXPECT_EQ(got.selectedIndex, want.selectedIndex);
            EXPECT_EQ(got.selectedOption, want.selectedOption);
            EXPECT_EQ(got.contextWasTruncated, want.contextWasTruncated);
            EXPECT_EQ(got.truncatedOptionIndices, want.truncatedOptionIndices);
            ASSERT_EQ(got.rawProbabilities.size(), want.rawProbabilities.size());
            for (size_t i = 0; i < got.rawProbabilities.size(); ++i)
                EXPECT_NEAR(got.rawProbabilities[i], want.rawProbabilities[i], 1e-3 * want.rawProbabilities[i] + 1e-7)
                    << i;
        }
    }
    const auto first = loaded("Cua.mlmodelc")->score("abc", {"a", "abc", "cab"});
    EXPECT_EQ(first.logits, (std::vector<float>{1, 3, 3}));
    EXPECT_EQ(first.selectedOption, "abc");
    // The linked package's copy is gone; what is left are the compiler's outputs.
    for (const auto& entry : fs::directory_iterator(root_->path() / "tmp"))
        EXPECT_TRUE(entry.path().filename().string().starts_with("coreml-compiled-")) << entry.path();
}

class CuaS1FormsProgramHubTest : public CuaS1FormsProgramTest {
protected:
    void SetUp() override {
        programkit::writeCuaProgramBundle(staging_ / std::string(ModelNames::CuaS1Forms::modelFile));
        session_.hub().addFolder(std::string(remotePath(Repo::cuaS1Forms)), "main", staging_.path());
    }

    harness::TempFolder staging_{"cua-hub"};
    harness::TempFolder models_{"cua-models"};
    testsupport::LoopbackHubSession session_;
};

// Fetched from the hub (after a fetch cancelled part way) and asked which of the spoken sentences
// fits a context drawn from one: one probability per option, in [0, 1], summing to 1, the choice
// the most probable option; the same question gives the same answer whatever was asked between
// (nothing carries over); a stopped call does nothing.
TEST_F(CuaS1FormsProgramHubTest, SentencesFetchedFromTheHubKeepTheInvariants) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source cancel;
#pragma GCC diagnostic pop
    const std::stop_token token = cancel.get_token();
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] {
        CuaS1FormsManager::load(
            models_.path(), coreml::MLComputeUnits::cpuOnly, [&](const DownloadProgress&) { cancel.request_stop(); },
            token);
    }));
    const auto manager = CuaS1FormsManager::load(models_.path(), coreml::MLComputeUnits::cpuOnly);
    const fs::path cache = models_ / std::string(folderName(Repo::cuaS1Forms));
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(cache))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), cache).string());
    std::sort(files.begin(), files.end());
    const std::string bundle(ModelNames::CuaS1Forms::modelFile);
    EXPECT_EQ(files,
              (std::vector<std::string>{bundle + "/coremldata.bin", bundle + "/metadata.json", bundle + "/model.mil"}));

    const auto& sentences = harness::spokenSentences();
    std::vector<std::string> options(sentences.begin(), sentences.end());
    options.push_back("0123456789");
    for (size_t asked = 0; asked < sentences.size(); ++asked) {
        SCOPED_TRACE(asked);
        const std::string context = sentences[asked].substr(0, 40);
        const auto result = manager->score(context, options);
        ASSERT_EQ(result.probabilities.size(), options.size());
        ASSERT_EQ(result.rawProbabilities.size(), options.size());
        ASSERT_EQ(result.logits.size(), options.size());
        for (size_t i = 0; i < options.size(); ++i) {
            EXPECT_GE(result.probabilities[i], 0.0f);
            EXPECT_LE(result.probabilities[i], 1.0f);
            EXPECT_GE(result.logits[i], 0.0f);
            EXPECT_LE(result.logits[i], 256.0f);
            EXPECT_NEAR(result.rawProbabilities[i], result.probabilities[i], 2e-3);
        }
        EXPECT_NEAR(std::accumulate(result.probabilities.begin(), result.probabilities.end(), 0.0), 1.0, 1e-6);
        EXPECT_EQ(result.probabilities[static_cast<size_t>(result.selectedIndex)],
                  *std::max_element(result.probabilities.begin(), result.probabilities.end()));
        EXPECT_EQ(result.logits.back(), 0.0f);  // no digit in any sentence's first words
        manager->score("0123", {"987", "x"});
        const auto again = manager->score(context, options);
        EXPECT_EQ(again.logits, result.logits);
        EXPECT_EQ(again.rawProbabilities, result.rawProbabilities);
    }
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { manager->score("abc", {"a", "b"}, token); }));
}

// (k·37 + salt) mod 263 at flat index i of rows of `row` ids, k being i with its place in its row
// taken modulo `period`, as make_cua_reference.py computes it: ids of 0 … 262 (some past the byte
// values, counting as none), each row repeating its first ids after `period`.
int32_t cuaFormula(int64_t i, int64_t salt, int64_t row, int64_t period) {
    const int64_t k = i / row * row + i % row % period;
    return static_cast<int32_t>((k * 37 + salt) % 263);
}

// One call on formula ids, some outside the byte values, gives what make_cua_reference.py computes
// in float64 (fixtures/): the logits exactly (counts of shared byte values), the probabilities
// within fp16's rounding of a softmax computed in fp16, 0 on empty slots.
TEST_F(CuaS1FormsProgramTest, OneCallComputesWhatItsFloat64PeerComputes) {
    const auto index = testsupport::readReference(VOCALITH_CUA_FIXTURES, "cua_reference.json");
    const auto reference = testsupport::readFloat64Values(fs::path(VOCALITH_CUA_FIXTURES) / "cua_reference.bin");
    const auto live = index.at("live_slots").get<int64_t>();

    const auto ids = [](std::vector<int64_t> shape, const std::function<int32_t(int64_t)>& id) {
        auto a = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
        for (int64_t i = 0; i < a->count(); ++i) a->dataAs<int32_t>()[i] = id(i);
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const auto result = coreml::MLModel::load(root_->path() / "Cua.mlmodelc")
                            ->prediction(coreml::MLDictionaryFeatureProvider(
                                {{"context_ids", ids({1, 224}, [](int64_t i) { return cuaFormula(i, 3, 224, 150); })},
                                 {"option_ids", ids({1, 32, 96}, [](int64_t i) { return cuaFormula(i, 11, 96, 64); })},
                                 {"option_mask", ids({1, 32}, [&](int64_t i) { return int32_t{i < live}; })}}));
    testsupport::expectFloat64Reference(
        index, reference,
        [&](const std::string& name) {
            const auto values = result->featureValue(name)->multiArrayValue();
            EXPECT_EQ(values->dataType(), coreml::MLMultiArrayDataType::float32);
            return values;
        },
        [](const std::string& name, double expected) { return name == "logits" ? 0.0 : 1e-3 * expected; });
}

// The model is loaded under the manager's cap on a prediction's work, from a compiled folder and
// through the hub: a prediction declaring one operation more is refused with the model's error, one
// declaring the cap itself gives the choice of a model loaded without it.
TEST_F(CuaS1FormsProgramHubTest, TheModelRunsUnderTheManagersWorkCap) {
    const std::string bundle(ModelNames::CuaS1Forms::modelFile);
    testsupport::markForPredictionSeam(staging_ / bundle);
    session_.hub().addFolder(std::string(remotePath(Repo::cuaS1Forms)), "main", staging_.path());
    const harness::TempFolder scratch("cua-cap");
    fs::copy(root_->path() / "Cua.mlmodelc", scratch / "Cua.mlmodelc", fs::copy_options::recursive);
    testsupport::markForPredictionSeam(scratch / "Cua.mlmodelc");
    const std::int64_t cap = CuaS1FormsManager::maxElementOperations;
    const auto fresh = loaded("Cua.mlmodelc")->score("abc", {"a", "abc", "cab"});
    const std::function<std::unique_ptr<CuaS1FormsManager>()> loads[] = {
        [&] { return CuaS1FormsManager::load(cuaFileURL(scratch / "Cua.mlmodelc"), coreml::MLComputeUnits::cpuOnly); },
        [&] { return CuaS1FormsManager::load(models_.path(), coreml::MLComputeUnits::cpuOnly); },
    };
    for (const auto& load : loads) {
        const auto manager = load();
        {
            const testsupport::ArmedPredictionSeam seam(0, nullptr, cap + 1);
            const auto error = testsupport::caught<coreml::MLModelError>([&] {
                manager->score("abc", {"a", "abc", "cab"});
            });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::resourceLimit);
            EXPECT_NE(std::string(error->what()).find(std::to_string(cap) + " element operations"), std::string::npos)
                << error->what();
        }
        const testsupport::ArmedPredictionSeam seam(0, nullptr, cap);
        const auto capped = manager->score("abc", {"a", "abc", "cab"});
        EXPECT_EQ(seam.record().runs, 1);
        EXPECT_EQ(seam.record().cap, cap);
        EXPECT_EQ(capped.selectedIndex, fresh.selectedIndex);
        EXPECT_EQ(capped.probabilities, fresh.probabilities);
    }
}

}  // namespace
}  // namespace vocalith
