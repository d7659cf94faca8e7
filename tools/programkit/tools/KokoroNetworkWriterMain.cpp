// kokoro_network_writer FOLDER small|full [--manifest PATH]: writes the seven stages of the legacy
// Kokoro chain as ML programs of random weights (the tests' writer), at the small size or at the
// published size, and optionally the weights manifest a PyTorch peer rebuilds the network from.
// For benchmarks.
#include "tools/programkit/kokoro/KokoroNetworkWriter.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: kokoro_network_writer FOLDER small|full [--manifest PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 2 && args.size() != 4) return usage();
    using testsupport::KokoroNetworkSize;
    std::optional<KokoroNetworkSize> size;
    if (args[1] == "small") size = KokoroNetworkSize::small;
    if (args[1] == "full") size = KokoroNetworkSize::full;
    if (!size || args[0].empty()) return usage();
    testsupport::KokoroNetworkOptions options;
    if (args.size() == 4) {
        if (args[2] != "--manifest" || args[3].empty()) return usage();
        options.manifest = args[3];
    }
    try {
        const auto figures = testsupport::kokoroNetworkFigures(*size);
        testsupport::writeKokoroNetwork(args[0], figures, options);
        std::fprintf(stderr, "%lld parameters\n",
                     static_cast<long long>(testsupport::kokoroNetworkParameterCount(figures)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kokoro_network_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}
