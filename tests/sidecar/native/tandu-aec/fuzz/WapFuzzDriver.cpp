// Runs the wap_ fuzz target on seeded pseudo-random inputs for a number of seconds (first
// argument, default 20), so that ctest covers it under the sanitizers. For long runs, build
// WapFuzzTarget.cpp with clang and -fsanitize=fuzzer,address,undefined instead.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    // A second argument replays the one input of that seed.
    const std::uint64_t only = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t inputs = 0;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t seed = only > 0 ? only : 1; std::chrono::steady_clock::now() < end; ++seed) {
        if (std::getenv("WAP_FUZZ_TRACE") != nullptr)
            std::fprintf(stderr, "seed %llu\n", static_cast<unsigned long long>(seed));
        std::mt19937_64 random(seed);
        bytes.resize(random() % 2048);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++inputs;
        if (only > 0) break;
    }
    std::printf("%llu inputs\n", static_cast<unsigned long long>(inputs));
    return 0;
}
