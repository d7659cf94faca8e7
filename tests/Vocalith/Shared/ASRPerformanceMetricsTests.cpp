/*
 * Checks how the metrics are printed as text and carried through JSON, including the optional GPU
 * figure and input that must be rejected.
 */
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vocalith::ASRPerformanceMetrics;

// Leaves gpuUtilization unset, so tests see the absent case first and add a value when they need
// one.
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
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 0.250s\n- Total: 0.800s\n"
              "- RTFx: 120.4x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    // 37.26 rounds to 37.3 in the text, while the JSON test expects 37.26 in full.
    metrics.gpuUtilization = 37.26f;
    const std::string summary = metrics.summary();
    EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 37.3%");
}

TEST(PerformanceMetrics, JsonRoundTripWithFieldNamesAsKeys) {
    auto metrics = sample();
    nlohmann::json json = metrics;
    // Keys come out sorted, as nlohmann::json orders them by default, and the unset GPU figure has
    // no key at all. rtfx must print as 120.44, without the extra digits that widening a float to
    // double would show.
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
        // A fresh copy each time, so exactly one key is missing per check.
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), nlohmann::json::exception) << key;
    }
    nlohmann::json wrongType = json;
    wrongType["rtfx"] = "fast";
    EXPECT_THROW(wrongType.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
    nlohmann::json tooLarge = json;
    // A valid JSON number and a finite double, yet decoding has to throw for it.
    tooLarge["peakMemoryMB"] = 1e300;
    EXPECT_THROW(tooLarge.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
}

}  // namespace
