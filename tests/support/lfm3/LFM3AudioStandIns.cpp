#include "tests/support/lfm3/LFM3AudioStandIns.hpp"

#include "platform/coreml/standin/WriteBundle.hpp"

#include <cmath>
#include <numbers>

namespace testsupport::lfm3 {

using nlohmann::json;

json halfFeature(const std::string& name, std::vector<int64_t> shape) {
    return {{"name", name}, {"dataType", "float16"}, {"shape", std::move(shape)}};
}

json encoderBundle(int64_t rows, const std::map<std::string, json>& changes) {
    const int64_t columns = 8 + 8 * rows;
    std::vector<std::pair<std::string, json>> inputs{
        {"mel", halfFeature("mel", {1, 128, columns})},  {"m1", halfFeature("m1", {1, 4 * rows + 4})},
        {"m2", halfFeature("m2", {1, 2 * rows + 2})},    {"mask", halfFeature("mask", {1, 1, rows, rows + 31})},
        {"conv", halfFeature("conv", encoderConvShape)}, {"k", halfFeature("k", encoderCacheShape)},
        {"v", halfFeature("v", encoderCacheShape)},
    };
    std::vector<std::pair<std::string, json>> outputs{
        {"conv_out", halfFeature("conv_out", encoderConvShape)},
        {"k_out", halfFeature("k_out", encoderCacheShape)},
        {"v_out", halfFeature("v_out", encoderCacheShape)},
        {"emb", halfFeature("emb", {1, rows, 2048})},
    };
    const auto declared = [&](std::vector<std::pair<std::string, json>>& features) {
        json out = json::array();
        for (auto& [name, feature] : features) {
            const auto change = changes.find(name);
            if (change == changes.end())
                out.push_back(feature);
            else if (!change->second.is_null())
                out.push_back(change->second);
        }
        return out;
    };
    return {{"functions",
             {{{"name", "main"},
               {"inputs", declared(inputs)},
               {"outputs", declared(outputs)},
               {"executor", {{"kind", "lfm3-encoder"}, {"params", json::object()}}}}}}};
}

std::map<int64_t, std::filesystem::path> writeEncoders(const std::filesystem::path& folder,
                                                       const std::vector<int64_t>& rowCounts) {
    std::map<int64_t, std::filesystem::path> out;
    for (int64_t rows : rowCounts) {
        const auto path = folder / ("AudioEncoder-n" + std::to_string(rows) + ".mlmodelc");
        coreml::testing::writeBundle(path, encoderBundle(rows));
        out[rows] = path;
    }
    return out;
}

// Slaney's scale, as the front end spaces its 130 band edges.
double bandCentre(int band) {
    const auto mel = [](double hz) { return hz < 1000 ? 3 * hz / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4); };
    const auto hz = [](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
    return hz(mel(8000) * (band + 1) / 129.0);
}

std::vector<float> toneScript(const std::vector<int>& bands) {
    std::vector<float> samples;
    samples.reserve(bands.size() * 1280);
    for (int band : bands) {
        // On the transform bin nearest the band's centre, so that its energy stays in that band.
        const double hz = std::round(bandCentre(band) / 40.0) * 40.0;
        for (int i = 0; i < 1280; ++i) {
            const double t = double(samples.size()) / 16000.0;
            // The step's last frames reach 240 samples into the next step: each tone starts after
            // that much quiet, so a row only hears its own step.
            const bool sounding = band >= 0 && i >= 240;
            samples.push_back(sounding ? float(0.5 * std::sin(2 * std::numbers::pi * hz * t)) : 0.0f);
        }
    }
    return samples;
}

}  // namespace testsupport::lfm3
