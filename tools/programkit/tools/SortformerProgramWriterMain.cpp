// sortformer_program_writer BUNDLE small|full [--manifest PATH]: writes the streaming Sortformer
// diarizer's model as an ML program of random weights (the tests' writer), at the small size of the
// tests or at the published size, and optionally the weights manifest a PyTorch peer rebuilds the
// network from. For benchmarks.
#include "tools/programkit/SortformerProgramWriter.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: sortformer_program_writer BUNDLE small|full [--manifest PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 2 && args.size() != 4) return usage();
    using testsupport::SortformerProgramSize;
    std::optional<SortformerProgramSize> size;
    if (args[1] == "small") size = SortformerProgramSize::small;
    if (args[1] == "full") size = SortformerProgramSize::full;
    if (!size || args[0].empty()) return usage();
    testsupport::SortformerProgramOptions options;
    if (args.size() == 4) {
        if (args[2] != "--manifest" || args[3].empty()) return usage();
        options.manifest = args[3];
    }
    try {
        testsupport::writeSortformerProgram(args[0], testsupport::sortformerProgramFigures(*size), options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sortformer_program_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
