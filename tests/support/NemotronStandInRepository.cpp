/*
 * Builds a model folder in a temporary staging directory, edits its descriptions and vocabulary as
 * the options ask, then adds the files to the hub. publishFolder does the adding on both routes:
 * for the staged folder, and for a caller's folder of programs, which skips staging altogether.
 * Edits have to come before that last call, since the hub is given what is on disk at that moment.
 */
#include "tests/support/NemotronStandInRepository.hpp"

#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Every file under `folder`, at its path below the tier's folder of the repository.
int publishFolder(LoopbackHub& hub, const std::string& remote, const std::string& revision, const fs::path& folder,
                  const NemotronStandInOptions& options) {
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Failure marks live in this description, so with compiledBundles on, those set in staging
        // do not reach the hub.
        if (options.compiledBundles && entry.path().filename() == "standin.json") continue;
        // With the default subPath, decoder.mlmodelc/standin.json is added as
        // nemotron_coreml_560ms/decoder.mlmodelc/standin.json.
        const std::string relative = fs::relative(entry.path(), folder).string();
        hub.addFile(remote, revision, options.subPath + "/" + relative, harness::TempFolder::read(entry.path()),
                    relative.ends_with(".bin"));
        ++files;
    }
    return files;
}

}  // namespace

int publishNemotronStandInRepository(LoopbackHub& hub, const std::string& remote, const std::string& revision,
                                     const NemotronStandInOptions& options) {
    if (options.programs) {
        if (!options.failingBundles.empty() || !options.words.empty())
            throw std::invalid_argument("failing bundles and words belong to the stand-in, not to programs");
        return publishFolder(hub, remote, revision, *options.programs, options);
    }
    harness::TempFolder staging("nemotron-standin");
    writeNemotronToneFolder(staging.path(), vocalith::NemotronChunkSize::ms560, {.fused = true});
    // The repository carries a preprocessor that the recogniser never loads (it computes its own features).
    coreml::testing::writeBundle(staging / "preprocessor.mlmodelc",
                                 {{"functions",
                                   {{{"name", "main"},
                                     {"inputs", {{{"name", "x"}, {"dataType", "float32"}, {"shape", {1, 4}}}}},
                                     {"outputs", {{{"name", "y"}, {"dataType", "float32"}, {"shape", {1, 4}}}}},
                                     {"executor", {{"kind", "zeros"}}}}}}});
    for (const auto& bundle : options.failingBundles) {
        // The name is a path below the staging folder, so the encoder is
        // "encoder/encoder_int8.mlmodelc", not the bare bundle name.
        const fs::path description = fs::path(bundle) / "standin.json";
        auto model = nlohmann::json::parse(harness::TempFolder::read(staging / description));
        model["failures"] = {{"load", "stand-in load failure"}};
        staging.write(description, model.dump());
    }
    if (!options.words.empty()) {
        auto vocabulary = NemotronToneKit().vocabulary();
        // Replaces the entry under the piece's token id: piece 0 may then spell "twenty", while
        // NemotronToneKit::text still says "alpha".
        for (const auto& [piece, word] : options.words)
            vocabulary[std::to_string(NemotronToneKit::token(piece))] = "\u2581" + word;
        staging.write("tokenizer.json", vocabulary.dump());
    }
    // The .bin ending makes publishFolder pass true as the last argument of addFile.
    staging.write("encoder/encoder_int8.mlmodelc/weights/weight.bin", std::string(4096, '\x5a'));
    return publishFolder(hub, remote, revision, staging.path(), options);
}

}  // namespace testsupport
