/*
 * Writes a two-stage transcriber that spells each speaker's turn as one word. The encoder averages
 * the speakers' mel bands into the first channels of its states, and the CTC head thresholds those
 * channels and emits a speaker's piece at the frame where the tone begins. Channel k standing for
 * speaker k is the contract between the two graphs, and both take the same frame count and ignore
 * frames past it. The vocabulary and mel tables are written beside them, so the emitted ids can be
 * turned back into words.
 */
#include "tools/programkit/diarizer/TranscribeLiteProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit {
namespace {

namespace fs = std::filesystem;
using Dims = ProgramBuilder::Dims;

constexpr int64_t kLiteMels = 128;
// Must stay kLiteFrames · kLiteMelPerFrame (600 · 8), since the encoder reshapes the time axis
// into those two.
constexpr int64_t kLiteMelFrames = 4800;
constexpr int64_t kLiteChannels = 1280;
constexpr int64_t kLiteFrames = 600;
constexpr int64_t kLiteMelPerFrame = 8;
// Compared with the mean level of a speaker's own band; unlike the Sortformer kinds, no reference
// band is subtracted.
constexpr double kLiteThreshold = 1.0;
constexpr int64_t kLiteBlank = DiarizerTones::kTranscribeLiteBlank;

// Limits the count to 0 to 600, so a negative length means no frames and an overlong one means all
// of them.
std::string liteFrameCount(ProgramBuilder& p) {
    return p.binary("minimum", p.binary("maximum", "enc_len", p.scalar(0, "int32"), {1}, "int32"),
                    p.scalar(static_cast<double>(kLiteFrames), "int32"), {1}, "int32");
}

std::string liteFramesBelow(ProgramBuilder& p, const std::string& count) {
    std::vector<double> frames(static_cast<size_t>(kLiteFrames));
    for (size_t f = 0; f < frames.size(); ++f) frames[f] = static_cast<double>(f);
    return p.binary("less", p.constant("frames", tensorLiteral("int32", {kLiteFrames}, frames)), count, {kLiteFrames},
                    "bool");
}

void liteEncoderProgram(ProgramBuilder& p, MilFunction& f, const std::vector<int>& bands, bool float16States) {
    const auto speakers = static_cast<int64_t>(bands.size());
    f.parameters = {{"mel", tensorType("fp32", {1, kLiteMels, kLiteMelFrames})}, {"enc_len", tensorType("int32", {1})}};
    // Gathers along the mel axis in the kit's order, which is what puts speaker k in channel k.
    const std::string levels =
        p.gather("mel", p.constant("bands", tensorLiteral("int32", {speakers}, {bands.begin(), bands.end()})), 1,
                 {1, speakers, kLiteMelFrames}, "fp32");
    // Time is the last axis, so the reshape keeps neighbours together: state frame e averages mel
    // frames 8e to 8e + 7.
    const std::string means =
        p.reduce("reduce_mean", p.reshape(levels, {1, speakers, kLiteFrames, kLiteMelPerFrame}, "fp32"), {3},
                 {1, speakers, kLiteFrames}, "fp32");
    const std::string kept = p.select(liteFramesBelow(p, liteFrameCount(p)), means, p.scalar(0.0, "fp32"),
                                      {1, speakers, kLiteFrames}, "fp32");
    // Fills the channels that belong to no speaker, 1276 of them for a kit of four. The kit must
    // have fewer speakers than there are channels.
    const std::string silent = p.op(
        "silent", {1, kLiteChannels - speakers, kLiteFrames}, "fill",
        {{"shape", arg(p.ints({1, static_cast<double>(kLiteChannels - speakers), static_cast<double>(kLiteFrames)}))},
         {"value", arg(p.scalar(0.0, "fp32"))}},
        "fp32");
    const std::string states = p.concat({kept, silent}, 1, {1, kLiteChannels, kLiteFrames}, "fp32");
    // Either branch gives the result the declared output name. The CTC head declares fp32 states
    // in both cases, so fp16 states need converting in between.
    if (float16States)
        p.cast(states, {1, kLiteChannels, kLiteFrames}, "fp16", "states");
    else
        p.named("states", {1, kLiteChannels, kLiteFrames}, "identity", {{"x", arg(states)}}, "fp32");
    f.outputs = {"states"};
}

void liteCtcProgram(ProgramBuilder& p, MilFunction& f, const std::vector<int>& bands) {
    const auto speakers = static_cast<int64_t>(bands.size());
    const Dims dims{1, speakers, kLiteFrames};
    f.parameters = {{"states", tensorType("fp32", {1, kLiteChannels, kLiteFrames})},
                    {"enc_len", tensorType("int32", {1})}};
    const std::string loud = p.binary("greater", p.slice("states", {0, 0, 0}, {1, speakers, kLiteFrames}, "fp32"),
                                      p.scalar(kLiteThreshold, "fp32"), dims, "bool");
    // Shifts the activity one frame later, so frame e sees whether e − 1 was loud. The false
    // column in front lets a tone that is already loud at frame 0 count as a start.
    const std::string before = p.concat(
        {p.constant("nothing_before", tensorLiteral("bool", {1, speakers, 1}, std::vector<double>(bands.size(), 0.0))),
         p.slice(loud, {0, 0, 0}, {1, speakers, kLiteFrames - 1}, "bool")},
        2, dims, "bool");
    // A run that is loud over frames 5 to 9 gives one onset, at frame 5, so a turn yields one
    // token however long it lasts.
    const std::string onset =
        p.binary("logical_and",
                 p.binary("logical_and", loud, p.op("not_before", dims, "logical_not", {{"x", arg(before)}}, "bool"),
                          dims, "bool"),
                 liteFramesBelow(p, liteFrameCount(p)), dims, "bool");
    const std::string starts = p.cast(onset, dims, "int32");
    // Sums over speakers, not time, to number the onsets within a frame. If speakers 1 and 3 of
    // four start together, the starts 0, 1, 0, 1 give ranks 0, 1, 1, 2.
    const std::string rank = p.cumsum("rank", starts, 1, dims, "int32");
    std::vector<double> pieces;
    for (int64_t k = 0; k < speakers; ++k) pieces.push_back(DiarizerTones::kTranscribeLitePieceBase + k);
    const std::string piece = p.constant("pieces", tensorLiteral("int32", {1, speakers, 1}, pieces));
    // Position 2e + j holds the piece of the frame's (j + 1)-th onset.
    std::vector<std::string> positions;
    // A frame has two token positions, so when more than two speakers start in it, the two
    // lowest-numbered ones are kept.
    for (int j = 0; j < 2; ++j) {
        // Rank alone is not enough: in the ranks 0, 1, 1, 2 speaker 2 shares rank 1 without having
        // started. With the onset test at most one speaker matches, so the sum below is a single
        // piece id and not a mixture.
        const std::string match = p.binary(
            "logical_and", onset, p.binary("equal", rank, p.scalar(j + 1.0, "int32"), dims, "bool"), dims, "bool");
        const std::string matched = p.cast(match, dims, "int32");
        const std::string id =
            p.reduce("reduce_sum", p.binary("mul", matched, piece, dims, "int32"), {1}, {1, kLiteFrames}, "int32");
        // Without a match the sum is 0, which is itself a vocabulary id, so the blank has to be
        // chosen by a separate test.
        const std::string found = p.binary("greater", p.reduce("reduce_max", matched, {1}, {1, kLiteFrames}, "int32"),
                                           p.scalar(0, "int32"), {1, kLiteFrames}, "bool");
        positions.push_back(p.reshape(
            p.select(found, id, p.scalar(static_cast<double>(kLiteBlank), "int32"), {1, kLiteFrames}, "int32"),
            {1, kLiteFrames, 1}, "int32"));
    }
    // Joining on the last axis before flattening interleaves the two positions by frame. Speakers
    // 1 and 3 starting at frame 5 put 101 and 103 at positions 10 and 11.
    p.named("token_ids", {1, 2 * kLiteFrames}, "reshape",
            {{"shape", arg(p.ints({1, 2 * kLiteFrames}))},
             {"x", arg(p.concat(positions, 2, {1, kLiteFrames, 2}, "int32"))}},
            "int32");
    f.outputs = {"token_ids"};
}

}  // namespace

void writeTranscribeLiteProgramFolder(const DiarizerTones& kit, const fs::path& folder,
                                      const DiarizerTones::TranscribeLiteModel& model) {
    // Refused before the assets are written, so a rejected call leaves the folder untouched.
    if (model.packages) throw std::invalid_argument("the program twin writes compiled bundles only");
    // The vocabulary and mel tables are those the stand-in folder holds.
    kit.writeTranscribeLiteAssets(folder);
    {
        // The inner scope releases the encoder's program once it is written, before the head's is
        // built.
        WeightlessProgram encoder;
        liteEncoderProgram(*encoder.p, *encoder.f, kit.bands(), model.float16States);
        encoder.writer.write(folder / "coreml/lite_encoder_w48.mlmodelc", MilSpelling::v1_3);
    }
    WeightlessProgram ctc;
    liteCtcProgram(*ctc.p, *ctc.f, kit.bands());
    ctc.writer.write(folder / "coreml/lite_ctc_head_w48.mlmodelc", MilSpelling::v1_3);
}

}  // namespace programkit
