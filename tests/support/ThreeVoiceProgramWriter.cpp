/*
 * Writes two small ML programs whose answers about three known voices can be worked out by hand.
 * Both cut audio into frames and turn each frame into one energy per voice with a constant matrix.
 * The segmentation program then thresholds the energies, drops a third voice and maps the
 * remaining set to a class, while the embedding program sums them over the masked frames and
 * spreads each voice's share over a row. Tensors pass from step to step by the names the builder
 * returns, so the steps must be emitted in order of use.
 */
#include "tests/support/ThreeVoiceProgramWriter.hpp"

#include "tests/support/ProgramBuilder.hpp"
#include "tests/support/ProgramBundleWriter.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace testsupport {
namespace {

using Dims = ProgramBuilder::Dims;

// 589 frames of 270 samples cover 159030 samples of the window; the last 970 are not looked at.
constexpr int64_t kWindow = 160000;
constexpr int64_t kFrames = 589;
constexpr int64_t kFrameSamples = 270;
constexpr int64_t kClasses = 7;
constexpr int64_t kEmbeddingWidth = 256;
constexpr int64_t kEmbeddingRows = 3;

// [rows, 270] frames → [rows, 3] energies: each voice's bin as a cosine and a sine column scaled
// by 2 / 270, so that the sum of their squares is a full-frame sine's amplitude squared.
std::string voiceEnergies(ProgramBuilder& b, const std::string& frames, int64_t rows) {
    // Row-major, one row per sample and six columns: voice v owns columns 2v (cosine) and 2v + 1
    // (sine). The reshape to pairs below relies on the two being neighbours.
    std::vector<double> basis(static_cast<size_t>(kFrameSamples * 6));
    for (int64_t n = 0; n < kFrameSamples; ++n)
        for (int v = 0; v < 3; ++v) {
            // The phase restarts at zero with each frame, because one basis serves all of them.
            // The squared cosine and sine parts add up to the same energy whatever the phase of
            // the voice at the frame's start.
            const double phase =
                2 * std::numbers::pi * kVoiceFrequencies[v] / kVoiceSampleRate * static_cast<double>(n);
            const double scale = 2.0 / static_cast<double>(kFrameSamples);
            basis[static_cast<size_t>(n * 6 + 2 * v)] = scale * std::cos(phase);
            basis[static_cast<size_t>(n * 6 + 2 * v + 1)] = scale * std::sin(phase);
        }
    const std::string bins = b.constant("basis", tensorLiteral("fp32", {kFrameSamples, 6}, basis, true));
    const std::string parts = b.op("parts", {rows, 6}, "matmul", {{"x", arg(frames)}, {"y", arg(bins)}}, "fp32");
    const std::string squared = b.op("squared", {rows, 6}, "square", {{"x", arg(parts)}}, "fp32");
    // Splits the six columns into three pairs, so that summing the last axis adds one voice's
    // cosine and sine parts and never mixes voices. A sine of amplitude 0.1 that fills the frame
    // with whole cycles comes out as 0.01.
    const std::string pairs = b.reshape(squared, {rows, 3, 2}, "fp32");
    return b.op("energies", {rows, 3}, "reduce_sum",
                {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(pairs)}},
                "fp32");
}

// The first 589 frames of 270 samples of a [1, 160000] row, as [589, 270].
std::string framesOf(ProgramBuilder& b, const std::string& row) {
    const std::string head = b.slice(row, {0, 0}, {1, kFrames * kFrameSamples}, "fp32");
    return b.reshape(head, {kFrames, kFrameSamples}, "fp32");
}

