#include "tests/support/NemotronStandInRepository.hpp"

#include "platform/coreml/standin/WriteBundle.hpp"
#include "tests/support/TempFolder.hpp"

#include <filesystem>

namespace testsupport {
namespace {

nlohmann::json genericModel() {
    return {{"functions",
             {{{"name", "main"},
               {"inputs", {{{"name", "x"}, {"dataType", "float32"}, {"shape", {1, 4}}}}},
               {"outputs", {{{"name", "y"}, {"dataType", "float32"}, {"shape", {1, 4}}}}},
               {"executor", {{"kind", "zeros"}}}}}}};
}

}  // namespace

const std::set<std::string>& nemotronStandInBundles() {
    static const std::set<std::string> bundles = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc",
                                                  "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc"};
    return bundles;
}

int publishNemotronStandInRepository(LoopbackHub& hub, const std::string& remote, const std::string& revision,
                                     const NemotronStandInOptions& options) {
    namespace fs = std::filesystem;
    TempFolder staging("nemotron-standin");
    for (const auto& bundle : nemotronStandInBundles()) {
        nlohmann::json description = options.description ? options.description(bundle) : genericModel();
        if (options.failingBundles.contains(bundle)) description["failures"] = {{"load", "stand-in load failure"}};
        coreml::testing::writeBundle(staging / bundle, description, "stand-in " + bundle);
    }
    staging.write("encoder/encoder_int8.mlmodelc/weights/weight.bin", std::string(4096, '\x5a'));
    staging.write("tokenizer.json", R"({"model":{"vocab":{"<unk>":0,"\u2581a":1}}})");
    staging.write("metadata.json", R"({"chunk_ms":560,"sample_rate":16000})");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(staging.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), staging.path()).string();
        hub.addFile(remote, revision, options.subPath + "/" + relative, TempFolder::read(entry.path()),
                    relative.ends_with(".bin"));
        ++files;
    }
    return files;
}

}  // namespace testsupport
