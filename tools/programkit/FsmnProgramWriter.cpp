/*
 * Builds two programs that together act as a loudness threshold. The first folds a waveform into
 * whole hops and puts each hop's scaled mean magnitude in column 0 of a wide row; the second
 * compares that column with a level and gives a silence and a speech probability per frame. Column
 * 0 is all the scorer reads, so its place and its scale must suit the level passed to the scorer.
 * The op types leave the frame count open, while the input metadata states which lengths are
 * accepted.
 */
#include "tools/programkit/FsmnProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>

namespace programkit {
namespace {

constexpr int64_t kFeatureWidth = 400;
constexpr double kFullScale = 32768.0;
// The silence probability of a loud and of a quiet frame.
constexpr double kLoudSilence = 0.1;
constexpr double kQuietSilence = 0.9;

// Makes a rank-1 bool constant from 0/1 values, used as a slice's end mask. A 1 there makes the
// axis run to its end whatever the end index says, so the scorer's slice takes all frames although
// its end lists 0 for them. The size is read before the vector is moved away.
programkit::MilArgument bools(programkit::ProgramBuilder& p, std::vector<double> values) {
    const auto n = static_cast<int64_t>(values.size());
    return programkit::arg(p.constant("mask", programkit::tensorLiteral("bool", {n}, std::move(values))));
}

}  // namespace

void writeFsmnPreprocessorProgram(const std::filesystem::path& bundle, int64_t hop) {
    // The hop is a divisor and a dimension of the reshape below, so zero or less is refused before
    // anything is built.
    if (hop < 1) throw std::invalid_argument("the hop must be positive");
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"waveform", programkit::tensorType("fp32", {1, -1})}};
    // One hop is the default shape; the range lets the sample count go from 1 upwards, −1 meaning
    // no upper bound.
    writer.inputMetadata["waveform"] = {.shape = {1, hop}, .enumeratedShapes = {}, .shapeRange = {{1, 1}, {1, -1}}};
    std::mt19937 unused;
    programkit::ProgramBuilder p(f, unused, programkit::ProgramWeightPrecision::fp16, 1, false);
    // The whole hops of the waveform, one frame each: [1, T, hop].
    const std::string length =
        p.slice(p.op("shape", {2}, "shape", {{"x", programkit::arg("waveform")}}, "int32"), {1}, {2}, "int32");
    // Rounding down drops a trailing partial hop: 500 samples at hop 160 give 3 frames, of which
    // 480 samples are used, and fewer than 160 samples give 0 frames.
    const std::string frames = p.binary("floor_div", length, p.scalar(static_cast<double>(hop), "int32"), {1}, "int32");
    const std::string used = p.binary("mul", frames, p.scalar(static_cast<double>(hop), "int32"), {1}, "int32");
    // The slice's end is put together at run time because the sample count is unknown when the
    // program is built; for 500 samples it is {1, 480}.
    const std::string end = p.concat({p.ints({1}), used}, 0, {2}, "int32");
    const std::string whole = p.op(
        "whole_hops", {1, -1}, "slice_by_index",
        {{"begin", programkit::arg(p.ints({0, 0}))}, {"end", programkit::arg(end)}, {"x", programkit::arg("waveform")}},
        "fp32");
    // −1, not the computed count: a 0 in a reshape's shape copies a dimension of x.
    const std::string stacked = p.op(
        "frames", {1, -1, hop}, "reshape",
        {{"shape", programkit::arg(p.ints({1, -1, static_cast<double>(hop)}))}, {"x", programkit::arg(whole)}}, "fp32");
    // The magnitude comes before the mean, since the positive and negative halves of a wave would
    // otherwise cancel out.
    const std::string magnitude = p.op("magnitude", {1, -1, hop}, "abs", {{"x", programkit::arg(stacked)}}, "fp32");
    const std::string mean = p.op("mean", {1, -1, 1}, "reduce_mean",
                                  {{"axes", programkit::arg(p.ints({2}))},
                                   {"keep_dims", programkit::literalArg(programkit::scalarLiteral("bool", 1))},
                                   {"x", programkit::arg(magnitude)}},
                                  "fp32");
    // A hop whose samples all have magnitude 16384 gets the level 0.5.
    const std::string level = p.binary("mul", mean, p.scalar(1.0 / kFullScale, "fp32"), {1, -1, 1}, "fp32");
    // Pads the last axis only, 0 before and 399 after, which keeps the level in column 0 and fills
    // the rest with zeros. The kept axis of 1 from the mean is what gets widened.
    p.named("features", {1, -1, kFeatureWidth}, "pad",
            {{"constant_val", programkit::arg(p.scalar(0, "fp32"))},
             {"mode", programkit::arg(p.text("constant"))},
             {"pad", programkit::arg(p.ints({0, kFeatureWidth - 1}))},
             {"x", programkit::arg(level)}},
            "fp32");
    f.outputs = {"features"};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

void writeFsmnScorerProgram(const std::filesystem::path& bundle, double level, const std::vector<int64_t>& buckets) {
    // Must come before the call to front() below, which is undefined on an empty vector.
    if (buckets.empty()) throw std::invalid_argument("the scorer needs a frame count");
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"feats", programkit::tensorType("fp32", {1, -1, kFeatureWidth})}};
    programkit::MilInputMetadata& feats = writer.inputMetadata["feats"];
    feats.shape = {1, buckets.front(), kFeatureWidth};
    // The first bucket is both the default shape and one of the enumerated ones.
    for (int64_t b : buckets) feats.enumeratedShapes.push_back({1, b, kFeatureWidth});
    std::mt19937 unused;
    programkit::ProgramBuilder p(f, unused, programkit::ProgramWeightPrecision::fp16, 1, false);
    // Column 0 of every frame: [1, B, 1].
    const std::string first = p.op("first_column", {1, -1, 1}, "slice_by_index",
                                   {{"begin", programkit::arg(p.ints({0, 0, 0}))},
                                    {"end", programkit::arg(p.ints({1, 0, 1}))},
                                    {"end_mask", bools(p, {0, 1, 0})},
                                    {"x", programkit::arg("feats")}},
                                   "fp32");
    // A frame exactly at the level counts as loud.
    const std::string loud = p.binary("greater_equal", first, p.scalar(level, "fp32"), {1, -1, 1}, "bool");
    const auto choose = [&](double ifLoud, double ifQuiet) {
        return p.op("class", {1, -1, 1}, "select",
                    {{"a", programkit::arg(p.scalar(ifLoud, "fp32"))},
                     {"b", programkit::arg(p.scalar(ifQuiet, "fp32"))},
                     {"cond", programkit::arg(loud)}},
                    "fp32");
    };
    const std::string silence = choose(kLoudSilence, kQuietSilence);
    // Complements of the silence values, so each pair sums to 1: 0.1 and 0.9 for a loud frame, 0.9
    // and 0.1 for a quiet one.
    const std::string speech = choose(1 - kLoudSilence, 1 - kQuietSilence);
    // Joins along the last axis, so the order of the tuple fixes the columns: silence in 0, speech
    // in 1.
    p.named("scores", {1, -1, 2}, "concat",
            {{"axis", programkit::literalArg(programkit::scalarLiteral("int32", 2))},
             {"interleave", programkit::literalArg(programkit::scalarLiteral("bool", 0))},
             {"values", programkit::tupleArg({silence, speech})}},
            "fp32");
    f.outputs = {"scores"};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

}  // namespace programkit
