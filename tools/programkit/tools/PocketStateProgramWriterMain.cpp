// pocket_state_program_writer MODELS small|full [--manifest PATH] [--precision int8|fp16]: writes
// the English Pocket pack of the state placement, its state model of random weights (the kit's
// writer), into the pack's folder under the models folder MODELS, at the small size or at the
// published one, and optionally the weights manifest a PyTorch peer rebuilds the network from.
// For benchmarks.
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "tools/programkit/pocket/PocketStateProgramWriter.hpp"
#include "tools/programkit/tools/WriterCommandLine.hpp"

int main(int argc, char** argv) {
    namespace pocket = programkit::pocket;
    const char* tool = "pocket_state_program_writer";
    const auto line = programkit::readWriterCommandLine(argc, argv, tool, "MODELS", true);
    if (!line) return 2;
    auto figures = pocket::pocketStateProgramFigures(line->full ? pocket::PocketStateProgramSize::full
                                                                : pocket::PocketStateProgramSize::small);
    if (line->precision) figures.precision = *line->precision;
    pocket::PocketStateProgramOptions options;
    options.manifest = line->manifest;
    return programkit::runWriter(tool, [&] {
        const auto root =
            vocalith::PocketTtsResourceDownloader::languageRoot(line->output, vocalith::PocketTtsLanguage::english);
        pocket::writePocketStatePack(root, figures, options);
    });
}