// Works on all frames at once: the first dimension of the intermediate tensors is the frame, so no
// loop is needed in the program.
void writeSegmentation(const std::filesystem::path& bundle, double floor) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"audio", tensorType("fp32", {1, 1, kWindow})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string row = b.reshape("audio", {1, kWindow}, "fp32");
    const std::string energies = voiceEnergies(b, framesOf(b, row), kFrames);

    // The comparison is strict, so an energy equal to the floor counts as silence.
    const std::string active =
        b.op("active", {kFrames, 3}, "greater", {{"x", arg(energies)}, {"y", arg(b.scalar(floor, "fp32"))}}, "bool");
    const std::string activeValues = b.cast(active, {kFrames, 3}, "fp32");
    const std::string count = b.op(
        "count", {kFrames, 1}, "reduce_sum",
        {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(activeValues)}},
        "fp32");
    // The count is 0, 1, 2 or 3 held as a float; 2.5 lies between two and three, so only a frame
    // with all three voices passes.
    const std::string all =
        b.op("all", {kFrames, 1}, "greater", {{"x", arg(count)}, {"y", arg(b.scalar(2.5, "fp32"))}}, "bool");
    const std::string allValues = b.cast(all, {kFrames, 1}, "fp32");
    // The weakest voice, the higher one on a tie: the first minimum of the voices in reverse.
    const std::string reversed =
        b.op("reversed", {kFrames, 3}, "reverse", {{"axes", arg(b.ints({-1}))}, {"x", arg(energies)}}, "fp32");
    const std::string fromTop = b.op("from_top", {kFrames}, "reduce_argmin",
                                     {{"axis", literalArg(scalarLiteral("int32", -1))},
                                      {"keep_dims", literalArg(scalarLiteral("bool", 0))},
                                      {"x", arg(reversed)}},
                                     "int32");
    // Undoes the reversal, as position p from the top is voice 2 - p. Energies 0.3, 0.1, 0.1
    // reverse to 0.1, 0.1, 0.3; the first minimum is at 0, which gives voice 2, the higher of the
    // tied ones.
    const std::string weakest = b.binary("sub", b.scalar(2, "int32"), fromTop, {kFrames}, "int32");
    const std::string weakestValues = b.op("weakest_one_hot", {kFrames, 3}, "one_hot",
                                           {{"axis", literalArg(scalarLiteral("int32", -1))},
                                            {"indices", arg(weakest)},
                                            {"off_value", literalArg(scalarLiteral("fp32", 0))},
                                            {"on_value", literalArg(scalarLiteral("fp32", 1))},
                                            {"one_hot_vector_size", literalArg(scalarLiteral("int32", 3))}},
                                           "fp32");
    // With all three above the floor the weakest is left out: two voices at most.
    const std::string dropped = b.binary("mul", weakestValues, allValues, {kFrames, 3}, "fp32");
    // The subtraction cannot go below zero: something is dropped only where all three values are
    // 1. Active 1, 1, 1 with voice 2 weakest leaves 1, 1, 0, and a frame with fewer voices passes
    // unchanged.
    const std::string kept = b.binary("sub", activeValues, dropped, {kFrames, 3}, "fp32");
    // The kept voices as bits (voice v is bit v), and the bits' class from a table.
    const std::string bits = b.constant("bits", tensorLiteral("fp32", {3, 1}, {1, 2, 4}));
    // Voices 0 and 1 together make 1 + 2 = 3, and voice 2 alone makes 4.
    const std::string code = b.op("code", {kFrames, 1}, "matmul", {{"x", arg(kept)}, {"y", arg(bits)}}, "fp32");
    const std::string codes = b.cast(b.reshape(code, {kFrames}, "fp32"), {kFrames}, "int32");
    // Classes list silence, then the single voices, then the pairs, whereas bit codes mix singles
    // and pairs. Hence codes 3 and 4 trade places: the pair of voices 0 and 1 is class 4 and voice
    // 2 alone is class 3. Code 7 would need all three voices, which the step above rules out; its
    // entry only fills the table.
    const std::string table = b.constant("classes", tensorLiteral("int32", {8}, {0, 1, 2, 4, 3, 5, 6, 0}));
    const std::string cls =
        b.op("class", {kFrames}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 0))}, {"indices", arg(codes)}, {"x", arg(table)}}, "int32");
    const std::string scores = b.op("scores", {kFrames, kClasses}, "one_hot",
                                    {{"axis", literalArg(scalarLiteral("int32", -1))},
                                     {"indices", arg(cls)},
                                     {"off_value", literalArg(scalarLiteral("fp32", 0))},
                                     {"on_value", literalArg(scalarLiteral("fp32", 1))},
                                     {"one_hot_vector_size", literalArg(scalarLiteral("int32", kClasses))}},
                                    "fp32");
    // The name given here must be the one listed in the function's outputs.
    b.named("segments", {1, kFrames, kClasses}, "reshape",
            {{"shape", arg(b.ints({1, kFrames, kClasses}))}, {"x", arg(scores)}}, "fp32");
    f.outputs = {"segments"};
    writer.write(bundle, MilSpelling::v1_0);
}

