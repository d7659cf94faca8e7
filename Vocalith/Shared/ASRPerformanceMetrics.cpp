#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include "Vocalith/Shared/DecimalText.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

std::string printf1(const char* format, double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

float readFloat(const nlohmann::json& json, const char* key) {
    const double value = json.at(key).get<double>();
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
        throw nlohmann::json::out_of_range::create(406, std::string("number does not fit in Float: ") + key, &json);
    return static_cast<float>(value);
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n- Preprocessor: ";
    text += printf1("%.3f", preprocessorTime);
    text += "s\n- Encoder: " + printf1("%.3f", encoderTime);
    text += "s\n- Decoder: " + printf1("%.3f", decoderTime);
    text += "s\n- Total: " + printf1("%.3f", totalProcessingTime);
    text += "s\n- RTFx: " + printf1("%.1f", rtfx);
    text += "x real-time\n- Peak Memory: " + printf1("%.1f", peakMemoryMB);
    text += " MB\n- GPU Utilization: ";
    text += gpuUtilization ? printf1("%.1f%%", *gpuUtilization) : "N/A";
    return text;
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) {
    json = nlohmann::json{
        {"preprocessorTime", metrics.preprocessorTime},
        {"encoderTime", metrics.encoderTime},
        {"decoderTime", metrics.decoderTime},
        {"totalProcessingTime", metrics.totalProcessingTime},
        {"rtfx", jsonNumber(metrics.rtfx)},
        {"peakMemoryMB", jsonNumber(metrics.peakMemoryMB)},
    };
    if (metrics.gpuUtilization) json["gpuUtilization"] = jsonNumber(*metrics.gpuUtilization);
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) {
    ASRPerformanceMetrics decoded;
    decoded.preprocessorTime = json.at("preprocessorTime").get<double>();
    decoded.encoderTime = json.at("encoderTime").get<double>();
    decoded.decoderTime = json.at("decoderTime").get<double>();
    decoded.totalProcessingTime = json.at("totalProcessingTime").get<double>();
    decoded.rtfx = readFloat(json, "rtfx");
    decoded.peakMemoryMB = readFloat(json, "peakMemoryMB");
    if (json.contains("gpuUtilization") && !json.at("gpuUtilization").is_null())
        decoded.gpuUtilization = readFloat(json, "gpuUtilization");
    metrics = decoded;
}

}  // namespace vocalith
