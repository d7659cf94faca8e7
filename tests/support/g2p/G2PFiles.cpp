/*
 * Supplies a tiny English G2P setup, a vocabulary and a matching decoder table, and writes or
 * serves it. Serving first writes the files to a temporary folder and then uploads what it finds,
 * so the hub's files follow whatever the writer produces.
 */
#include "tests/support/g2p/G2PFiles.hpp"

#include "tests/support/LoopbackHub.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/g2p/G2PProgramWriter.hpp"

#include <fstream>

namespace testsupport {

nlohmann::json englishG2PVocabulary() {
    return {{"grapheme_to_id", {{"c", 10}, {"a", 11}, {"t", 12}, {"\u00e9", 13}}},
            {"id_to_phoneme",
             {{"20", "k"}, {"21", "\u00e6"}, {"22", "t"}, {"23", "?"}, {"24", "e"}, {"30", "$"}, {"99", "<ERR>"}}}};
}

G2PDecoderScript catG2PScript() {
    G2PDecoderScript script;
    // Grapheme ids map to phoneme ids; é goes from 13 to 24 because 23 is the "?" entry.
    script.table = {{10, 20}, {11, 21}, {12, 22}, {13, 24}};
    return script;
}

void writeEnglishG2PFiles(const std::filesystem::path& models, const nlohmann::json& vocabulary,
                          const G2PDecoderScript& script, bool programs) {
    std::filesystem::create_directories(models / "kokoro");
    std::ofstream(models / "kokoro" / "g2p_vocab.json") << vocabulary.dump();
    // The vocabulary is already written here, so both kinds of model share it and only the bundles
    // differ.
    if (programs) return programkit::writeG2PPrograms(models, script);
    writeG2PBundles(models, g2pEncoderBundle(), g2pDecoderBundle(script));
}

void serveEnglishG2PFiles(LoopbackHub& hub, const std::string& repo, const std::string& revision,
                          const nlohmann::json& vocabulary, const G2PDecoderScript& script, bool programs) {
    // Written once and served file by file, as the hub lists a bundle's folder.
    const harness::TempFolder folder("g2p-files");
    writeEnglishG2PFiles(folder.path(), vocabulary, script, programs);
    const auto kokoro = folder.path() / "kokoro";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kokoro)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Paths relative to the kokoro folder put the vocabulary at the repository root and keep
        // each bundle's inner folders, with forward slashes on any platform.
        hub.addFile(repo, revision, std::filesystem::relative(entry.path(), kokoro).generic_string(), content);
    }
}

}  // namespace testsupport