// Only row 0 of the waveform and of the mask reaches the result; the other input rows are accepted
// and ignored.
void writeEmbedding(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"waveform", tensorType("fp32", {kEmbeddingRows, kWindow})},
                    {"mask", tensorType("fp32", {kEmbeddingRows, kFrames})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string energies = voiceEnergies(b, framesOf(b, "waveform"), kFrames);
    const std::string maskRow = b.slice("mask", {0, 0}, {1, kFrames}, "fp32");
    // The mask is a yes or no per frame and not a weight: 0.2 and 1.0 both count the frame in
    // full.
    const std::string heard =
        b.op("heard", {1, kFrames}, "greater", {{"x", arg(maskRow)}, {"y", arg(b.scalar(0, "fp32"))}}, "bool");
    const std::string weights = b.cast(heard, {1, kFrames}, "fp32");
    // [1, 589] times [589, 3] adds up each voice's energy over the heard frames in a single
    // product.
    const std::string totals = b.op("totals", {1, 3}, "matmul", {{"x", arg(weights)}, {"y", arg(energies)}}, "fp32");
    const std::string sum = b.op(
        "sum", {1, 1}, "reduce_sum",
        {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(totals)}}, "fp32");
    // Totals of 3, 1 and 0 become shares of 0.75, 0.25 and 0. When no energy was heard this
    // divides zero by zero, and the selection below replaces the result.
    const std::string shares = b.binary("real_div", totals, sum, {1, 3}, "fp32");
    const std::string some =
        b.op("some", {1, 1}, "greater", {{"x", arg(sum)}, {"y", arg(b.scalar(0, "fp32"))}}, "bool");
    // The condition has one value for the whole row, so either all three shares are kept or all
    // three become 0, and no NaN reaches the embedding.
    const std::string safe = b.op("safe", {1, 3}, "select",
                                  {{"a", arg(shares)}, {"b", arg(b.scalar(0, "fp32"))}, {"cond", arg(some)}}, "fp32");
    std::vector<double> voiceOf(kEmbeddingWidth);
    // Columns cycle through voices 0, 1, 2; as 256 = 3 · 85 + 1, voice 0 fills 86 columns and the
    // others 85 each.
    for (int64_t j = 0; j < kEmbeddingWidth; ++j) voiceOf[static_cast<size_t>(j)] = static_cast<double>(j % 3);
    const std::string row =
        b.op("row", {1, kEmbeddingWidth}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 1))},
              {"indices", arg(b.constant("voice_of", tensorLiteral("int32", {kEmbeddingWidth}, voiceOf)))},
              {"x", arg(safe)}},
             "fp32");
    // Two constant rows of zeros complete the declared three-row shape.
    const std::string rest = b.constant(
        "rest", tensorLiteral("fp32", {kEmbeddingRows - 1, kEmbeddingWidth},
                              std::vector<double>(static_cast<size_t>((kEmbeddingRows - 1) * kEmbeddingWidth), 0.0)));
    b.named("embedding", {kEmbeddingRows, kEmbeddingWidth}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 0))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({row, rest})}},
            "fp32");
    f.outputs = {"embedding"};
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace

// The bundle names are the same as in writeDiarizerBundles, so either set can stand in a folder
// for the other.
void writeDiarizerPrograms(const std::filesystem::path& folder, double floor) {
    writeSegmentation(folder / "pyannote_segmentation.mlmodelc", floor);
    writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

}  // namespace testsupport
