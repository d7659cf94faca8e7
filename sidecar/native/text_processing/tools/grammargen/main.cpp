// textnorm-grammargen <output folder>: writes the sixteen stored grammars as "<member>.gz",
// in the store's order: the real grammars of the seven languages (see GRAMMARS.md). Run by the
// build whenever this program changes.
#include "sidecar/native/text_processing/src/fst/members.hpp"
#include "sidecar/native/text_processing/tools/grammargen/Languages.hpp"
#include "sidecar/native/text_processing/tools/grammargen/MemberWriter.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace textnorm::grammargen;

// The grammar of a member "<language>_<kind>.fst", built once per language.
const Fst& grammarFor(std::map<std::string, LanguageGrammars>& built, std::string_view fileName) {
    // The first two characters of the file name are the language code that buildLanguage receives.
    const std::string language(fileName.substr(0, 2));
    auto found = built.find(language);
    // Map entries do not move on later insertions, so references returned for earlier members
    // remain valid.
    if (found == built.end()) found = built.emplace(language, buildLanguage(language)).first;
    if (fileName.find("_classify") != std::string_view::npos) return found->second.classify;
    if (fileName.find("_verbalize") != std::string_view::npos) return found->second.verbalize;
    // A name with neither marker gets the post-processing grammar.
    return found->second.post;
}

// Writes beside the target and renames at the end, so a failed write leaves no half-filled file
// under the final name.
bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
    const auto partial = path.string() + ".partial";
    {
        // The inner block closes the stream before the rename.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Also catches a failed open or write, since the stream keeps its error state.
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

}  // namespace

// Returns 2 for wrong usage and 1 for any failure reported below. Work stops at the first failure;
// members already renamed stay in the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: textnorm-grammargen <output folder>\n");
        return 2;
    }
    try {
        const std::filesystem::path folder(argv[1]);
        std::filesystem::create_directories(folder);
        // Shared across the loop, so a language's classify, verbalize and post members come from
        // one build.
        std::map<std::string, LanguageGrammars> grammars;
        for (const std::string_view fileName : textnorm::fst::kMemberFileNames) {
            const std::string data = binary(grammarFor(grammars, fileName), fileName);
            // An empty string is how binary reports that OpenFst could not serialise the grammar.
            if (data.empty()) {
                std::fprintf(stderr, "textnorm-grammargen: cannot write %.*s\n", static_cast<int>(fileName.size()),
                             fileName.data());
                return 1;
            }
            const auto path = folder / (std::string(fileName) + ".gz");
            if (!writeFile(path, gzipMember(data, fileName))) {
                std::fprintf(stderr, "textnorm-grammargen: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    } catch (const std::exception& error) {
        // Exceptions from building a language, checking its numbers or compressing end up here.
        std::fprintf(stderr, "textnorm-grammargen: %s\n", error.what());
        return 1;
    }
    return 0;
}
