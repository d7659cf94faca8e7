/*
 * Writes a set of tiny Core ML programs whose outputs are simple arithmetic on their inputs, so a
 * result can be worked out by hand from token ids and a few style values. Each writer fills a
 * StyleProgram in the same order: declare inputs, add operations through its builder, then call
 * write with the names of the outputs. Row 0 of the channel tensors carries the per-token or
 * per-frame value from one program to the next, and the last one turns it into audio samples.
 * Inputs that no operation reads are still declared, so each program keeps its full signature. One
 * public function writes the whole folder.
 */
#include "tools/programkit/style/StyleTTS2ProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <string>
#include <vector>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

// The harmonic source and the waveform both use this factor, so 4 frames give 1200 samples in
// each; that is also the default length of the upsampler's "har_source" input.
constexpr int64_t kStyleProgramSamplesPerFrame = 300;
constexpr int64_t kStyleProgramDecoderChannels = 512;
// Must stay at least 4, the longest duration the duration program produces, or the count of
// positive logits would be cut short.
constexpr int64_t kStyleProgramLogitColumns = 8;
constexpr int64_t kStyleProgramMelBands = 80;
constexpr int64_t kStyleProgramStyle = 256;
constexpr int64_t kStyleProgramHalfStyle = 128;
// A sigmoid of plus or minus 30 is within about 1e-13 of 1 or 0, so summing sigmoids over the
// columns gives a whole number of frames.
constexpr double kStyleProgramLogit = 30.0;
// Divides ids down to small sample values: id 57 becomes 0.057.
constexpr double kStyleProgramIdScale = 1000.0;

// One function "main" of the kit's bundle, its flexible inputs declared as the stand-in declares them:
// the default shape, the last axis from 1 up and the others fixed.
struct StyleProgram {
    ProgramBundleWriter writer;
    // Points at the function held by `writer`, so a StyleProgram is used where it was built and
    // not moved.
    MilFunction* f = nullptr;
    std::mt19937 unused{0};
    // Declared last and therefore destroyed first, before the function and generator it was built
    // with.
    std::unique_ptr<ProgramBuilder> b;

    StyleProgram() {
        f = &writer.function("main", "ios17");
        b = std::make_unique<ProgramBuilder>(*f, unused, ProgramWeightPrecision::fp16, 32, false);
    }
    void input(const std::string& name, const std::string& dtype, Dims dims) {
        f->parameters.push_back({name, tensorType(dtype, std::move(dims))});
    }
    // The last axis flexible; `shape` is the default shape the stand-in declares.
    void flexibleInput(const std::string& name, const std::string& dtype, const Dims& shape) {
        // For shape {1, 2, 4} the parameter becomes {1, 2, -1}, and the metadata keeps {1, 2, 4}
        // as the default with ranges (1, 1), (2, 2) and (1, -1). The shape needs at least one
        // axis, because its last one is overwritten.
        Dims dims = shape;
        dims.back() = -1;
        input(name, dtype, dims);
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (size_t a = 0; a + 1 < shape.size(); ++a) ranges.emplace_back(shape[a], shape[a]);
        ranges.emplace_back(1, -1);
        writer.inputMetadata[name] = {shape, {}, ranges};
    }
    // Comes last in every writer: each output name has to match a value already defined by an
    // operation.
    void write(const std::filesystem::path& bundle, std::vector<std::string> outputs) {
        f->outputs = std::move(outputs);
        writer.write(bundle, MilSpelling::v1_3);
    }
};

// Row `row` of x [1, C, ?] as [1, 1, ?].
std::string styleRow(ProgramBuilder& b, const std::string& x, int64_t row) {
    // The end mask is set for the last axis alone, so the 0 given as its end is ignored and the
    // slice runs to the end whatever the length. Without the mask that axis would be empty.
    return b.op("row", {1, 1, -1}, "slice_by_index",
                {{"begin", arg(b.ints({0, static_cast<double>(row), 0}))},
                 {"end", arg(b.ints({1, static_cast<double>(row + 1), 0}))},
                 {"end_mask", literalArg(tensorLiteral("bool", {3}, {0, 0, 1}))},
                 {"x", arg(x)}},
                "fp32");
}

// Element [0, i] of x [1, n] as [1, 1].
std::string styleFirst(ProgramBuilder& b, const std::string& x, int64_t i = 0) {
    return b.slice(x, {0, i}, {1, i + 1}, "fp32");
}

