/*
 * Formats and serialises the timing and resource figures of a run. The text report and the JSON
 * form are built from the same fields. Reading goes through a temporary object, so a failed read
 * leaves the caller's value alone.
 */
#include "Vocalith/Shared/ASRPerformanceMetrics.hpp"

#include "Vocalith/Shared/DecimalText.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

float readFloat(const nlohmann::json& json, const char* key) {
    const double value = json.at(key).get<double>();
    // Checked while still a double, because converting an out-of-range value to float is
    // undefined: 1e39 is refused, as a float ends near 3.4e38. Infinities and NaN skip the check,
    // since float can represent them.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
        throw nlohmann::json::out_of_range::create(406, std::string("number does not fit in Float: ") + key, &json);
    return static_cast<float>(value);
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:\n- Preprocessor: ";
    text += fixedText(preprocessorTime, 3);
    text += "s\n- Encoder: " + fixedText(encoderTime, 3);
    text += "s\n- Decoder: " + fixedText(decoderTime, 3);
    text += "s\n- Total: " + fixedText(totalProcessingTime, 3);
    text += "s\n- RTFx: " + fixedText(rtfx, 1);
    text += "x real-time\n- Peak Memory: " + fixedText(peakMemoryMB, 1);
    text += " MB\n- GPU Utilization: ";
    // Tests presence, not value, so a measured utilization of 0 is still printed as a percentage.
    text += gpuUtilization ? fixedText(*gpuUtilization, 1) + "%" : "N/A";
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
    // An absent value leaves the key out instead of writing null; from_json accepts both forms.
    if (metrics.gpuUtilization) json["gpuUtilization"] = jsonNumber(*metrics.gpuUtilization);
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) {
    // Filled first and assigned last: a missing key or wrong type throws before metrics is
    // touched.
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
