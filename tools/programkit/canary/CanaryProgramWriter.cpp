/*
 * Writes four small programs and a vocabulary that imitate a speech model by simple arithmetic.
 * The preprocessor turns the loudness of each block of samples into a code, the encoder carries
 * that code in element 0 of each frame, the decoder turns runs of equal codes into tokens, and the
 * projection turns a token into one-hot logits. The programs share no state, and the caller passes
 * values between them, turning the encoder's [1, 1024, 188] into the decoder's [1, 188, 1024]. The
 * decoder also checks the tokens fed back to it and answers with an error token if they do not
 * follow from the audio.
 */
#include "tools/programkit/canary/CanaryProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::canary_kit {
namespace {

using programkit::arg;
using programkit::countingValues;
using programkit::literalArg;
using programkit::MilFunction;
using programkit::ProgramBuilder;
using programkit::ProgramBundleWriter;
using programkit::programType;
using programkit::scalarLiteral;
using programkit::tensorLiteral;
using programkit::tensorType;
using programkit::WeightlessProgram;
using Dims = ProgramBuilder::Dims;

constexpr int64_t kSamples = 240000;
// The frames must cover more than kSamples samples, because the preprocessor fills the difference
// with a tail of zeros.
constexpr int64_t kFrames = 188;
constexpr int64_t kHidden = 1024;
constexpr int64_t kPromptLength = 10;
constexpr int64_t kEndToken = 3;

// Limits a [1] int32 value to low … high, so that lengths supplied at run time cannot reach
// outside the fixed shapes.
std::string clampedInt(ProgramBuilder& p, const std::string& x, int64_t low, int64_t high) {
    return p.binary("minimum", p.binary("maximum", x, p.scalar(static_cast<double>(low), "int32"), {1}, "int32"),
                    p.scalar(static_cast<double>(high), "int32"), {1}, "int32");
}

// Codes each block by its peak: (peak − 0.1) ÷ 0.02, rounded, plus 1, with 0 kept for silence. A
// peak of 0.14 gives 2 and so the value 3; a peak of 0.1 gives the value 1.
void preprocessorProgram(ProgramBuilder& p, MilFunction& f) {
    const int64_t padded = kFrames * kBlock;
    f.parameters = {{"audio_signal", tensorType("fp32", {1, kSamples})}, {"audio_length", tensorType("int32", {1})}};
    const std::string length = clampedInt(p, "audio_length", 0, kSamples);
    const std::string tail = p.op(
        "tail", {1, padded - kSamples}, "fill",
        {{"shape", arg(p.ints({1, static_cast<double>(padded - kSamples)}))}, {"value", arg(p.scalar(0.0, "fp32"))}},
        "fp32");
    // The padding makes the audio a whole number of blocks, which the reshape to [1, kFrames,
    // kBlock] depends on.
    const std::string audio = p.concat({"audio_signal", tail}, 1, {1, padded}, "fp32");
    const std::string place = p.op("place", {padded}, "range_1d",
                                   {{"end", arg(p.scalar(static_cast<double>(padded), "int32"))},
                                    {"start", arg(p.scalar(0, "int32"))},
                                    {"step", arg(p.scalar(1, "int32"))}},
                                   "int32");
    const std::string heard = p.binary("less", place, length, {padded}, "bool");
    // Samples at or past the length are zeroed before the peak is taken, so leftovers in the
    // buffer cannot raise the peak of the last block.
    const std::string magnitude =
        p.select(heard, p.unary("abs", audio, {1, padded}, "fp32"), p.scalar(0.0, "fp32"), {1, padded}, "fp32");
    const std::string peak =
        p.reduce("reduce_max", p.reshape(magnitude, {1, kFrames, kBlock}, "fp32"), {2}, {1, kFrames}, "fp32");
    const std::string code =
        p.unary("round",
                p.binary("real_div", p.binary("sub", peak, p.scalar(0.1, "fp32"), {1, kFrames}, "fp32"),
                         p.scalar(0.02, "fp32"), {1, kFrames}, "fp32"),
                {1, kFrames}, "fp32");
    // Both tests are needed for silence: the first drops faint blocks, the second those whose code
    // would be negative, such as a peak of 0.06, which gives −2.
    const std::string voiced =
        p.binary("logical_and", p.binary("greater_equal", peak, p.scalar(0.05, "fp32"), {1, kFrames}, "bool"),
                 p.binary("greater_equal", code, p.scalar(0.0, "fp32"), {1, kFrames}, "bool"), {1, kFrames}, "bool");
    const std::string value = p.select(voiced, p.binary("add", code, p.scalar(1.0, "fp32"), {1, kFrames}, "fp32"),
                                       p.scalar(0.0, "fp32"), {1, kFrames}, "fp32");
    p.named("processed", {1, 1, kFrames}, "reshape", {{"shape", arg(p.ints({1, 1, kFrames}))}, {"x", arg(value)}},
            "fp32");
    // The blocks that hold a sample below the length.
    const std::string blocks =
        p.binary("floor_div", p.binary("add", length, p.scalar(static_cast<double>(kBlock - 1), "int32"), {1}, "int32"),
                 p.scalar(static_cast<double>(kBlock), "int32"), {1}, "int32");
    p.named("processed_length", {1}, "minimum",
            {{"x", arg(blocks)}, {"y", arg(p.scalar(static_cast<double>(kFrames), "int32"))}}, "int32");
    f.outputs = {"processed", "processed_length"};
}

// [1, …] × a one_hot of element 0 along `axis` of `size`: the value in element 0, 0 elsewhere.
std::string firstElement(ProgramBuilder& p, const std::string& x, const Dims& dims, int64_t axis, int64_t size) {
    // `x` must have size 1 along `axis`, so that the product broadcasts: [1, 1, 188] with axis 1
    // and size 1024 becomes [1, 1024, 188]. The index has one dimension fewer because the one-hot
    // adds `axis`.
    Dims unit(dims.size(), 1);
    unit[static_cast<size_t>(axis)] = size;
    Dims index(dims.size() - 1, 1);
    const std::string zero = p.constant("zero_index", tensorLiteral("int32", index, {0.0}));
    const std::string row = p.oneHot(zero, size, axis, unit);
    Dims out = dims;
    out[static_cast<size_t>(axis)] = size;
    return p.binary("mul", x, row, out, "fp32");
}

void encoderProgram(ProgramBuilder& p, MilFunction& f, const Options& options) {
    f.parameters = {{"features", tensorType("fp32", {1, 1, kFrames})}, {"features_length", tensorType("int32", {1})}};
    p.output(firstElement(p, "features", {1, 1, kFrames}, 1, kHidden), {1, kHidden, kFrames},
             programType(options.encoderType), "encoder");
    f.outputs = {"encoder"};
    // The second output exists only when the options ask for it, so it is added to the list
    // together with its statement.
    if (options.encoderLength) {
        p.named("encoder_length", {1}, "identity", {{"x", arg(clampedInt(p, "features_length", 0, kFrames))}}, "int32");
        f.outputs.push_back("encoder_length");
    }
}

// Computes the whole transcript from the encoder's frames on each call and keeps no state. The
// answer for every position is built first; then the fed ids and mask are checked against the same
// transcript, and a mismatch replaces all the answers.
void decoderProgram(ProgramBuilder& p, MilFunction& f, const Options& options) {
    const int64_t l = options.sequenceLength, n = kFrames;
    f.parameters = {{"input_ids", tensorType("int32", {1, l})},
                    {"decoder_mask", tensorType("fp32", {1, l})},
                    {"encoder_embeddings", tensorType("fp32", {1, n, kHidden})},
                    {"encoder_mask", tensorType("fp32", {1, n})}};

    // The code of each masked frame (element 0 rounded, 1 … 16), 0 elsewhere; the runs' onsets.
    const std::string first =
        p.unary("round", p.reshape(p.slice("encoder_embeddings", {0, 0, 0}, {1, n, 1}, "fp32"), {1, n}, "fp32"), {1, n},
                "fp32");
    const std::string coded =
        p.binary("logical_and", p.binary("greater", "encoder_mask", p.scalar(0.5, "fp32"), {1, n}, "bool"),
                 p.binary("logical_and", p.binary("greater_equal", first, p.scalar(1.0, "fp32"), {1, n}, "bool"),
                          p.binary("less_equal", first, p.scalar(static_cast<double>(kCodes), "fp32"), {1, n}, "bool"),
                          {1, n}, "bool"),
                 {1, n}, "bool");
    const std::string code = p.cast(p.select(coded, first, p.scalar(0.0, "fp32"), {1, n}, "fp32"), {1, n}, "int32");
    // The codes moved one frame later with a 0 in front, so a code in the very first frame counts
    // as an onset.
    const std::string before = p.concat(
        {p.constant("no_code", tensorLiteral("int32", {1, 1}, {0.0})), p.slice(code, {0, 0}, {1, n - 1}, "int32")}, 1,
        {1, n}, "int32");
    // A run starts at a nonzero code that differs from the frame before. Codes [0, 3, 3, 0, 3, 5]
    // have onsets at frames 1, 4 and 5: a gap separates equal codes, and a change needs none.
    const std::string onset = p.binary("logical_and", p.binary("not_equal", code, p.scalar(0, "int32"), {1, n}, "bool"),
                                       p.binary("not_equal", code, before, {1, n}, "bool"), {1, n}, "bool");
    // Entry 0 serves only as a filler for frames without a code; code k + 1 maps to
    // kFirstWordToken + k.
    std::vector<double> table{0.0};
    for (int k = 0; k < kCodes; ++k) table.push_back(kFirstWordToken + k);
    const std::string tokens =
        p.gather(p.constant("code_tokens", tensorLiteral("int32", {kCodes + 1}, table)), code, 0, {1, n}, "int32");
    const std::string starts = p.cast(onset, {1, n}, "int32");
    // Counts the onsets up to and including each frame, so the first run has rank 1 and the last
    // value equals `runs`.
    const std::string rank = p.cumsum("rank", starts, 1, {1, n}, "int32");
    const std::string runs = p.reduce("reduce_sum", starts, {1}, {1}, "int32");
    // Run r's token, for the run numbers in [L, 1]: an onset frame whose rank is r + 1.
    const std::string onsetRank = p.select(onset, rank, p.scalar(-1, "int32"), {1, n}, "int32");
    // Ranks differ between onsets, so at most one frame matches a row and the sum picks out its
    // token; a run past the last gives 0. The result has a meaning only for run numbers from 0: −2
    // would look for rank −1, the mark of the frames without an onset. Callers discard the
    // positions with negative runs.
    const auto runToken = [&](const std::string& runNumbers) {
        const std::string ranks = p.binary("add", runNumbers, p.scalar(1, "int32"), {l, 1}, "int32");
        const std::string match = p.binary("equal", onsetRank, ranks, {l, n}, "bool");
        return p.reshape(
            p.reduce("reduce_sum", p.select(match, tokens, p.scalar(0, "int32"), {l, n}, "int32"), {1}, {l}, "int32"),
            {1, l}, "int32");
    };
    // Position p answers run p + 1 − 10 and is fed the token of run p − 10.
    const std::string answered =
        p.constant("answered_run", tensorLiteral("int32", {l, 1}, countingValues(1 - kPromptLength, l)));
    const std::string fedRun = p.constant("fed_run", tensorLiteral("int32", {l, 1}, countingValues(-kPromptLength, l)));
    const std::string answeredRow = p.reshape(answered, {1, l}, "int32");
    // Positions inside the prompt answer 0, positions with a run answer its token, and positions
    // past the last run answer the end token.
    const std::string value =
        p.select(p.binary("less", answeredRow, p.scalar(0, "int32"), {1, l}, "bool"), p.scalar(0, "int32"),
                 p.select(p.binary("less", answeredRow, runs, {1, l}, "bool"), runToken(answered),
                          p.scalar(static_cast<double>(kEndToken), "int32"), {1, l}, "int32"),
                 {1, l}, "int32");

    // What the decoder is fed must be the prompt (ten or more positions of mask 1), the runs so far
    // after it, then positions of mask 0 and id 0.
    const std::string ones = p.binary("equal", "decoder_mask", p.scalar(1.0, "fp32"), {1, l}, "bool");
    const std::string broken =
        p.cast(p.op("not_one", {1, l}, "logical_not", {{"x", arg(ones)}}, "bool"), {1, l}, "int32");
    // The running count of broken positions stays 0 only up to the first one. Mask 1, 1, 0, 1
    // counts 0, 0, 1, 1, so two positions lead and `filled` is 2; the later 1 is then caught as a
    // bad tail.
    const std::string leading =
        p.binary("equal", p.cumsum("broken_before", broken, 1, {1, l}, "int32"), p.scalar(0, "int32"), {1, l}, "bool");
    const std::string filled = p.reduce("reduce_sum", p.cast(leading, {1, l}, "int32"), {1}, {1}, "int32");
    const std::string position = p.constant("positions", tensorLiteral("int32", {1, l}, countingValues(0, l)));
    const std::string after = p.binary("greater_equal", position, filled, {1, l}, "bool");
    const std::string empty =
        p.binary("logical_and", p.binary("equal", "decoder_mask", p.scalar(0.0, "fp32"), {1, l}, "bool"),
                 p.binary("equal", "input_ids", p.scalar(0, "int32"), {1, l}, "bool"), {1, l}, "bool");
    const std::string badTail = p.binary(
        "logical_and", after, p.op("not_empty", {1, l}, "logical_not", {{"x", arg(empty)}}, "bool"), {1, l}, "bool");
    // Only positions from the prompt's end to the last filled one are compared with the
    // transcript. The ids of the prompt itself are not checked.
    const std::string generated = p.binary(
        "logical_and",
        p.binary("greater_equal", position, p.scalar(static_cast<double>(kPromptLength), "int32"), {1, l}, "bool"),
        p.binary("less", position, filled, {1, l}, "bool"), {1, l}, "bool");
    const std::string fedRunRow = p.reshape(fedRun, {1, l}, "int32");
    // The fed run must exist as well as match, so an end token fed back counts as a mismatch.
    const std::string faithful =
        p.binary("logical_and", p.binary("less", fedRunRow, runs, {1, l}, "bool"),
                 p.binary("equal", "input_ids", runToken(fedRun), {1, l}, "bool"), {1, l}, "bool");
    const std::string badRun =
        p.binary("logical_and", generated, p.op("unfaithful", {1, l}, "logical_not", {{"x", arg(faithful)}}, "bool"),
                 {1, l}, "bool");
    const std::string bad = p.binary("logical_or", badTail, badRun, {1, l}, "bool");
    const std::string anyBad =
        p.binary("greater", p.reduce("reduce_max", p.cast(bad, {1, l}, "int32"), {1}, {1}, "int32"),
                 p.scalar(0, "int32"), {1}, "bool");
    // A prompt shorter than ten positions fails here even if nothing else is wrong.
    const std::string consistent =
        p.binary("logical_and",
                 p.binary("greater_equal", filled, p.scalar(static_cast<double>(kPromptLength), "int32"), {1}, "bool"),
                 p.op("sound", {1}, "logical_not", {{"x", arg(anyBad)}}, "bool"), {1}, "bool");
    // `consistent` is a single value for the whole call, so one bad position turns every answer
    // into the error token and the failure shows wherever the caller reads.
    const std::string answer =
        p.select(consistent, value, p.scalar(static_cast<double>(kErrorToken), "int32"), {1, l}, "int32");
    const std::string column = p.reshape(p.cast(answer, {1, l}, "fp32"), {1, l, 1}, "fp32");
    p.output(firstElement(p, column, {1, l, 1}, 2, kHidden), {1, l, kHidden}, programType(options.decoderType),
             "decoder");
    f.outputs = {"decoder"};
}

// Only element 0 of the hidden vector is read, and it is rounded back to a whole id. The logits
// are 1 at that id and 0 elsewhere, so their arg-max is the decoder's answer.
void projectionProgram(ProgramBuilder& p, MilFunction& f, const Options& options) {
    f.parameters = {{"hidden", tensorType("fp32", {1, kHidden})}};
    const std::string id = p.cast(
        p.unary("round", p.reshape(p.slice("hidden", {0, 0}, {1, 1}, "fp32"), {1}, "fp32"), {1}, "fp32"), {1}, "int32");
    const std::string dtype = programType(options.logitsType);
    const std::string scores = p.oneHot(id, kVocabularySize, -1, {1, kVocabularySize}, dtype);
    p.named("logits", {1, 1, kVocabularySize}, "reshape",
            {{"shape", arg(p.ints({1, 1, kVocabularySize}))}, {"x", arg(scores)}}, dtype);
    f.outputs = {"logits"};
}

}  // namespace

