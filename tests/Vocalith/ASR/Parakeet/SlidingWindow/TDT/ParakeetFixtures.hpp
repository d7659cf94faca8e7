#pragma once
// Model sets of the stand-in kit for the engine's tests: a folder written into a temporary models
// root and loaded without the hub layer.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"
#include "tests/support/parakeet/ParakeetModelFolder.hpp"
#include "tools/harness/TempFolder.hpp"

#include <map>
#include <memory>

namespace parakeettest {

using testsupport::parakeet::ParakeetFolderOptions;

// Writes the options' folder once per test and loads it locally.
inline vocalith::AsrModels localModels(const harness::TempFolder& root, const ParakeetFolderOptions& options,
                                       const std::string& name = "models") {
    const auto folder = root / name;
    testsupport::parakeet::writeParakeetModelFolder(folder, options);
    return vocalith::AsrModels::loadLocal(folder, options.version);
}

inline ParakeetFolderOptions optionsFor(vocalith::AsrModelVersion version) {
    ParakeetFolderOptions options;
    options.version = version;
    return options;
}

}  // namespace parakeettest
