#pragma once
#include <optional>
namespace vocalith {
struct ASRPerformanceMetrics {
    double preprocessorTime = 0, encoderTime = 0, decoderTime = 0, totalProcessingTime = 0;
    float rtfx = 0, peakMemoryMB = 0;
    std::optional<float> gpuUtilization;
};
}
