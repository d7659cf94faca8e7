/*
 * Drives the transform with small model bundles written to a temporary folder, so batching, length
 * checks, failures and cancellation show without a real model. A test describes a model as JSON,
 * loads it through the fixture and compares the returned rows with values computed by hand. Models
 * of the recorder kind also log the row count of a call in a process-wide list, which is how the
 * warm-up and the batch sizes become visible. That list outlives a fixture, so it is emptied
 * before a test starts.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/CallLog.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/RecordingExecutor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

// Rows per model call of the built-in "plda-rho", across every recorder made.
testsupport::CallLog<std::int64_t>& callLog() {
    static testsupport::CallLog<std::int64_t> log;
    return log;
}

// The row count may range from 1 to 32, which sets the largest batch; the widths are fixed at 256
// in and 128 out. Another output name gives a model that loads but has no "rho", and the failures
// key is left out entirely when null.
nlohmann::json pldaDescription(const std::string& kind, const std::string& output = "rho",
                               nlohmann::json failures = nullptr) {
    nlohmann::json description = {
        {"functions",
         {{{"name", "main"},
           {"inputs", {{{"name", "embeddings"}, {"shape", {1, 256}}, {"shapeRange", {{1, 32}, {256, 256}}}}}},
           {"outputs", {{{"name", output}, {"shape", {1, 128}}, {"shapeRange", {{1, 32}, {128, 128}}}}}},
           {"executor", {{"kind", kind}}}}}}};
    if (!failures.is_null()) description["failures"] = failures;
    return description;
}

class PLDATransformTest : public ::testing::Test {
protected:
    void SetUp() override {
        coreml::standin::registerExecutor("plda-rho-recorder", [](const nlohmann::json& params, const auto& d) {
            return std::make_unique<coreml::standin::RecordingExecutor>(
                "plda-rho", params, d, [](const coreml::standin::Invocation& invocation) {
                    // Dimension 0 is the number of embeddings in the call, so a warm-up logs 1 and
                    // a full batch 32.
                    callLog().add(invocation.inputs.at("embeddings").multiArrayValue()->shape()[0]);
                });
        });
        callLog().clear();
    }

    std::shared_ptr<const coreml::MLModel> model(const nlohmann::json& description) {
        // The counter gives a second model in the same test its own folder, PldaRho2.mlmodelc
        // after PldaRho1.mlmodelc, instead of writing over the first.
        const auto path = folder_ / ("PldaRho" + std::to_string(++bundles_) + ".mlmodelc");
        coreml::testing::writeBundle(path, description);
        return coreml::MLModel::load(path);
    }

    std::vector<std::int64_t> calls() { return callLog().calls(); }

    static std::vector<float> embedding(int seed) {
        std::vector<float> e(256);
        // Values are multiples of 1/8 from 0 to 1.5, so sums of two are exact in float and can be
        // compared with equality. Seed 1 starts 31 % 13 = 5, giving 0.625, then 38 % 13 = 12,
        // giving 1.5.
        for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<float>((seed * 31 + int(i) * 7) % 13) / 8.0f;
        return e;
    }

    harness::TempFolder folder_{"plda-transform"};
    int bundles_ = 0;
};

TEST_F(PLDATransformTest, BatchesOfThirtyTwoInOrder) {
    const PLDATransform plda(model(pldaDescription("plda-rho-recorder")), std::vector<double>(128, 2.0));
    std::vector<std::vector<float>> embeddings;
    // Embeddings repeat every 13 seeds, but rows 32 apart differ, so swapped batches would fail
    // the comparison below.
    for (int i = 0; i < 70; ++i) embeddings.push_back(embedding(i));
    const auto rows = plda.transform(embeddings);
    // One warm-up of one row, then 32, 32 and 6.
    EXPECT_EQ(calls(), (std::vector<std::int64_t>{1, 32, 32, 6}));
    ASSERT_EQ(rows.size(), 70u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 128u);
        // Output j is the sum of inputs 2j and 2j + 1: row 1 starts with 0.625 + 1.5 = 2.125.
        for (std::size_t j = 0; j < 128; ++j)
            ASSERT_EQ(rows[i][j], double(embeddings[i][2 * j] + embeddings[i][2 * j + 1])) << i << "," << j;
    }
    EXPECT_EQ(plda.phiParameters(), std::vector<double>(128, 2.0));

    // Each call warms up again; the single form gives the first row.
    const auto one = plda.transform(embeddings[3]);
    EXPECT_EQ(one, rows[3]);
    EXPECT_EQ(calls(), (std::vector<std::int64_t>{1, 32, 32, 6, 1, 1}));
}

TEST_F(PLDATransformTest, RefusesWrongLengthsBeforeAnyCall) {
    const PLDATransform plda(model(pldaDescription("plda-rho-recorder")), {});
    // An empty list returns early with no warm-up, as the empty call log at the end confirms.
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    // Two valid embeddings come first, so a transform that checked lengths while batching would
    // already have called the model. Of the two wrong lengths, the message names the first, 255,
    // not 3.
    std::vector<std::vector<float>> embeddings = {embedding(0), embedding(1), std::vector<float>(255, 1.0f),
                                                  std::vector<float>(3, 1.0f)};
    const auto error = testsupport::caught<OfflineDiarizationError>([&] { plda.transform(embeddings); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
    EXPECT_STREQ(error->what(), "Invalid configuration: Expected 256-dim embeddings, got 255");
    // The single form words its message in the singular, "embedding", so the two paths can be told
    // apart.
    const auto single =
        testsupport::caught<OfflineDiarizationError>([&] { plda.transform(std::vector<float>(257, 0.0f)); });
    ASSERT_TRUE(single);
    EXPECT_STREQ(single->what(), "Invalid configuration: Expected 256-dim embedding, got 257");
    EXPECT_TRUE(calls().empty());
}

TEST_F(PLDATransformTest, FailedWarmupIsLoggedAndIgnored) {
    testsupport::LogCapture logs;
    // The injected failure is used up by the warm-up, so the real prediction after it succeeds and
    // still returns its row.
    const PLDATransform plda(model(pldaDescription("plda-rho", "rho", {{"prediction", 1}})), {});
    const auto rows = plda.transform(std::vector<std::vector<float>>{embedding(4)});
    ASSERT_EQ(rows.size(), 1u);
    const auto lines = logs.lines("OfflinePLDA", platform::LogType::debug);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("PLDA warmup skipped due to error: ", 0), 0u) << lines[0];
}

TEST_F(PLDATransformTest, MissingOutputAndCancellation) {
    // The model runs but names its output "other", so the error arises when the result is read,
    // not when the model is loaded.
    const PLDATransform silent(model(pldaDescription("zeros", "other")), {});
    const auto error = testsupport::caught<OfflineDiarizationError>([&] { silent.transform({embedding(0)}); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Processing failed: PldaRho model did not produce rho output");

    const PLDATransform plda(model(pldaDescription("plda-rho-recorder")), {});
    std::stop_source stop;
    // The stop is requested before the call, so the token is already stopped on entry.
    stop.request_stop();
    EXPECT_THROW(plda.transform({embedding(0)}, stop.get_token()), platform::CancellationError);
    EXPECT_TRUE(calls().empty());  // the stop reaches into the warm-up as well
}

TEST_F(PLDATransformTest, Score) {
    // Scoring needs neither a model nor parameters, so null and an empty vector are enough here.
    const PLDATransform plda(nullptr, {});
    std::vector<double> a(128), b(128, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(double(i)) + 0.1;
    EXPECT_NEAR(plda.score(a, a), 1.0, 1e-15);
    // A zero vector has no direction; the score is exactly 0 rather than the NaN a division by its
    // zero length would give.
    EXPECT_EQ(plda.score(a, b), 0.0);
    EXPECT_EQ(plda.score(a, std::vector<double>(127, 1.0)), 0.0);
    // Equal lengths are not enough: two identical vectors of 3 score 0 because the length must be
    // 128.
    EXPECT_EQ(plda.score(std::vector<double>(3, 1.0), std::vector<double>(3, 1.0)), 0.0);
    std::vector<double> negated = a;
    for (double& x : negated) x = -x;
    EXPECT_NEAR(plda.score(a, negated), -1.0, 1e-15);
}

}  // namespace
}  // namespace vocalith
