#pragma once
// Timing and resource figures a recognition result may carry.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vocalith {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    // "Performance Metrics:\n- Preprocessor: 0.012s\n…- GPU Utilization: N/A", no trailing newline.
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// Keys are the field names; "gpuUtilization" only when present. Reading requires every other
// key and raises nlohmann::json::exception otherwise (also for numbers beyond the float range).
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);

}  // namespace vocalith
