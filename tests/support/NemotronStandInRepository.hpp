#pragma once
// A stand-in of the streaming Nemotron repository of the 560 ms tier, published on a loopback hub
// under its real file names at a given revision: the tone kit's model folder (NemotronToneKit.hpp),
// which the real recogniser loads and which transcribes the kit's scripts, with a weights file in
// the int8 encoder; or, in its place, a folder of ML programs (NemotronProgramWriter.hpp) that the
// runtime runs.
#include "tests/support/LoopbackHub.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace testsupport {

struct NemotronStandInOptions {
    // Every bundle without its stand-in description, as a compiled bundle for Apple devices is.
    bool compiledBundles = false;
    // The tier's folder in the hub repository.
    std::string subPath = "nemotron_coreml_560ms";
    // Bundles ("decoder.mlmodelc") whose loading fails.
    std::set<std::string> failingBundles = {};
    // Words the vocabulary gives pieces in place of the kit's (piece 0 → "twenty").
    std::map<int, std::string> words = {};
    // A folder written by writeNemotronProgramFolder, published as it is in place of the tone kit's;
    // the stand-in's own options above (failing bundles, words) cannot apply to it.
    std::optional<std::filesystem::path> programs = std::nullopt;
};

// Publishes the files on the hub for repository `remote` ("owner/name") at `revision`; returns
// how many files it added. Throws std::invalid_argument for programs with stand-in options.
int publishNemotronStandInRepository(LoopbackHub& hub, const std::string& remote, const std::string& revision,
                                     const NemotronStandInOptions& options = {});

}  // namespace testsupport
