/*
 * Builds a one-function program in memory, a subtraction, two slices and a concat, and writes it
 * as a bundle once parameters, operations and outputs are all in place.
 */
#include "tools/programkit/LocalVqeProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>

namespace programkit {
namespace {

constexpr int64_t kTail = 256;

}  // namespace

void writeLocalVqeProgramBundle(const std::filesystem::path& bundle, int64_t samplesPerCall) {
    const int64_t n = samplesPerCall;
    // A smaller n would make the slice bound n − kTail negative.
    if (n < kTail) throw std::invalid_argument("a LocalVQE block holds at least its tail");
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"mic", tensorType("fp32", {1, n})},
                    {"ref", tensorType("fp32", {1, n})},
                    {"in_tail", tensorType("fp32", {1, kTail})}};
    // The builder's constructor takes a generator, but this program has no random weights to draw.
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    const std::string difference = p.binary("sub", "mic", "ref", {1, n}, "fp32");
    const std::string kept = p.slice(difference, {0, 0}, {1, n - kTail}, "fp32");
    // With n = 1000, the 256 tail values and the first 744 differences fill the block, and
    // out_tail takes differences 744 to 999 for the next call's in_tail.
    p.named("enhanced", {1, n}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 1))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({"in_tail", kept})}},
            "fp32");
    p.named("out_tail", {1, kTail}, "slice_by_index",
            {{"begin", arg(p.ints({0, static_cast<double>(n - kTail)}))},
             {"end", arg(p.ints({1, static_cast<double>(n)}))},
             {"x", arg(difference)}},
            "fp32");
    f.outputs = {"enhanced", "out_tail"};
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace programkit
