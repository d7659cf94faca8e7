// parakeet_network_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16]: writes the
// Parakeet TDT v3 model folder as ML programs of random weights (the tests' writer), at the small
// size of the benchmark's agreement row or at the published size, and optionally the weights
// manifest a PyTorch peer rebuilds the networks from.
#include "tools/programkit/parakeet/ParakeetNetworkWriter.hpp"
#include "tools/programkit/tools/WriterCommandLine.hpp"

int main(int argc, char** argv) {
    namespace parakeet = programkit::parakeet;
    const char* tool = "parakeet_network_writer";
    const auto line = programkit::readWriterCommandLine(argc, argv, tool, "FOLDER", true);
    if (!line) return 2;
    parakeet::ParakeetNetworkOptions options;
    options.manifest = line->manifest;
    if (line->precision) options.encoderPrecision = *line->precision;
    const auto size = line->full ? parakeet::ParakeetNetworkSize::full : parakeet::ParakeetNetworkSize::small;
    return programkit::runWriter(tool, [&] {
        parakeet::writeParakeetNetworkFolder(line->output, parakeet::parakeetNetworkFigures(size), options);
    });
}
