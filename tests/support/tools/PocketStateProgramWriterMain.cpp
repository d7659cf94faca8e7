// pocket_state_program_writer MODELS small|full [--manifest PATH] [--precision int8|fp16]: writes
// the English Pocket pack of the state placement, its state model of random weights (the tests'
// writer), into the pack's folder under the models folder MODELS, at the small size or at the
// published one, and optionally the weights manifest a PyTorch peer rebuilds the network from.
// For benchmarks.
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "tests/support/pocket/PocketStateProgramWriter.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: pocket_state_program_writer MODELS small|full [--manifest PATH] [--precision int8|fp16]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || args.size() % 2 != 0 || args[0].empty()) return usage();
    using testsupport::pocket::PocketStateProgramSize;
    std::optional<PocketStateProgramSize> size;
    if (args[1] == "small") size = PocketStateProgramSize::small;
    if (args[1] == "full") size = PocketStateProgramSize::full;
    if (!size) return usage();
    auto figures = testsupport::pocket::pocketStateProgramFigures(*size);
    testsupport::pocket::PocketStateProgramOptions options;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (args[i] == "--manifest" && !args[i + 1].empty()) {
            options.manifest = args[i + 1];
        } else if (args[i] == "--precision" && (args[i + 1] == "int8" || args[i + 1] == "fp16")) {
            figures.precision = args[i + 1] == "int8" ? testsupport::ProgramWeightPrecision::int8
                                                      : testsupport::ProgramWeightPrecision::fp16;
        } else {
            return usage();
        }
    }
    try {
        const auto root =
            vocalith::PocketTtsResourceDownloader::languageRoot(args[0], vocalith::PocketTtsLanguage::english);
        testsupport::pocket::writePocketStatePack(root, figures, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pocket_state_program_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
