/*
 * Writes one encoder graph and one synthesizer graph per frame bucket, all with fixed shapes. The
 * encoder turns token ids into levels and log durations; a synthesizer holds channel 0 of its
 * latent input for 256 samples per frame and marks masked frames with a constant. The channel
 * count is looked up once and shared, so what the encoder puts out fits what the synthesizers take
 * in.
 */
#include "tools/programkit/compact/VerdaneProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <string>

namespace programkit {
namespace {

constexpr int64_t kVerdaneProgramTokens = 512;
constexpr int64_t kVerdaneProgramHop = 256;
// Only id 2000 would give this level, so with smaller ids a masked frame stands out from a spoken
// one.
constexpr double kVerdaneProgramPadding = 2.0;
constexpr double kVerdaneProgramIdScale = 1000.0;

void writeVerdaneEncoder(const std::filesystem::path& bundle, int64_t channels) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"tokens", tensorType("int32", {1, kVerdaneProgramTokens})},
                    {"x_mask", tensorType("fp32", {1, 1, kVerdaneProgramTokens})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const int64_t n = kVerdaneProgramTokens;
    const std::string ids = b.reshape(b.cast("tokens", {1, n}, "fp32"), {1, 1, n}, "fp32");
    const std::string means = b.binary("real_div", ids, b.scalar(kVerdaneProgramIdScale, "fp32"), {1, 1, n}, "fp32");
    b.named("m_p", {1, channels, n}, "tile",
            {{"reps", arg(b.ints({1, static_cast<double>(channels), 1}))}, {"x", arg(means)}}, "fp32");
    // Multiplying by 0 borrows the shape [1, C, 512] from "m_p", which is referred to by its
    // output name and so has to be defined first.
    b.named("logs_p", {1, channels, n}, "mul", {{"x", arg(std::string("m_p"))}, {"y", arg(b.scalar(0, "fp32"))}},
            "fp32");
    // Ids from 0 up give 1, 2 or 3 frames; adding 1 keeps the logarithm's argument below at 0.5 or
    // more.
    const std::string frames = b.binary("add", b.binary("mod", "tokens", b.scalar(3, "int32"), {1, n}, "int32"),
                                        b.scalar(1, "int32"), {1, n}, "int32");
    // The half frame leaves a margin for rounding: id 5 gives 3 frames and ln 2.5, and a reader
    // that takes the exponential and rounds up gets 3 again even if the value is slightly off.
    const std::string below = b.binary("sub", b.cast(frames, {1, n}, "fp32"), b.scalar(0.5, "fp32"), {1, n}, "fp32");
    b.named("logw", {1, n}, "log", {{"x", arg(below)}}, "fp32");
    f.outputs = {"m_p", "logs_p", "logw"};
    writer.write(bundle, MilSpelling::v1_3);
}

void writeVerdaneSynthesizer(const std::filesystem::path& bundle, int64_t channels, int64_t frames) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"z_p", tensorType("fp32", {1, channels, frames})}, {"y_mask", tensorType("fp32", {1, 1, frames})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);
    const std::string first = b.reshape(b.slice("z_p", {0, 0, 0}, {1, 1, frames}, "fp32"), {frames, 1}, "fp32");
    const std::string mask = b.reshape("y_mask", {frames, 1}, "fp32");
    // The comparison is exact, so a fractional mask value counts as padding.
    const std::string spoken = b.binary("equal", mask, b.scalar(1, "fp32"), {frames, 1}, "bool");
    const std::string level = b.select(spoken, first, b.scalar(kVerdaneProgramPadding, "fp32"), {frames, 1}, "fp32");
    // Each row of the [frames, 256] result repeats one frame's level, so flattening it yields the
    // frames in order.
    const std::string held = b.op("held", {frames, kVerdaneProgramHop}, "tile",
                                  {{"reps", arg(b.ints({1, kVerdaneProgramHop}))}, {"x", arg(level)}}, "fp32");
    b.named("audio", {1, frames * kVerdaneProgramHop}, "reshape",
            {{"shape", arg(b.ints({1, static_cast<double>(frames * kVerdaneProgramHop)}))}, {"x", arg(held)}}, "fp32");
    f.outputs = {"audio"};
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace

void writeVerdanePrograms(const std::filesystem::path& folder, vocalith::VerdaneVariant variant) {
    const int64_t channels = vocalith::VerdaneConstants::interChannels(variant);
    writeVerdaneEncoder(folder / "encoder.mlmodelc", channels);
    // The bucket is both the graph's fixed frame count and part of the bundle's name.
    for (const int bucket : vocalith::VerdaneConstants::frameBuckets)
        writeVerdaneSynthesizer(folder / ("synthesizer_f" + std::to_string(bucket) + ".mlmodelc"), channels, bucket);
}

}  // namespace programkit
