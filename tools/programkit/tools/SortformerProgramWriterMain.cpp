// sortformer_program_writer BUNDLE small|full [--manifest PATH]: writes the streaming Sortformer
// diarizer's model as an ML program of random weights (the tests' writer), at the small size of the
// tests or at the published size, and optionally the weights manifest a PyTorch peer rebuilds the
// network from. For benchmarks.
#include "tools/programkit/SortformerProgramWriter.hpp"
#include "tools/programkit/tools/WriterCommandLine.hpp"

int main(int argc, char** argv) {
    const char* tool = "sortformer_program_writer";
    const auto line = programkit::readWriterCommandLine(argc, argv, tool, "BUNDLE", false);
    if (!line) return 2;
    programkit::SortformerProgramOptions options;
    options.manifest = line->manifest;
    const auto size = line->full ? programkit::SortformerProgramSize::full : programkit::SortformerProgramSize::small;
    return programkit::runWriter(tool, [&] {
        programkit::writeSortformerProgram(line->output, programkit::sortformerProgramFigures(size), options);
    });
}