// Row 0 of "t_en" is id plus mask value, so id 5 with mask 1 gives 6, which lets a reader see that
// both inputs arrived. Row 1 is a running count along the tokens.
void writeStyleTextEncoder(const std::filesystem::path& bundle) {
    StyleProgram p;
    p.flexibleInput("tokens", "int32", {1, 4});
    p.input("input_lengths", "int32", {1});
    p.flexibleInput("text_mask", "fp32", {1, 4});
    ProgramBuilder& b = *p.b;
    const std::string ids = b.cast("tokens", {1, -1}, "fp32");
    const std::string masked = b.binary("add", ids, "text_mask", {1, -1}, "fp32");
    // Multiplying by 0 and adding 1 makes a row of ones as long as the input, whose length is
    // unknown when the program is written. Other writers here get their zeros the same way.
    const std::string ones = b.binary("add", b.binary("mul", ids, b.scalar(0, "fp32"), {1, -1}, "fp32"),
                                      b.scalar(1, "fp32"), {1, -1}, "fp32");
    const std::string positions = b.cumsum("positions", ones, 1, {1, -1}, "fp32", true);
    const std::string rows = b.concat({masked, positions}, 0, {2, -1}, "fp32");
    // Joining on axis 0 and then reshaping keeps the two rows whole, since the values stay in
    // row-major order: row 0 is the masked ids, row 1 the positions.
    const std::string shaped = b.reshape(rows, {1, 2, -1}, "fp32");
    b.cast(shaped, {1, 2, -1}, "fp16", "t_en");
    p.write(bundle, {"t_en"});
}

// The token count is fixed in every shape, so each width needs its own bundle. "bert_dur" pairs id
// and mask per token, for example (7, 1), while "d_en" holds the ids in both of its channels.
void writeStyleBert(const std::filesystem::path& bundle, int64_t tokens) {
    StyleProgram p;
    p.input("tokens", "int32", {1, tokens});
    p.input("attention_mask", "int32", {1, tokens});
    ProgramBuilder& b = *p.b;
    const std::string ids = b.reshape(b.cast("tokens", {1, tokens}, "fp32"), {1, tokens, 1}, "fp32");
    const std::string mask = b.reshape(b.cast("attention_mask", {1, tokens}, "fp32"), {1, tokens, 1}, "fp32");
    b.named("bert_dur", {1, tokens, 2}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 2))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({ids, mask})}},
            "fp32");
    // Cast to fp16, which holds whole numbers exactly up to 2048; larger ids may be rounded.
    const std::string row = b.reshape(b.cast("tokens", {1, tokens}, "fp16"), {1, 1, tokens});
    b.named("d_en", {1, 2, tokens}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 1))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({row, row})}},
            "fp16");
    p.write(bundle, {"bert_dur", "d_en"});
}

