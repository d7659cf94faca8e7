/*
 * Builds small ML programs, op by op, that recognise three fixed voices by correlating audio
 * frames with cosine and sine columns, and writes each program as a bundle. A function that makes
 * one program declares the inputs, chains ops by passing the name one op returns as the argument
 * of the next, gives the last op the name listed in the outputs, and only then writes the bundle.
 * The energy and class arithmetic is shared by the helpers at the top. Index maps, scales and the
 * floor are computed here and stored as constants, so changing one means writing the bundle again.
 */
#include "tools/programkit/ThreeVoiceProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>
#include <initializer_list>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr int64_t kWindow = 160000;
// 589 frames of 270 samples cover 159,030 of the window's 160,000 samples. The chunked pair
// ignores the last 970, while the offline segmentation spreads its 589 frames over the whole
// window.
constexpr int64_t kFrames = 589;
constexpr int64_t kFrameSamples = 270;
constexpr int64_t kClasses = 7;
constexpr int64_t kEmbeddingWidth = 256;
constexpr int64_t kEmbeddingRows = 3;
constexpr int64_t kOfflineBatch = 32;       // windows per segmentation call at most
constexpr int64_t kOfflineFrameSpan = 272;  // samples of the longest offline segmentation frame
constexpr double kOfflineClassScore = 4.0;
// Whole windows of 400 samples at a hop of 160 that fit in 160,000: ⌊(160,000 − 400) / 160⌋ + 1 =
// 998. Window, width and hop must change together with this count, since it is declared as the
// shape of the sliding windows.
constexpr int64_t kFbankFrames = 998;
constexpr int64_t kFbankWidth = 400;
constexpr int64_t kFbankHop = 160;
constexpr double kPldaScale = 50.0;
constexpr int64_t kCamppHop = 160;
constexpr int64_t kCamppBins = 80;
constexpr int64_t kCamppDims = 192;

// The dimensions of `lead` followed by `tail` (-1 for a batch known only at prediction time).
Dims withTail(Dims lead, std::initializer_list<int64_t> tail) {
    // `lead` is a copy, so callers can extend the same leading dimensions several times.
    lead.insert(lead.end(), tail);
    return lead;
}

// Frames [lead…, length] → energies [lead…, 3]: each voice's bin as a cosine and a sine column over
// the frame's samples, scaled by 2 / `scaleLength`, so that the sum of their squares is a full-frame
// sine's amplitude squared (a frame shorter than `length` ends in zeros).
std::string voiceEnergies(ProgramBuilder& b, const std::string& frames, const Dims& lead, int64_t length,
                          int64_t scaleLength) {
    // Row n holds cos 0, sin 0, cos 1, sin 1, cos 2, sin 2 for sample n. Each voice's two columns
    // must stay adjacent, because the reshape to [3, 2] below pairs them by position.
    std::vector<double> basis(static_cast<size_t>(length * 6));
    for (int64_t n = 0; n < length; ++n)
        for (int v = 0; v < 3; ++v) {
            // The phase starts at 0 in every frame, whatever the frame's place in the audio. That
            // does no harm, as summing the squares of the cosine and sine parts removes the phase.
            const double phase =
                2 * std::numbers::pi * kVoiceFrequencies[v] / kVoiceSampleRate * static_cast<double>(n);
            // A sine of amplitude 0.5 over 270 samples in whole cycles correlates to 0.5 × 135 =
            // 67.5; times 2 / 270 that is 0.5 again, and its square, the energy, is 0.25. The
            // floor is compared with this squared amplitude, not with the amplitude.
            const double scale = 2.0 / static_cast<double>(scaleLength);
            basis[static_cast<size_t>(n * 6 + 2 * v)] = scale * std::cos(phase);
            basis[static_cast<size_t>(n * 6 + 2 * v + 1)] = scale * std::sin(phase);
        }
    const std::string bins = b.constant("basis", tensorLiteral("fp32", {length, 6}, basis, true));
    // [lead…, length] times [length, 6] handles all the frames in one product, and any leading
    // batch dimension passes through unchanged.
    const std::string parts =
        b.op("parts", withTail(lead, {6}), "matmul", {{"x", arg(frames)}, {"y", arg(bins)}}, "fp32");
    const std::string squared = b.op("squared", withTail(lead, {6}), "square", {{"x", arg(parts)}}, "fp32");
    const std::string pairs = b.reshape(squared, withTail(lead, {3, 2}), "fp32");
    return b.op("energies", withTail(lead, {3}), "reduce_sum",
                {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(pairs)}},
                "fp32");
}

