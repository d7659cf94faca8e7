/*
 * Covers the text and JSON forms of ASRPerformanceMetrics and the session life of ProgressEmitter.
 * The metrics tests share one sample record whose GPU figure is unset, and set that figure where
 * its presence matters. The progress tests open a session, report values, end it by finishing or
 * failing, and read the stream until it is empty or throws.
 */
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"
#include "Vocalith/Shared/ProgressEmitter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vocalith::ASRPerformanceMetrics;
using vocalith::ProgressEmitter;
using vocalith::ProgressStream;

// Leaves gpuUtilization unset, which the summary shows as N/A and the JSON leaves out.
ASRPerformanceMetrics sample() {
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = 0.0123;
    metrics.encoderTime = 0.5;
    metrics.decoderTime = 0.25;
    metrics.totalProcessingTime = 0.8;
    metrics.rtfx = 120.44f;
    metrics.peakMemoryMB = 512;
    return metrics;
}

TEST(PerformanceMetrics, SummaryText) {
    auto metrics = sample();
    // Times are rounded to three decimals and the other figures to one: 0.0123 gives 0.012s and
    // 120.44 gives 120.4x.
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 0.250s\n- Total: 0.800s\n"
              "- RTFx: 120.4x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 37.26f;
    const std::string summary = metrics.summary();
    // Takes the text after the last newline, so the GPU figure has to stay the final line; 37.26
    // rounds to 37.3.
    EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 37.3%");
}

TEST(PerformanceMetrics, JsonRoundTripWithFieldNamesAsKeys) {
    auto metrics = sample();
    nlohmann::json json = metrics;
    // Compares the exact text: keys in alphabetical order, 120.44 without the extra digits a float
    // shows when widened to double, and no gpuUtilization key.
    EXPECT_EQ(json.dump(),
              R"({"decoderTime":0.25,"encoderTime":0.5,"peakMemoryMB":512.0,"preprocessorTime":0.0123,"rtfx":120.44,)"
              R"("totalProcessingTime":0.8})");
    EXPECT_EQ(json.get<ASRPerformanceMetrics>(), metrics);

    metrics.gpuUtilization = 37.26f;
    json = metrics;
    EXPECT_EQ(json.at("gpuUtilization").dump(), "37.26");
    EXPECT_EQ(json.get<ASRPerformanceMetrics>(), metrics);
}

TEST(PerformanceMetrics, DecodingRequiresEveryKeyButTheGpuFigure) {
    nlohmann::json json = sample();
    EXPECT_FALSE(json.get<ASRPerformanceMetrics>().gpuUtilization);
    for (const char* key :
         {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx", "peakMemoryMB"}) {
        // Works on a fresh copy in each pass, so exactly one key is absent at a time.
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), nlohmann::json::exception) << key;
    }
    nlohmann::json wrongType = json;
    wrongType["rtfx"] = "fast";
    EXPECT_THROW(wrongType.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
    nlohmann::json tooLarge = json;
    // 1e300 is a valid JSON number but lies beyond the range of a float; decoding must throw and
    // not yield infinity.
    tooLarge["peakMemoryMB"] = 1e300;
    EXPECT_THROW(tooLarge.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}

// Returns once next() gives an empty optional, which comes after the session has finished. A
// failed session makes next() throw through here instead.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmission, SessionYieldsZeroReportsAndOne) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // no session yet: nothing
    const auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);  // same stream, 0.0 written once
    emitter.report(0.5);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();
    emitter.finishSession();  // does nothing
    emitter.report(0.9);      // after the session: nothing
    // Traced: 0.0 from opening, 0.5 as reported, 1.7 clamped to 1.0, -0.2 clamped to 0.0, and 1.0
    // from finishing. Values may go down, since reports are clamped but not sorted.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.5, 1.0, 0.0, 1.0}));

    // A finished session is not reopened: the next call makes a new stream that starts again at
    // 0.0.
    const auto next = emitter.ensureSession();
    EXPECT_NE(next, stream);
    emitter.finishSession();
    EXPECT_EQ(drain(*next), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmission, FailureEndsTheIterationWithTheError) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    emitter.report(0.25);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    emitter.finishSession();  // idle again: no 1.0
    // Values reported before the failure are still delivered, in order, ahead of the error.
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_EQ(stream->next(), 0.25);
    try {
        stream->next();
        // Reached only if next() returned instead of throwing.
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "decoder failed");
    }
    emitter.failSession(nullptr);  // without a session: harmless
}

TEST(ProgressEmission, ConsumerOnAnotherThreadSeesValuesInOrder) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    std::vector<double> seen;
    std::jthread consumer([&] { seen = drain(*stream); });
    for (int i = 1; i < 100; ++i) emitter.report(i / 100.0);
    emitter.finishSession();
    // The join must come before seen is read, as the consumer thread writes it.
    consumer.join();
    // 0.0 on opening, 99 reports from 0.01 to 0.99, and 1.0 on finishing make 101.
    ASSERT_EQ(seen.size(), 101u);
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i], seen[i + 1]);
    EXPECT_EQ(seen.back(), 1.0);
}

}  // namespace
