#pragma once
// A stand-in of the streaming Nemotron repository of one chunk tier, published on a loopback hub
// under its real file names at a given revision: the model bundles (the int8 encoder with its
// weights file among them), the tokenizer and the metadata.
#include "tests/support/LoopbackHub.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace testsupport {

struct NemotronStandInOptions {
    // The tier's folder in the hub repository ("nemotron_coreml_560ms").
    std::string subPath = "nemotron_coreml_560ms";
    // Bundles ("decoder.mlmodelc") whose loading fails.
    std::set<std::string> failingBundles;
    // The stand-in description of a bundle; the default is a small generic model that loads.
    std::function<nlohmann::json(const std::string& bundle)> description;
};

// The bundle names of the repository, relative to the tier's folder.
const std::set<std::string>& nemotronStandInBundles();

// Publishes the files on the hub for repository `remote` ("owner/name") at `revision`; returns
// how many files it added.
int publishNemotronStandInRepository(LoopbackHub& hub, const std::string& remote, const std::string& revision,
                                     const NemotronStandInOptions& options = {});

}  // namespace testsupport