// Energies [lead…, 3] → class scores [lead…, 7]: `score` for the class of the voices above the
// floor, the two strongest at most (with three, the weakest is left out, the higher voice on a
// tie), 0 for the others.
std::string powersetScores(ProgramBuilder& b, const std::string& energies, const Dims& lead, double floor,
                           double score) {
    const Dims voices = withTail(lead, {3});
    // The comparison is strict, so a voice exactly at the floor counts as silent.
    const std::string active =
        b.op("active", voices, "greater", {{"x", arg(energies)}, {"y", arg(b.scalar(floor, "fp32"))}}, "bool");
    const std::string activeValues = b.cast(active, voices, "fp32");
    const std::string count = b.op(
        "count", withTail(lead, {1}), "reduce_sum",
        {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(activeValues)}},
        "fp32");
    // The count is a whole number from 0 to 3 held as fp32, so a threshold of 2.5 is passed only
    // when all three voices are active.
    const std::string all =
        b.op("all", withTail(lead, {1}), "greater", {{"x", arg(count)}, {"y", arg(b.scalar(2.5, "fp32"))}}, "bool");
    const std::string allValues = b.cast(all, withTail(lead, {1}), "fp32");
    // The weakest voice, the higher one on a tie: the first minimum of the voices in reverse.
    const std::string reversed =
        b.op("reversed", voices, "reverse", {{"axes", arg(b.ints({-1}))}, {"x", arg(energies)}}, "fp32");
    // Energies (9, 4, 4) reverse to (4, 4, 9), whose first minimum is at 0, and 2 − 0 gives voice
    // 2. Without the reversal the tie would drop voice 1 instead.
    const std::string fromTop = b.op("from_top", lead, "reduce_argmin",
                                     {{"axis", literalArg(scalarLiteral("int32", -1))},
                                      {"keep_dims", literalArg(scalarLiteral("bool", 0))},
                                      {"x", arg(reversed)}},
                                     "int32");
    const std::string weakest = b.binary("sub", b.scalar(2, "int32"), fromTop, lead, "int32");
    const std::string weakestValues = b.op("weakest_one_hot", voices, "one_hot",
                                           {{"axis", literalArg(scalarLiteral("int32", -1))},
                                            {"indices", arg(weakest)},
                                            {"off_value", literalArg(scalarLiteral("fp32", 0))},
                                            {"on_value", literalArg(scalarLiteral("fp32", 1))},
                                            {"one_hot_vector_size", literalArg(scalarLiteral("int32", 3))}},
                                           "fp32");
    // The weakest voice is found in every frame, even one with fewer than three active voices.
    // Multiplying by the all-active flag turns the subtraction into a no-op there; otherwise a
    // silent voice would go to −1 and spoil the bit code.
    const std::string dropped = b.binary("mul", weakestValues, allValues, voices, "fp32");
    const std::string kept = b.binary("sub", activeValues, dropped, voices, "fp32");
    // The kept voices as bits (voice v is bit v), and the bits' class from a table.
    const std::string weighted =
        b.binary("mul", kept, b.constant("bits", tensorLiteral("fp32", {3}, {1, 2, 4})), voices, "fp32");
    const std::string code =
        b.op("code", lead, "reduce_sum",
             {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(weighted)}},
             "fp32");
    const std::string codes = b.cast(code, lead, "int32");
    // Indexed by the bit code: silence is class 0, the single voices (codes 1, 2, 4) are classes
    // 1, 2, 3, and the pairs 0+1, 0+2, 1+2 (codes 3, 5, 6) are classes 4, 5, 6. Code 4 comes after
    // code 3, hence the 4 before the 3. Code 7 cannot occur once the weakest of three is dropped,
    // so its entry only completes the table.
    const std::string table = b.constant("classes", tensorLiteral("int32", {8}, {0, 1, 2, 4, 3, 5, 6, 0}));
    const std::string cls =
        b.op("class", lead, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 0))}, {"indices", arg(codes)}, {"x", arg(table)}}, "int32");
    // Exactly one class per frame gets `score`; a frame without an active voice gets it at class 0
    // rather than being all zeros.
    return b.op("scores", withTail(lead, {kClasses}), "one_hot",
                {{"axis", literalArg(scalarLiteral("int32", -1))},
                 {"indices", arg(cls)},
                 {"off_value", literalArg(scalarLiteral("fp32", 0))},
                 {"on_value", literalArg(scalarLiteral("fp32", score))},
                 {"one_hot_vector_size", literalArg(scalarLiteral("int32", kClasses))}},
                "fp32");
}

