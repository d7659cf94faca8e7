// nemotron_program_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16]: writes the
// streaming Nemotron recogniser's model folder as ML programs of random weights (the tests' writer),
// at the small size of the tests or at the published size, and optionally the weights manifest a
// PyTorch peer rebuilds the networks from. For benchmarks and fixture scripts.
#include "tools/programkit/NemotronProgramWriter.hpp"
#include "tools/programkit/tools/WriterCommandLine.hpp"

int main(int argc, char** argv) {
    const char* tool = "nemotron_program_writer";
    const auto line = programkit::readWriterCommandLine(argc, argv, tool, "FOLDER", true);
    if (!line) return 2;
    programkit::NemotronProgramOptions options;
    options.manifest = line->manifest;
    if (line->precision) options.encoderPrecision = *line->precision;
    const auto size = line->full ? programkit::NemotronProgramSize::full : programkit::NemotronProgramSize::small;
    return programkit::runWriter(tool, [&] {
        programkit::writeNemotronProgramFolder(line->output, programkit::nemotronProgramFigures(size), options);
    });
}
