/*
 * Builds two small inference graphs op by op and writes each as a model bundle whose outputs are
 * plain arithmetic on its inputs. The text graph puts the token id into channel 0 of "d"; the
 * acoustic graph reads channel 0 of "en", holds each value for 600 samples and adds scaled noise,
 * so an id carried from one to the other can be read back from the audio. Token and frame counts
 * are unknown when the graphs are written, so lengths have to come from the inputs at run time.
 */
#include "tools/programkit/compact/TavomelProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace programkit {
namespace {

constexpr int64_t kTavomelProgramProsody = 224;
constexpr int64_t kTavomelProgramText = 512;
constexpr int64_t kTavomelProgramHop = 600;
constexpr double kTavomelProgramFrames = 2.0;
// Id 250 becomes the sample level 0.25.
constexpr double kTavomelProgramIdScale = 1000.0;

// An input whose last axis ranges from 1 up, `shape` its default.
void tavomelFlexibleInput(programkit::ProgramBundleWriter& writer, programkit::MilFunction& f, const std::string& name,
                          const std::string& dtype, const programkit::ProgramBuilder::Dims& shape) {
    programkit::ProgramBuilder::Dims dims = shape;
    // The declared type leaves the last axis open with -1, while the metadata keeps `shape` itself
    // as the default size.
    dims.back() = -1;
    f.parameters.push_back({name, programkit::tensorType(dtype, dims)});
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // Equal bounds pin the other axes, and the last pair has no upper bound: {1, 3} gives (1, 1)
    // and (1, -1).
    for (size_t a = 0; a + 1 < shape.size(); ++a) ranges.emplace_back(shape[a], shape[a]);
    ranges.emplace_back(1, -1);
    writer.inputMetadata[name] = {shape, {}, ranges};
}

void writeTavomelText(const std::filesystem::path& bundle, bool takesVoice) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    tavomelFlexibleInput(writer, f, "input_ids", "int32", {1, 3});
    if (takesVoice) f.parameters.push_back({"voice", programkit::tensorType("int32", {1})});
    std::mt19937 unused(0);
    programkit::ProgramBuilder b(f, unused, programkit::ProgramWeightPrecision::fp16, 32, false);
    const std::string ids = b.reshape(b.cast("input_ids", {1, -1}, "fp32"), {1, 1, -1}, "fp32");
    // Ids times 0 give a row of zeros with the run-time length n, which a constant written now
    // could not have. The frame, voice and filler rows are built on it.
    const std::string zeros = b.binary("mul", ids, b.scalar(0, "fp32"), {1, 1, -1}, "fp32");
    const std::string frames = b.binary("add", zeros, b.scalar(kTavomelProgramFrames, "fp32"), {1, 1, -1}, "fp32");
    b.named("duration", {1, -1}, "reshape",
            {{"shape", programkit::arg(b.ints({1, -1}))}, {"x", programkit::arg(frames)}}, "fp32");
    // Both forms broadcast over the n tokens: the input as [1, 1, 1], or the scalar -1 when the
    // graph has no "voice".
    const std::string voice =
        takesVoice ? b.reshape(b.cast("voice", {1}, "fp32"), {1, 1, 1}, "fp32") : b.scalar(-1, "fp32");
    const std::string voices = b.binary("add", zeros, voice, {1, 1, -1}, "fp32");
    const std::string rest = b.op(
        "rest", {1, kTavomelProgramProsody - 2, -1}, "tile",
        {{"reps", programkit::arg(b.ints({1, kTavomelProgramProsody - 2, 1}))}, {"x", programkit::arg(zeros)}}, "fp32");
    // The order of the values fixes the channels: 1 id row, 1 voice row and 222 zero rows make up
    // the 224.
    b.named("d", {1, kTavomelProgramProsody, -1}, "concat",
            {{"axis", programkit::literalArg(programkit::scalarLiteral("int32", 1))},
             {"interleave", programkit::literalArg(programkit::scalarLiteral("bool", 0))},
             {"values", programkit::tupleArg({ids, voices, rest})}},
            "fp32");
    b.named("asr_tok", {1, kTavomelProgramText, -1}, "tile",
            {{"reps", programkit::arg(b.ints({1, kTavomelProgramText, 1}))}, {"x", programkit::arg(ids)}}, "fp32");
    f.outputs = {"duration", "d", "asr_tok"};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

void writeTavomelAcoustic(const std::filesystem::path& bundle, double noiseGain, bool takesVoice) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    tavomelFlexibleInput(writer, f, "en", "fp32", {1, kTavomelProgramProsody, 1});
    tavomelFlexibleInput(writer, f, "asr", "fp32", {1, kTavomelProgramText, 1});
    // The ranges are declared separately and nothing here ties them together, so the caller must
    // pass 600 noise samples per frame of "en" for the final add to line up.
    tavomelFlexibleInput(writer, f, "noise", "fp32", {1, 1, kTavomelProgramHop});
    if (takesVoice) f.parameters.push_back({"voice", programkit::tensorType("int32", {1})});
    std::mt19937 unused(0);
    programkit::ProgramBuilder b(f, unused, programkit::ProgramWeightPrecision::fp16, 32, false);
    // The end mask on the last axis makes the slice ignore its end of 0 and run to the last frame.
    const std::string row =
        b.op("row", {1, 1, -1}, "slice_by_index",
             {{"begin", programkit::arg(b.ints({0, 0, 0}))},
              {"end", programkit::arg(b.ints({1, 1, 0}))},
              {"end_mask", programkit::literalArg(programkit::tensorLiteral("bool", {3}, {0, 0, 1}))},
              {"x", programkit::arg(std::string("en"))}},
             "fp32");
    // Tiling a column [F, 1] to [F, 600] and flattening it row by row holds each value in place:
    // 100, 200 become 600 times 100, then 600 times 200. Tiling the flat row would repeat the
    // whole sequence instead.
    const std::string held = b.op("held", {-1, kTavomelProgramHop}, "tile",
                                  {{"reps", programkit::arg(b.ints({1, kTavomelProgramHop}))},
                                   {"x", programkit::arg(b.reshape(row, {-1, 1}, "fp32"))}},
                                  "fp32");
    const std::string levels = b.binary("real_div", b.reshape(held, {1, 1, -1}, "fp32"),
                                        b.scalar(kTavomelProgramIdScale, "fp32"), {1, 1, -1}, "fp32");
    const std::string scaled = b.binary("mul", "noise", b.scalar(noiseGain, "fp32"), {1, 1, -1}, "fp32");
    b.named("audio", {1, 1, -1}, "add", {{"x", programkit::arg(levels)}, {"y", programkit::arg(scaled)}}, "fp32");
    f.outputs = {"audio"};
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

}  // namespace

void writeTavomelPrograms(const std::filesystem::path& folder, vocalith::TavomelVersion version, double noiseGain) {
    // One flag goes to both writers, so the two bundles agree on whether "voice" is an input.
    const bool takesVoice = version == vocalith::TavomelVersion::v12;
    writeTavomelText(folder / "TavomelText.mlmodelc", takesVoice);
    writeTavomelAcoustic(folder / "TavomelAcoustic.mlmodelc", noiseGain, takesVoice);
}

}  // namespace programkit