// The first 589 frames of 270 samples of a [1, 160000] row, as [589, 270].
std::string framesOf(ProgramBuilder& b, const std::string& row) {
    // The slice ends at row 1, so of an input with several rows only row 0 is read. It also cuts
    // the 970 samples that would not fill a frame, without which the reshape would not match in
    // size.
    const std::string head = b.slice(row, {0, 0}, {1, kFrames * kFrameSamples}, "fp32");
    return b.reshape(head, {kFrames, kFrameSamples}, "fp32");
}

// Works on a single window: the two leading ones of the input are folded away, the frames act as
// the batch for the energies and scores, and the last reshape puts the batch dimension back.
void writeSegmentation(const std::filesystem::path& bundle, double floor) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"audio", tensorType("fp32", {1, 1, kWindow})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string row = b.reshape("audio", {1, kWindow}, "fp32");
    const std::string energies = voiceEnergies(b, framesOf(b, row), {kFrames}, kFrameSamples, kFrameSamples);
    const std::string scores = powersetScores(b, energies, {kFrames}, floor, 1.0);
    // The output is looked up by name, so the op that makes it has to be called exactly what
    // `outputs` lists.
    b.named("segments", {1, kFrames, kClasses}, "reshape",
            {{"shape", arg(b.ints({1, kFrames, kClasses}))}, {"x", arg(scores)}}, "fp32");
    f.outputs = {"segments"};
    writer.write(bundle, MilSpelling::v1_0);
}

// Pools the frame energies of row 0 into one share per voice and repeats the three shares along
// the embedding. Since they are divided by their sum, loudness cancels out and only the mix of
// voices remains: totals (3, 1, 0) become (0.75, 0.25, 0).
void writeEmbedding(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"waveform", tensorType("fp32", {kEmbeddingRows, kWindow})},
                    {"mask", tensorType("fp32", {kEmbeddingRows, kFrames})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string energies = voiceEnergies(b, framesOf(b, "waveform"), {kFrames}, kFrameSamples, kFrameSamples);
    const std::string maskRow = b.slice("mask", {0, 0}, {1, kFrames}, "fp32");
    // The mask is used as a yes or no: 0.2 and 1.0 weigh the same, and zero or negative values
    // leave the frame out.
    const std::string heard =
        b.op("heard", {1, kFrames}, "greater", {{"x", arg(maskRow)}, {"y", arg(b.scalar(0, "fp32"))}}, "bool");
    const std::string weights = b.cast(heard, {1, kFrames}, "fp32");
    // [1, 589] times [589, 3] sums each voice's energy over the heard frames.
    const std::string totals = b.op("totals", {1, 3}, "matmul", {{"x", arg(weights)}, {"y", arg(energies)}}, "fp32");
    const std::string sum = b.op(
        "sum", {1, 1}, "reduce_sum",
        {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(totals)}}, "fp32");
    const std::string shares = b.binary("real_div", totals, sum, {1, 3}, "fp32");
    const std::string some =
        b.op("some", {1, 1}, "greater", {{"x", arg(sum)}, {"y", arg(b.scalar(0, "fp32"))}}, "bool");
    // With an empty mask or pure silence the sum is 0 and the division gives 0 / 0. The select
    // replaces those shares with zeros, so no NaN reaches the embedding.
    const std::string safe = b.op("safe", {1, 3}, "select",
                                  {{"a", arg(shares)}, {"b", arg(b.scalar(0, "fp32"))}, {"cond", arg(some)}}, "fp32");
    // Shares repeat as 0, 1, 2, 0, 1, 2, … along the 256 values. As 256 = 3 × 85 + 1, voice 0
    // fills 86 places and the others 85 each.
    std::vector<double> voiceOf(kEmbeddingWidth);
    for (int64_t j = 0; j < kEmbeddingWidth; ++j) voiceOf[static_cast<size_t>(j)] = static_cast<double>(j % 3);
    const std::string row =
        b.op("row", {1, kEmbeddingWidth}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 1))},
              {"indices", arg(b.constant("voice_of", tensorLiteral("int32", {kEmbeddingWidth}, voiceOf)))},
              {"x", arg(safe)}},
             "fp32");
    const std::string rest = b.constant(
        "rest", tensorLiteral("fp32", {kEmbeddingRows - 1, kEmbeddingWidth},
                              std::vector<double>(static_cast<size_t>((kEmbeddingRows - 1) * kEmbeddingWidth), 0.0)));
    // The computed row has to come first in the tuple, as the output's rows are in the order of
    // the input's.
    b.named("embedding", {kEmbeddingRows, kEmbeddingWidth}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 0))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({row, rest})}},
            "fp32");
    f.outputs = {"embedding"};
    writer.write(bundle, MilSpelling::v1_3);
}

