/*
 * Writes small programs whose results can be worked out by hand: a text encoder that looks up one
 * number per token, a flow decoder with a closed-form velocity, and vocoders that hold each
 * frame's level as samples. They meet only through their tensors, which the caller carries from
 * one to the next. All three must agree on 100 bands, but the encoder and decoder keep the bands
 * last while the vocoder takes them before the frames.
 */
#include "tools/programkit/compact/LuxTtsProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <vector>

namespace programkit {
namespace {

constexpr int64_t kLuxProgramTokens = 256;
constexpr int64_t kLuxProgramBands = 100;
constexpr int64_t kLuxProgramFrames = 1024;
constexpr int64_t kLuxProgramCodes = 1024;
constexpr int64_t kLuxProgramHop = 512;
constexpr double kLuxProgramIdScale = 1000.0;
constexpr double kLuxProgramMelScale = 10.0;

void writeLuxEncoder(const std::filesystem::path& bundle, const std::map<int64_t, double>& codes) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"tokens", tensorType("int32", {1, kLuxProgramTokens})},
                    {"padding_mask", tensorType("fp32", {1, kLuxProgramTokens})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    std::vector<double> table(static_cast<size_t>(kLuxProgramCodes));
    for (int64_t id = 0; id < kLuxProgramCodes; ++id) {
        // An id missing from the map reads as id / 1000, so 250 gives 0.25. Map entries outside 0
        // to 1023 are not used.
        const auto found = codes.find(id);
        // Rounded to fp32 once, as the kit rounds its float64 code.
        table[static_cast<size_t>(id)] =
            found != codes.end() ? found->second : static_cast<double>(id) / kLuxProgramIdScale;
    }
    const std::string lookup = b.constant("codes", tensorLiteral("fp32", {kLuxProgramCodes}, table, true));
    // Keeps the gather inside the table: id -5 reads entry 0 and id 2000 reads entry 1023.
    const std::string low = b.binary("maximum", "tokens", b.scalar(0, "int32"), {1, kLuxProgramTokens}, "int32");
    const std::string ids = b.binary("minimum", low, b.scalar(static_cast<double>(kLuxProgramCodes - 1), "int32"),
                                     {1, kLuxProgramTokens}, "int32");
    const std::string code = b.gather(lookup, ids, 0, {1, kLuxProgramTokens}, "fp32");
    // Only a mask value of exactly 1 counts as padding, and such a token becomes 0 in all bands
    // whatever its id.
    const std::string padded = b.binary("equal", "padding_mask", b.scalar(1, "fp32"), {1, kLuxProgramTokens}, "bool");
    const std::string kept = b.select(padded, b.scalar(0, "fp32"), code, {1, kLuxProgramTokens}, "fp32");
    const std::string column = b.reshape(kept, {1, kLuxProgramTokens, 1}, "fp32");
    b.named("token_embeds", {1, kLuxProgramTokens, kLuxProgramBands}, "tile",
            {{"reps", arg(b.ints({1, 1, kLuxProgramBands}))}, {"x", arg(column)}}, "fp32");
    f.outputs = {"token_embeds"};
    writer.write(bundle, MilSpelling::v1_3);
}

// The velocity of the path x = (1 + t(k − 1)) · x0 + t · text_condition, which runs from x0 at t =
// 0 to k · x0 + text_condition at t = 1. The ops solve for x0 and return (k − 1) · x0 +
// text_condition. With k = 0.5, t = 0.4, condition 1 and x = 1.2, this is 0.8 · (−0.5) / 0.8 + 1 =
// 0.5.
void writeLuxDecoder(const std::filesystem::path& bundle, double k) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    const ProgramBuilder::Dims field{1, kLuxProgramFrames, kLuxProgramBands};
    f.parameters = {{"t", tensorType("fp32", {1})},
                    {"x", tensorType("fp32", field)},
                    {"text_condition", tensorType("fp32", field)},
                    {"speech_condition", tensorType("fp32", field)},
                    {"guidance_scale", tensorType("fp32", {1})},
                    {"padding_mask", tensorType("fp32", {1, kLuxProgramFrames})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string scaled = b.binary("mul", "text_condition", "t", field, "fp32");
    const std::string away = b.binary("sub", "x", scaled, field, "fp32");
    const std::string pulled = b.binary("mul", away, b.scalar(k - 1.0, "fp32"), field, "fp32");
    // This divisor must not be 0: for t from 0 to 1 a positive k keeps it positive, while k = 0
    // brings it to 0 at t = 1.
    const std::string remaining =
        b.binary("add", b.scalar(1, "fp32"), b.binary("mul", "t", b.scalar(k - 1.0, "fp32"), {1}, "fp32"), {1}, "fp32");
    const std::string step = b.binary("real_div", pulled, remaining, field, "fp32");
    b.named("v", field, "add", {{"x", arg(std::string("text_condition"))}, {"y", arg(step)}}, "fp32");
    f.outputs = {"v"};
    writer.write(bundle, MilSpelling::v1_3);
}

void writeLuxVocoder(const std::filesystem::path& bundle, int64_t frames) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"mel", tensorType("fp32", {1, kLuxProgramBands, frames})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    // Only band 0 is heard. The frames become a column before the tile so that each value repeats
    // 512 times in a row; tiling them as a row would repeat the whole sequence. A level of 5 gives
    // 512 samples of 0.5.
    const std::string column = b.reshape(b.slice("mel", {0, 0, 0}, {1, 1, frames}, "fp32"), {frames, 1}, "fp32");
    const std::string held = b.op("held", {frames, kLuxProgramHop}, "tile",
                                  {{"reps", arg(b.ints({1, kLuxProgramHop}))}, {"x", arg(column)}}, "fp32");
    const std::string samples = b.reshape(held, {1, 1, frames * kLuxProgramHop}, "fp32");
    b.named("audio", {1, 1, frames * kLuxProgramHop}, "real_div",
            {{"x", arg(samples)}, {"y", arg(b.scalar(kLuxProgramMelScale, "fp32"))}}, "fp32");
    f.outputs = {"audio"};
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace

void writeLuxTtsPrograms(const std::filesystem::path& repo, const std::string& variant,
                         const std::map<std::int64_t, double>& codes, double k) {
    writeLuxEncoder(repo / variant / "TextEncoder.mlmodelc", codes);
    writeLuxDecoder(repo / variant / "FmDecoder.mlmodelc", k);
    // The vocoder's shapes are fixed, so each frame count has its own bundle: 282 frames make
    // 144384 samples and 555 make 284160. The bundles lie outside the variant's folder, so
    // variants in one repo share them.
    for (const int64_t frames : {282, 555})
        writeLuxVocoder(repo / "vocoder" / ("Vocoder" + std::to_string(frames) + ".mlmodelc"), frames);
}

}  // namespace programkit
