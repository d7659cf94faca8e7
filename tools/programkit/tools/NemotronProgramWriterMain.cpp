// nemotron_program_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16] [--chunk 560|1120|2240]:
// writes the streaming Nemotron recogniser's model folder as ML programs of random weights (the
// tests' writer), at the small size of the tests or at the published size, at a chunk tier's
// geometry (560 ms when none is given; "--chunk" comes last), and optionally the weights manifest a
// PyTorch peer rebuilds the networks from. For benchmarks and fixture scripts.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "tools/programkit/NemotronProgramWriter.hpp"
#include "tools/programkit/tools/WriterCommandLine.hpp"

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    const char* tool = "nemotron_program_writer";
    auto tier = vocalith::NemotronChunkSize::ms560;
    if (argc >= 3 && std::string(argv[argc - 2]) == "--chunk") {
        const std::string value = argv[argc - 1];
        std::optional<vocalith::NemotronChunkSize> read;
        if (value == "560" || value == "1120" || value == "2240")
            read = vocalith::fromRawValue<vocalith::NemotronChunkSize>(std::stoi(value));
        if (!read) {
            std::fprintf(stderr, "%s: the chunk is 560, 1120 or 2240 (ms), not \"%s\"\n", tool, value.c_str());
            return 2;
        }
        tier = *read;
        argc -= 2;
    }
    const auto line = programkit::readWriterCommandLine(argc, argv, tool, "FOLDER", true);
    if (!line) return 2;
    programkit::NemotronProgramOptions options;
    options.manifest = line->manifest;
    if (line->precision) options.encoderPrecision = *line->precision;
    const auto size = line->full ? programkit::NemotronProgramSize::full : programkit::NemotronProgramSize::small;
    return programkit::runWriter(tool, [&] {
        programkit::writeNemotronProgramFolder(line->output, programkit::nemotronProgramFigures(size, tier), options);
    });
}