// Offline segmentation: window rows [n, 1, 160000] → class scores [n, 589, 7]; frame f reads
// samples ⌊f·160000 / 589⌋ up to the next frame's first (271 or 272), gathered into rows of 272
// whose missing last sample is a zero appended to the window.
void writeOfflineSegmentation(const std::filesystem::path& bundle, double floor) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"audio", tensorType("fp32", {-1, 1, kWindow})}};
    // The -1 in the parameter's type leaves the batch open; the metadata gives a concrete shape of
    // one window and bounds the batch to 1 through 32, with the other dimensions fixed.
    writer.inputMetadata["audio"] = {{1, 1, kWindow}, {}, {{1, kOfflineBatch}, {1, 1}, {kWindow, kWindow}}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string rows = b.reshape("audio", {-1, kWindow}, "fp32");
    // The single zero lands at index 160,000, one past the last real sample, and that is the index
    // the short frames point at.
    const std::string padded = b.op("padded", {-1, kWindow + 1}, "pad",
                                    {{"constant_val", literalArg(scalarLiteral("fp32", 0))},
                                     {"mode", arg(b.text("constant"))},
                                     {"pad", arg(b.ints({0, 1}))},
                                     {"x", arg(rows)}},
                                    "fp32");
    // Every entry starts at the index of the appended zero and the loop overwrites only those with
    // a real sample, so whatever a frame does not fill reads as 0.
    std::vector<double> indices(static_cast<size_t>(kFrames * kOfflineFrameSpan), static_cast<double>(kWindow));
    std::vector<double> inverseSquares(static_cast<size_t>(kFrames));
    for (int64_t frame = 0; frame < kFrames; ++frame) {
        // Integer division of the product puts the borders: frame 0 runs from 0 to 271 (271
        // samples), frame 1 from 271 to 543 (272), and frame 588 ends at 160,000. One frame's end
        // is the next one's start, so no sample is skipped or read twice. Dividing before
        // multiplying would lose this.
        const int64_t first = frame * kWindow / kFrames, next = (frame + 1) * kWindow / kFrames;
        for (int64_t k = 0; k < next - first; ++k)
            indices[static_cast<size_t>(frame * kOfflineFrameSpan + k)] = static_cast<double>(first + k);
        // Frame 0 gets 1 / 271² and frame 1 gets 1 / 272². A single scale for both lengths would
        // make equal amplitudes give slightly different energies.
        inverseSquares[static_cast<size_t>(frame)] = 1.0 / static_cast<double>((next - first) * (next - first));
    }
    const std::string span =
        b.constant("frame_samples", tensorLiteral("int32", {kFrames, kOfflineFrameSpan}, indices, true));
    // Gathering along axis 1 with a [589, 272] index table replaces the sample axis by frame and
    // sample, the same way for every window in the batch.
    const std::string frames =
        b.op("frames", {-1, kFrames, kOfflineFrameSpan}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 1))}, {"indices", arg(span)}, {"x", arg(padded)}}, "fp32");
    // Scaled by 2 here and by 1 / count² per frame below: 4 / count² as a full frame's sine needs.
    const std::string unscaled = voiceEnergies(b, frames, {-1, kFrames}, kOfflineFrameSpan, 1);
    const std::string energies =
        b.binary("mul", unscaled, b.constant("frame_scale", tensorLiteral("fp32", {kFrames, 1}, inverseSquares)),
                 {-1, kFrames, 3}, "fp32");
    const std::string scores = powersetScores(b, energies, {-1, kFrames}, floor, kOfflineClassScore);
    // The scores already have the output's shape; the identity is there only to give them its
    // name.
    b.named("segments", {-1, kFrames, kClasses}, "identity", {{"x", arg(scores)}}, "fp32");
    f.outputs = {"segments"};
    writer.write(bundle, MilSpelling::v1_0);
}