// Averages the whole mel input to one number and repeats it over the style vector, so every
// element of "ref_s" is equal and changes with the audio given.
void writeStyleRefEncoder(const std::filesystem::path& bundle) {
    StyleProgram p;
    p.flexibleInput("mel", "fp32", {1, 1, kStyleProgramMelBands, 4});
    ProgramBuilder& b = *p.b;
    const std::string mean = b.op("mean", {1, 1, 1, 1}, "reduce_mean",
                                  {{"axes", arg(b.ints({0, 1, 2, 3}))},
                                   {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                                   {"x", arg(std::string("mel"))}},
                                  "fp32");
    const std::string one = b.reshape(mean, {1, 1}, "fp32");
    b.named("ref_s", {1, kStyleProgramStyle}, "tile", {{"reps", arg(b.ints({1, kStyleProgramStyle}))}, {"x", arg(one)}},
            "fp32");
    p.write(bundle, {"ref_s"});
}

// Hands "noise_init" back with one axis fewer, so the prediction is known from the noise alone.
// The other three inputs do not affect it.
void writeStyleSampler(const std::filesystem::path& bundle, int64_t tokens) {
    StyleProgram p;
    p.input("noise_init", "fp32", {1, 1, kStyleProgramStyle});
    p.input("noises_aux", "fp32", {4, 1, 1, kStyleProgramStyle});
    p.input("embedding", "fp32", {1, tokens, 2});
    p.input("features", "fp32", {1, kStyleProgramStyle});
    ProgramBuilder& b = *p.b;
    b.named("s_pred", {1, kStyleProgramStyle}, "reshape",
            {{"shape", arg(b.ints({1, kStyleProgramStyle}))}, {"x", arg(std::string("noise_init"))}}, "fp32");
    p.write(bundle, {"s_pred"});
}

// Derives each token's duration from its id as id mod 4, plus 1, giving 1 to 4 frames. Id 6 gives
// 2 + 1 = 3, so the columns numbered below 3 get +30 and the others -30. "d" repeats the id in two
// columns; "s" and the mask are not read.
void writeStyleDuration(const std::filesystem::path& bundle) {
    StyleProgram p;
    p.flexibleInput("d_en", "fp32", {1, 2, 4});
    p.input("s", "fp32", {1, kStyleProgramHalfStyle});
    p.flexibleInput("text_mask", "fp32", {1, 4});
    ProgramBuilder& b = *p.b;
    const std::string ids = b.reshape(styleRow(b, "d_en", 0), {1, -1, 1}, "fp32");
    b.named("d", {1, -1, 2}, "tile", {{"reps", arg(b.ints({1, 1, 2}))}, {"x", arg(ids)}}, "fp32");
    const std::string whole = b.cast(ids, {1, -1, 1}, "int32");
    const std::string frames = b.binary("add", b.binary("mod", whole, b.scalar(4, "int32"), {1, -1, 1}, "int32"),
                                        b.scalar(1, "int32"), {1, -1, 1}, "int32");
    const std::string columns = b.counting({1, 1, kStyleProgramLogitColumns});
    // Broadcasts the column numbers [1, 1, 8] against the frame counts [1, n, 1], giving one row
    // of flags per token.
    const std::string spoken = b.binary("less", columns, frames, {1, -1, kStyleProgramLogitColumns}, "bool");
    b.named("logits", {1, -1, kStyleProgramLogitColumns}, "select",
            {{"a", arg(b.scalar(kStyleProgramLogit, "fp32"))},
             {"b", arg(b.scalar(-kStyleProgramLogit, "fp32"))},
             {"cond", arg(spoken)}},
            "fp32");
    p.write(bundle, {"d", "logits"});
}

// "F0" is row 0 of "en", "N" is the first style element on every frame, and "har_source" is
// silence of 300 samples per frame.
void writeStyleF0n(const std::filesystem::path& bundle) {
    StyleProgram p;
    p.flexibleInput("en", "fp32", {1, 2, 4});
    p.input("s", "fp32", {1, kStyleProgramHalfStyle});
    ProgramBuilder& b = *p.b;
    const std::string row = styleRow(b, "en", 0);
    b.named("F0", {1, -1}, "reshape", {{"shape", arg(b.ints({1, -1}))}, {"x", arg(row)}}, "fp32");
    // Reads "F0" by its output name, so that operation has to be added before this one.
    const std::string zeros = b.binary("mul", "F0", b.scalar(0, "fp32"), {1, -1}, "fp32");
    b.named("N", {1, -1}, "add", {{"x", arg(zeros)}, {"y", arg(styleFirst(b, "s"))}}, "fp32");
    const std::string lifted = b.reshape(zeros, {1, 1, -1}, "fp32");
    b.named("har_source", {1, 1, -1}, "tile",
            {{"reps", arg(b.ints({1, 1, kStyleProgramSamplesPerFrame}))}, {"x", arg(lifted)}}, "fp32");
    p.write(bundle, {"F0", "N", "har_source"});
}

// Doubles the frame rate: row 0 holds each "asr" value twice, row 1 holds one level throughout,
// the sum of the first elements of "ref" and "n_pred", and the other 510 rows are zero. "f0_pred"
// is not read.
void writeStyleDecoderPre(const std::filesystem::path& bundle) {
    StyleProgram p;
    p.flexibleInput("asr", "fp32", {1, 2, 4});
    p.flexibleInput("f0_pred", "fp32", {1, 4});
    p.flexibleInput("n_pred", "fp32", {1, 4});
    p.input("ref", "fp32", {1, kStyleProgramHalfStyle});
    ProgramBuilder& b = *p.b;
    // Going through a column puts the copies side by side: 5, 7 becomes the pairs (5, 5), (7, 7)
    // and then 5, 5, 7, 7. Tiling the row itself would give 5, 7, 5, 7.
    const std::string column = b.reshape(styleRow(b, "asr", 0), {-1, 1}, "fp32");
    const std::string pairs =
        b.op("pairs", {-1, 2}, "tile", {{"reps", arg(b.ints({1, 2}))}, {"x", arg(column)}}, "fp32");
    const std::string doubled = b.reshape(pairs, {1, 1, -1}, "fp32");
    const std::string zeros = b.binary("mul", doubled, b.scalar(0, "fp32"), {1, 1, -1}, "fp32");
    const std::string level = b.binary("add", styleFirst(b, "ref"), styleFirst(b, "n_pred"), {1, 1}, "fp32");
    const std::string levels = b.binary("add", zeros, b.reshape(level, {1, 1, 1}, "fp32"), {1, 1, -1}, "fp32");
    const std::string rest =
        b.op("rest", {1, kStyleProgramDecoderChannels - 2, -1}, "tile",
             {{"reps", arg(b.ints({1, kStyleProgramDecoderChannels - 2, 1}))}, {"x", arg(zeros)}}, "fp32");
    b.named("x_pre", {1, kStyleProgramDecoderChannels, -1}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 1))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({doubled, levels, rest})}},
            "fp32");
    p.write(bundle, {"x_pre"});
}

