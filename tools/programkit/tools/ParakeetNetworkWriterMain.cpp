// parakeet_network_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16]: writes the
// Parakeet TDT v3 model folder as ML programs of random weights (the tests' writer), at the small
// size of the benchmark's agreement row or at the published size, and optionally the weights
// manifest a PyTorch peer rebuilds the networks from.
#include "tools/programkit/parakeet/ParakeetNetworkWriter.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: parakeet_network_writer FOLDER small|full [--manifest PATH] [--precision int8|fp16]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    using testsupport::ProgramWeightPrecision;
    using testsupport::parakeet::ParakeetNetworkSize;
    std::optional<ParakeetNetworkSize> size;
    if (args[1] == "small") size = ParakeetNetworkSize::small;
    if (args[1] == "full") size = ParakeetNetworkSize::full;
    if (!size) return usage();
    testsupport::parakeet::ParakeetNetworkOptions options;
    for (size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        const std::string& value = args[i + 1];
        if (args[i] == "--manifest" && !value.empty()) {
            options.manifest = value;
        } else if (args[i] == "--precision" && (value == "int8" || value == "fp16")) {
            options.encoderPrecision = value == "int8" ? ProgramWeightPrecision::int8 : ProgramWeightPrecision::fp16;
        } else {
            return usage();
        }
    }
    try {
        testsupport::parakeet::writeParakeetNetworkFolder(args[0], testsupport::parakeet::parakeetNetworkFigures(*size),
                                                          options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "parakeet_network_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
