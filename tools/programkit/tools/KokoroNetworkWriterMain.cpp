// kokoro_network_writer FOLDER small|full [--manifest PATH]: writes the seven stages of the legacy
// Kokoro chain as ML programs of random weights (the tests' writer), at the small size or at the
// published size, and optionally the weights manifest a PyTorch peer rebuilds the network from.
// For benchmarks.
#include "tools/programkit/kokoro/KokoroNetworkWriter.hpp"
#include "tools/programkit/tools/WriterCommandLine.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    const char* tool = "kokoro_network_writer";
    const auto line = programkit::readWriterCommandLine(argc, argv, tool, "FOLDER", false);
    if (!line) return 2;
    programkit::KokoroNetworkOptions options;
    options.manifest = line->manifest;
    const auto figures = programkit::kokoroNetworkFigures(line->full ? programkit::KokoroNetworkSize::full
                                                                     : programkit::KokoroNetworkSize::small);
    return programkit::runWriter(tool, [&] {
        programkit::writeKokoroNetwork(line->output, figures, options);
        std::fprintf(stderr, "%lld parameters\n",
                     static_cast<long long>(programkit::kokoroNetworkParameterCount(figures)));
    });
}