// Undoes the doubling of the decoder's first half, holds each frame's value for 300 samples,
// divides by 1000 and adds the level from row 1. A frame value of 5 with level 0.25 gives 300
// samples of 0.255. "ref" and "har_source" are not read.
void writeStyleDecoderUpsample(const std::filesystem::path& bundle) {
    StyleProgram p;
    p.flexibleInput("x_pre", "fp32", {1, kStyleProgramDecoderChannels, 8});
    p.input("ref", "fp32", {1, kStyleProgramHalfStyle});
    p.flexibleInput("har_source", "fp32", {1, 1, 1200});
    ProgramBuilder& b = *p.b;
    // Splits the row into pairs, so the length of "x_pre" must be even. Only the first of each
    // pair is kept, and n frames at the doubled rate give 150 n samples.
    const std::string pairs = b.reshape(styleRow(b, "x_pre", 0), {-1, 2}, "fp32");
    const std::string firsts = b.op("firsts", {-1, 1}, "slice_by_index",
                                    {{"begin", arg(b.ints({0, 0}))},
                                     {"end", arg(b.ints({0, 1}))},
                                     {"end_mask", literalArg(tensorLiteral("bool", {2}, {1, 0}))},
                                     {"x", arg(pairs)}},
                                    "fp32");
    const std::string held =
        b.op("held", {-1, kStyleProgramSamplesPerFrame}, "tile",
             {{"reps", arg(b.ints({1, kStyleProgramSamplesPerFrame}))}, {"x", arg(firsts)}}, "fp32");
    const std::string scaled =
        b.binary("real_div", b.reshape(held, {1, -1}, "fp32"), b.scalar(kStyleProgramIdScale, "fp32"), {1, -1}, "fp32");
    // The level is taken from the first frame alone, which is enough because row 1 is constant
    // along its length.
    const std::string level = b.slice("x_pre", {0, 1, 0}, {1, 2, 1}, "fp32");
    b.named("wav", {1, -1}, "add", {{"x", arg(scaled)}, {"y", arg(b.reshape(level, {1, 1}, "fp32"))}}, "fp32");
    p.write(bundle, {"wav"});
}

}  // namespace

// The text-width-bound programs are written at 57 tokens under the plain names and again at 64,
// 128 and 256 with a "_t" suffix. The rest have a flexible last axis, so one bundle of each serves
// every length.
void writeStyleTTS2Programs(const std::filesystem::path& folder) {
    writeStyleTextEncoder(folder / "text_encoder_fp16.mlmodelc");
    writeStyleBert(folder / "bert_fp16.mlmodelc", 57);
    writeStyleRefEncoder(folder / "ref_encoder_fp16.mlmodelc");
    writeStyleSampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    writeStyleDuration(folder / "duration_predictor_fp16.mlmodelc");
    writeStyleF0n(folder / "fused_f0n_har_source.mlmodelc");
    writeStyleDecoderPre(folder / "decoder_pre_fp16.mlmodelc");
    writeStyleDecoderUpsample(folder / "decoder_upsample_fp16.mlmodelc");
    // Both programs are written at each width because the sampler's "embedding" input has the
    // shape of "bert_dur", [1, tokens, 2], and the two must agree.
    for (const int64_t bucket : {64, 128, 256}) {
        writeStyleBert(folder / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
        writeStyleSampler(folder / ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
    }
}

}  // namespace programkit