// Filter bank: "audio" [1, 1, 160000] → "fbank_features" [1, 1, 3, 998], band k at frame t voice k's
// energy in samples 160t … 160t + 399.
void writeOfflineFbank(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"audio", tensorType("fp32", {1, 1, kWindow})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string samples = b.reshape("audio", {kWindow}, "fp32");
    // The input is flattened to one axis first, so the windows slide over samples. Neighbouring
    // frames share 240 samples, and the last one starts at 159,520 and ends at 159,919, leaving 80
    // samples unread.
    const std::string frames = b.op("frames", {kFbankFrames, kFbankWidth}, "sliding_windows",
                                    {{"axis", literalArg(scalarLiteral("int32", 0))},
                                     {"size", literalArg(scalarLiteral("int32", kFbankWidth))},
                                     {"stride", literalArg(scalarLiteral("int32", kFbankHop))},
                                     {"x", arg(samples)}},
                                    "fp32");
    const std::string energies = voiceEnergies(b, frames, {kFbankFrames}, kFbankWidth, kFbankWidth);
    // The energies come out with frames first, but the features want voices first. This has to be
    // a transpose: a reshape to [3, 998] would have the right size and mix the voices.
    const std::string bands = b.transpose(energies, {3, kFbankFrames}, {1, 0}, "fp32");
    b.named("fbank_features", {1, 1, 3, kFbankFrames}, "reshape",
            {{"shape", arg(b.ints({1, 1, 3, kFbankFrames}))}, {"x", arg(bands)}}, "fp32");
    f.outputs = {"fbank_features"};
    writer.write(bundle, MilSpelling::v1_3);
}

// Embedding: "fbank_features" [1, 1, 3, 998] and "weights" [1, 589] → "embedding" [1, 256], value j
// the mean of |band j mod 3| over the frames, frame t weighted by weights[⌊t·589 / 998⌋].
void writeOfflineEmbedding(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"fbank_features", tensorType("fp32", {1, 1, 3, kFbankFrames})},
                    {"weights", tensorType("fp32", {1, kFrames})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string bands = b.reshape("fbank_features", {3, kFbankFrames}, "fp32");
    const std::string magnitudes = b.op("magnitudes", {3, kFbankFrames}, "abs", {{"x", arg(bands)}}, "fp32");
    // Maps the 998 feature frames onto the 589 weights by rounding down: frames 0 and 1 use weight
    // 0, frame 2 uses weight 1, and frame 997 uses 588, the last valid index.
    std::vector<double> weightOf(static_cast<size_t>(kFbankFrames));
    for (int64_t t = 0; t < kFbankFrames; ++t)
        weightOf[static_cast<size_t>(t)] = static_cast<double>(t * kFrames / kFbankFrames);
    const std::string frameWeights =
        b.op("frame_weights", {1, kFbankFrames}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 1))},
              {"indices", arg(b.constant("weight_of", tensorLiteral("int32", {kFbankFrames}, weightOf)))},
              {"x", arg(std::string("weights"))}},
             "fp32");
    // The weights are a row, so they are transposed to give [3, 998] × [998, 1] = [3, 1], one
    // weighted sum per band.
    const std::string sums = b.op("sums", {3, 1}, "matmul",
                                  {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                   {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                                   {"x", arg(magnitudes)},
                                   {"y", arg(frameWeights)}},
                                  "fp32");
    const std::string total = b.op(
        "total", {1, 1}, "reduce_sum",
        {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(frameWeights)}},
        "fp32");
    const std::string means = b.binary("real_div", sums, total, {3, 1}, "fp32");
    const std::string weighed =
        b.op("weighed", {1, 1}, "not_equal", {{"x", arg(total)}, {"y", arg(b.scalar(0, "fp32"))}}, "bool");
    // Weights that sum to 0 would divide by zero, so the means become zeros instead. The test is
    // for inequality, which means that a negative total is still divided through.
    const std::string safe = b.op("safe", {3, 1}, "select",
                                  {{"a", arg(means)}, {"b", arg(b.scalar(0, "fp32"))}, {"cond", arg(weighed)}}, "fp32");
    const std::string flat = b.reshape(safe, {3}, "fp32");
    // The band order 0, 1, 2, 0, … matches the order of voices in the chunked embedding.
    std::vector<double> bandOf(kEmbeddingWidth);
    for (int64_t j = 0; j < kEmbeddingWidth; ++j) bandOf[static_cast<size_t>(j)] = static_cast<double>(j % 3);
    const std::string row =
        b.op("row", {kEmbeddingWidth}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 0))},
              {"indices", arg(b.constant("band_of", tensorLiteral("int32", {kEmbeddingWidth}, bandOf)))},
              {"x", arg(flat)}},
             "fp32");
    b.named("embedding", {1, kEmbeddingWidth}, "reshape",
            {{"shape", arg(b.ints({1, kEmbeddingWidth}))}, {"x", arg(row)}}, "fp32");
    f.outputs = {"embedding"};
    writer.write(bundle, MilSpelling::v1_3);
}

