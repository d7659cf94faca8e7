#pragma once
// Fixtures for the Tavomel stand-in kit (tests/support/standin/TavomelKit.hpp): the two model
// bundles of a version, on disk or on a loopback hub, and what the kit speaks for a chunk.
#include "Vocalith/TTS/Tavomel/TavomelConstants.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackHub;

struct TavomelKitScript {
    std::map<std::int32_t, double> durations;           // id → frames at speed 1 (2.0 otherwise)
    std::string durationShape = "1n";                   // "1n", "n", "11n" or "1n1"
    std::map<std::string, std::string> outputTypes;     // a text output's element type in place of float32
    bool padded = false;                                // text outputs with gaps after every row
    double noiseGain = 0.0;                             // k of the acoustic model
    std::optional<std::int64_t> failingTextPrediction;  // the Nth text prediction fails
    std::optional<std::string> acousticLoadFailure;
};

// "TavomelText.mlmodelc" or "TavomelAcoustic.mlmodelc" of a version: 1.2 declares "voice", 1.0
// refuses one.
nlohmann::json tavomelBundle(const std::string& fileName, vocalith::TavomelVersion version,
                             const TavomelKitScript& script = {});
// Both bundles in `folder` (a model folder; "vocab.json" is the test's).
void writeTavomelModels(const std::filesystem::path& folder, vocalith::TavomelVersion version,
                        const TavomelKitScript& script = {});
// Both bundles and `vocabJson` under the pair's sub-folder of "Quorvane/tavomel-8m-coreml" at "main".
void serveTavomelModels(LoopbackHub& hub, vocalith::TavomelVersion version, vocalith::TavomelVariant variant,
                        const std::string& vocabJson, const TavomelKitScript& script = {});

// What the kit speaks at noise gain 0: each id / 1000 over its frames of 600 samples.
std::vector<float> tavomelKitStaircase(const std::vector<std::int32_t>& ids, const std::vector<std::int64_t>& frames);

}  // namespace testsupport
