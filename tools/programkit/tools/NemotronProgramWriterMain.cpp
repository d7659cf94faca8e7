// nemotron_program_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16]: writes the
// streaming Nemotron recogniser's model folder as ML programs of random weights (the tests' writer),
// at the small size of the tests or at the published size, and optionally the weights manifest a
// PyTorch peer rebuilds the networks from. For benchmarks and fixture scripts.
#include "tools/programkit/NemotronProgramWriter.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: nemotron_program_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    using testsupport::NemotronProgramSize;
    using testsupport::NemotronWeightPrecision;
    std::optional<NemotronProgramSize> size;
    if (args[1] == "small") size = NemotronProgramSize::small;
    if (args[1] == "full") size = NemotronProgramSize::full;
    if (!size) return usage();
    testsupport::NemotronProgramOptions options;
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        const std::string& value = args[i + 1];
        if (args[i] == "--manifest" && !value.empty()) {
            options.manifest = value;
        } else if (args[i] == "--precision" && (value == "int8" || value == "fp16")) {
            options.encoderPrecision = value == "int8" ? NemotronWeightPrecision::int8 : NemotronWeightPrecision::fp16;
        } else {
            return usage();
        }
    }
    try {
        testsupport::writeNemotronProgramFolder(args[0], testsupport::nemotronProgramFigures(*size), options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nemotron_program_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