// PLDA rho: "embeddings" [n, 256] → "rho" [n, 128], rho[i][j] = 50 (e[i][2j] + e[i][2j + 1]).
void writePldaRho(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"embeddings", tensorType("fp32", {-1, kEmbeddingWidth})}};
    // Accepts 1 to 32 embeddings per call, the same limit as the windows of the offline
    // segmentation.
    writer.inputMetadata["embeddings"] = {
        {1, kEmbeddingWidth}, {}, {{1, kOfflineBatch}, {kEmbeddingWidth, kEmbeddingWidth}}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string pairs = b.reshape("embeddings", {-1, kEmbeddingWidth / 2, 2}, "fp32");
    const std::string sums = b.op(
        "pair_sums", {-1, kEmbeddingWidth / 2}, "reduce_sum",
        {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(pairs)}}, "fp32");
    b.named("rho", {-1, kEmbeddingWidth / 2}, "mul", {{"x", arg(sums)}, {"y", arg(b.scalar(kPldaScale, "fp32"))}},
            "fp32");
    f.outputs = {"rho"};
    writer.write(bundle, MilSpelling::v1_0);
}

// CAM++ features: "waveform" [1, S] → "features" [1, ⌊S / 160⌋, 80], value [t, f] = (f + 1) × the
// mean magnitude of samples 160t … 160t + 159 / 32,768: the whole frames cut at a length read from
// the input's shape.
void writeCampPlusPreprocessor(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"waveform", tensorType("fp32", {1, -1})}};
    // The sample axis runs from 1 with -1 as its upper bound, so no longest input is set; the
    // concrete shape beside it is one frame of 160 samples.
    writer.inputMetadata["waveform"] = {{1, kCamppHop}, {}, {{1, 1}, {1, -1}}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string dims = b.op("dims", {2}, "shape", {{"x", arg(std::string("waveform"))}}, "int32");
    const std::string length = b.slice(dims, {1}, {2}, "int32");
    // For 1,000 samples this gives 6 frames and an end at 960; the last 40 samples are dropped.
    // The reshape to rows of 160 needs that multiple and would not fit the raw length.
    const std::string frames = b.binary("floor_div", length, b.scalar(kCamppHop, "int32"), {1}, "int32");
    const std::string whole = b.binary("mul", frames, b.scalar(kCamppHop, "int32"), {1}, "int32");
    const std::string end = b.concat({b.ints({1}), whole}, 0, {2}, "int32");
    const std::string head =
        b.op("whole_frames", {1, -1}, "slice_by_index",
             {{"begin", arg(b.ints({0, 0}))}, {"end", arg(end)}, {"x", arg(std::string("waveform"))}}, "fp32");
    const std::string framed = b.reshape(head, {1, -1, kCamppHop}, "fp32");
    const std::string magnitudes = b.op("magnitudes", {1, -1, kCamppHop}, "abs", {{"x", arg(framed)}}, "fp32");
    const std::string levels =
        b.op("levels", {1, -1, 1}, "reduce_mean",
             {{"axes", arg(b.ints({-1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(magnitudes)}},
             "fp32");
    std::vector<double> ramp(static_cast<size_t>(kCamppBins));
    // The bin's factor f + 1 and the division by 32,768 are folded into one constant, which
    // broadcasts against the [1, T, 1] levels. A mean magnitude of 16,384 gives 0.5 in bin 0 and
    // 1.0 in bin 1.
    for (int64_t k = 0; k < kCamppBins; ++k) ramp[static_cast<size_t>(k)] = static_cast<double>(k + 1) / 32768.0;
    b.named("features", {1, -1, kCamppBins}, "mul",
            {{"x", arg(levels)}, {"y", arg(b.constant("ramp", tensorLiteral("fp32", {kCamppBins}, ramp)))}}, "fp32");
    f.outputs = {"features"};
    writer.write(bundle, MilSpelling::v1_3);
}

// CAM++ embedding: "feats" [1, T, 80] → "embedding" [1, 192], value j = feats[0, T − 1, j mod 80]:
// the last frame of the features (behind one frame of zeros, as the stand-in reads no frame).
void writeCampPlusEmbedding(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"feats", tensorType("fp32", {1, -1, kCamppBins})}};
    writer.inputMetadata["feats"] = {{1, 1, kCamppBins}, {}, {{1, 1}, {1, -1}, {kCamppBins, kCamppBins}}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string zero = b.constant(
        "zero_frame",
        tensorLiteral("fp32", {1, 1, kCamppBins}, std::vector<double>(static_cast<size_t>(kCamppBins), 0.0)));
    // The zeros go before the features on the time axis, so the last frame is a real one whenever
    // the features have any.
    const std::string behind = b.concat({zero, "feats"}, 1, {1, -1, kCamppBins}, "fp32");
    // Begin −1 counts from the end, and the end mask on the time axis makes the slice run to the
    // end and ignore the 0 given there. This picks the last frame without knowing T.
    const std::string last = b.op("last_frame", {1, 1, kCamppBins}, "slice_by_index",
                                  {{"begin", arg(b.ints({0, -1, 0}))},
                                   {"end", arg(b.ints({1, 0, kCamppBins}))},
                                   {"end_mask", literalArg(tensorLiteral("bool", {3}, {0, 1, 0}))},
                                   {"x", arg(behind)}},
                                  "fp32");
    const std::string values = b.reshape(last, {kCamppBins}, "fp32");
    std::vector<double> binOf(static_cast<size_t>(kCamppDims));
    // 192 = 80 + 80 + 32, so bins 0 to 31 appear three times and bins 32 to 79 twice.
    for (int64_t j = 0; j < kCamppDims; ++j) binOf[static_cast<size_t>(j)] = static_cast<double>(j % kCamppBins);
    const std::string row = b.op("row", {kCamppDims}, "gather",
                                 {{"axis", literalArg(scalarLiteral("int32", 0))},
                                  {"indices", arg(b.constant("bin_of", tensorLiteral("int32", {kCamppDims}, binOf)))},
                                  {"x", arg(values)}},
                                 "fp32");
    b.named("embedding", {1, kCamppDims}, "reshape", {{"shape", arg(b.ints({1, kCamppDims}))}, {"x", arg(row)}},
            "fp32");
    f.outputs = {"embedding"};
    writer.write(bundle, MilSpelling::v1_0);
}

}  // namespace

void writeCampPlusPrograms(const std::filesystem::path& folder) {
    writeCampPlusPreprocessor(folder / "CamPlusPreprocessor_v2.mlmodelc");
    writeCampPlusEmbedding(folder / "CamPlusPlus_v2.mlmodelc");
}

// Only the segmentation takes the floor; the other three programs work on plain energies or
// embeddings and give the same result whatever its value.
void writeOfflineDiarizerPrograms(const std::filesystem::path& folder, double floor) {
    writeOfflineSegmentation(folder / "Segmentation.mlmodelc", floor);
    writeOfflineFbank(folder / "FBank.mlmodelc");
    writeOfflineEmbedding(folder / "Embedding.mlmodelc");
    writePldaRho(folder / "PldaRho.mlmodelc");
}

// The floor decides which voices the segmentation reports, while the embedding counts the energy
// of every frame its mask lets through.
void writeDiarizerPrograms(const std::filesystem::path& folder, double floor) {
    writeSegmentation(folder / "pyannote_segmentation.mlmodelc", floor);
    writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

}  // namespace programkit
