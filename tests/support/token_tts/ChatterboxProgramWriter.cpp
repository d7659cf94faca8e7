#include "tests/support/token_tts/ChatterboxProgramWriter.hpp"

#include "tests/support/ProgramBuilder.hpp"
#include "tests/support/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>

namespace testsupport::token_tts {
namespace {

constexpr std::int64_t kChatterboxProgramChannels = 80;
constexpr std::int64_t kChatterboxProgramHop = 480;
constexpr std::int64_t kChatterboxProgramHarmonics = 9;
constexpr std::int64_t kChatterboxProgramSpeaker = 192;

}  // namespace

void writeChatterboxFlowProgram(const std::filesystem::path& bundle, std::int64_t tokenSlots, std::int64_t frames) {
    // Fewer frames than 2N would make the padding of `spoken` negative.
    if (tokenSlots < 1 || frames < 2 * tokenSlots) throw std::invalid_argument("the flow needs two frames a token");
    const std::int64_t m = frames, c = kChatterboxProgramChannels;
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"tokens", tensorType("int32", {1, tokenSlots})},
                    {"token_len", tensorType("int32", {1})},
                    {"prompt_len", tensorType("int32", {1})},
                    {"prompt_feat", tensorType("fp32", {1, m, c})},
                    {"embedding", tensorType("fp32", {1, kChatterboxProgramSpeaker})},
                    {"z", tensorType("fp32", {1, c, m})}};
    // Only fills the builder's parameter: the operations below ask for no random weights.
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    // Each token held for two frames, the frames of tokens past T silent, the frames past 2N too.
    const std::string column = p.reshape(p.cast("tokens", {1, tokenSlots}, "fp32"), {tokenSlots, 1}, "fp32");
    // Repeats along the second axis of a column, so ids a, b become rows (a, a) and (b, b), and
    // the later reshape reads a, a, b, b. Tiling the flat row would give a, b, a, b.
    const std::string doubled =
        p.op("doubled", {tokenSlots, 2}, "tile", {{"reps", arg(p.ints({1, 2}))}, {"x", arg(column)}}, "fp32");
    // The pad list holds a before and after count for each axis, so the zeros go behind the last
    // token's frames. With 500 slots and 1000 frames nothing is added.
    const std::string spoken = p.op("spoken", {1, m}, "pad",
                                    {{"constant_val", arg(p.scalar(0, "fp32"))},
                                     {"mode", arg(p.text("constant"))},
                                     {"pad", arg(p.ints({0, 0, 0, static_cast<double>(m - 2 * tokenSlots)}))},
                                     {"x", arg(p.reshape(doubled, {1, 2 * tokenSlots}, "fp32"))}},
                                    "fp32");
    const std::string count = p.clamped("token_len", tokenSlots);
    // Frame index halved and rounded down gives the token: with a count of 3, frames 0 to 5 sound
    // and frame 6, token 3, is silent.
    const std::string tokenOfFrame = p.binary("floor_div", p.counting({1, m}), p.scalar(2, "int32"), {1, m}, "int32");
    const std::string sounding = p.binary("less", tokenOfFrame, count, {1, m}, "bool");
    const std::string first = p.select(sounding, spoken, p.scalar(0, "fp32"), {1, m}, "fp32");
    const std::string second = p.reshape(p.slice("z", {0, 0, 0}, {1, 1, m}, "fp32"), {1, m}, "fp32");
    // Stacks the two rows as channels 0 and 1, then adds the batch axis.
    const std::string two = p.reshape(p.concat({first, second}, 0, {2, m}, "fp32"), {1, 2, m}, "fp32");
    // Fills the channel axis behind these two with 78 rows of zeros. The name has to match the
    // entry in f.outputs.
    p.named("mel", {1, c, m}, "pad",
            {{"constant_val", arg(p.scalar(0, "fp32"))},
             {"mode", arg(p.text("constant"))},
             {"pad", arg(p.ints({0, 0, 0, static_cast<double>(c - 2), 0, 0}))},
             {"x", arg(two)}},
            "fp32");
    f.outputs = {"mel"};
    writer.write(bundle, MilSpelling::v1_3);
}

void writeChatterboxVocoderProgram(const std::filesystem::path& bundle, std::int64_t frames) {
    if (frames < 1) throw std::invalid_argument("the vocoder needs a frame");
    const std::int64_t m = frames, samples = kChatterboxProgramHop * frames;
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"mel", tensorType("fp32", {1, kChatterboxProgramChannels, m})},
                    {"phase_vec", tensorType("fp32", {1, kChatterboxProgramHarmonics, 1})},
                    {"noise", tensorType("fp32", {1, kChatterboxProgramHarmonics, samples})}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    // Made a column for the same reason as in the flow: the tile below then repeats each frame
    // beside itself.
    const std::string first = p.reshape(p.slice("mel", {0, 0, 0}, {1, 1, m}, "fp32"), {m, 1}, "fp32");
    const std::string held =
        p.op("held", {m, kChatterboxProgramHop}, "tile",
             {{"reps", arg(p.ints({1, static_cast<double>(kChatterboxProgramHop)}))}, {"x", arg(first)}}, "fp32");
    // Reading the rows one after another puts frame s ÷ 480 at sample s, so sample 1000 comes from
    // frame 2.
    p.named("audio", {1, samples}, "reshape",
            {{"shape", arg(p.ints({1, static_cast<double>(samples)}))}, {"x", arg(held)}}, "fp32");
    f.outputs = {"audio"};
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace testsupport::token_tts
