/*
 * Builds a VadManager whose model is described in JSON: the description is written to disk as a
 * bundle, loaded as an MLModel and handed to the manager's constructor, so no hub or models folder
 * takes part.
 */
#pragma once
// A Silero manager over a stand-in bundle written to a temporary folder, and scripted chunks.
#include "Vocalith/VAD/VadManager.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <memory>
#include <vector>

namespace vocalith::vadtest {

inline std::shared_ptr<coreml::MLModel> loadBundle(const harness::TempFolder& folder,
                                                   const nlohmann::json& description,
                                                   const std::string& name = "Silero.mlmodelc") {
    // Loading reads from disk, so the bundle has to be written first. Calls that share a folder
    // and a name share one path.
    coreml::testing::writeBundle(folder / name, description);
    return coreml::MLModel::load(folder / name);
}

inline std::unique_ptr<VadManager> sileroManager(const harness::TempFolder& folder,
                                                 const nlohmann::json& description = testsupport::sileroEnergyBundle(),
                                                 VadConfig config = {}) {
    return std::make_unique<VadManager>(config, loadBundle(folder, description));
}

// One 4,096-sample chunk per amplitude.
inline std::vector<float> chunksOf(const std::vector<float>& amplitudes) {
    std::vector<testsupport::Stretch> script;
    // Stretches end on chunk edges: amplitudes {0.5, 0.9} give 8,192 samples, which score as two
    // chunks.
    for (float a : amplitudes) script.push_back({a, VadManager::chunkSize});
    return testsupport::stretches(script);
}

}  // namespace vocalith::vadtest