// The order matters: every id first gets a placeholder, then the word tokens overwrite theirs, and
// the special code replaces one of those words. Moving the placeholder loop later would erase the
// words.
std::string vocabularyJson() {
    nlohmann::json vocabulary = nlohmann::json::object();
    for (int id = 0; id < kVocabularySize; ++id) vocabulary[std::to_string(id)] = "<|s" + std::to_string(id) + "|>";
    for (int k = 0; k < kCodes; ++k)
        vocabulary[std::to_string(kFirstWordToken + k)] = "\xE2\x96\x81w" + std::to_string(k);
    vocabulary[std::to_string(kFirstWordToken + kSpecialCode)] = "<|pnc|>";
    vocabulary[std::to_string(kErrorToken)] = "\xE2\x96\x81<ERR>";
    return vocabulary.dump();
}

void writeProgramFolder(const std::filesystem::path& folder, vocalith::CanaryPrecision precision,
                        const Options& options) {
    using vocalith::CanaryModels;
    // Checked before anything is written, so a refused option leaves no partial folder.
    if (options.padding != 0) throw std::invalid_argument("padded strides belong to the stand-ins, not to programs");
    // Each call builds in a fresh program, so value names and statements of one model do not mix
    // with another's. The builders are plain function pointers, which is why the preprocessor,
    // having no use for options, is wrapped in a lambda without captures.
    const auto emit = [&](const std::string& name, void (*build)(ProgramBuilder&, MilFunction&, const Options&)) {
        WeightlessProgram program;
        build(*program.p, *program.f, options);
        program.writer.write(folder / (name + ".mlmodelc"), programkit::MilSpelling::v1_3);
    };
    emit("Preprocessor", [](ProgramBuilder& p, MilFunction& f, const Options&) { preprocessorProgram(p, f); });
    // The encoder's and decoder's file names depend on the precision, but their value types come
    // from the options; the two are not checked against each other.
    emit(CanaryModels::encoderName(precision), encoderProgram);
    emit(CanaryModels::decoderName(precision), decoderProgram);
    emit("Projection", projectionProgram);
    std::ofstream(folder / "vocab.json") << vocabularyJson();
}

}  // namespace programkit::canary_kit
