/*
 * Builds two small ML programs op by op, one turning audio into a code per block and one turning
 * codes into class scores through a lookup table. Each writer declares the function's parameters,
 * adds ops through a builder whose calls return the name of the value they make, passes that name
 * to the next op, then lists the outputs and writes the bundle. The first program's features are
 * the second one's input, so both use the same frame count and shape. The folder writer adds the
 * vocabulary and tokenizer files made from the same token set.
 */
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcPrograms.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport::ctc {
namespace {

using Dims = programkit::ProgramBuilder::Dims;

constexpr int64_t kWindowSamples = 240000;
constexpr double kCodeScale = 100.0;  // a block's first sample is its code / 100

// A builder without weights (nothing is drawn from the generator).
struct CtcProgram {
    explicit CtcProgram(programkit::MilFunction& f)
        : p(f, unused, programkit::ProgramWeightPrecision::fp16, 1, false) {}
    // Declared before `p`, since members are built in declaration order and the builder's
    // constructor is given this generator.
    std::mt19937 unused;
    programkit::ProgramBuilder p;
};

std::string scalarOf(programkit::ProgramBuilder& p, double value, const std::string& dtype) {
    return p.scalar(value, dtype);
}

}  // namespace

void writeMelProgram(const std::filesystem::path& bundle, const MelOptions& options) {
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    const std::string audioType = options.float16Audio ? "fp16" : "fp32";
    const Dims audioShape = options.rank2Audio ? Dims{1, kWindowSamples} : Dims{kWindowSamples};
    f.parameters = {{"audio", programkit::tensorType(audioType, audioShape)},
                    {"audio_length", programkit::tensorType("int32", {1})}};
    CtcProgram program(f);
    programkit::ProgramBuilder& p = program.p;
    const int64_t frames = framesPerWindow;
    // Half-precision input is widened before any arithmetic, so only the stored sample carries the
    // coarser rounding.
    const std::string audio = options.float16Audio ? p.cast("audio", audioShape, "fp32") : "audio";
    const std::string flat = p.reshape(audio, {kWindowSamples}, "fp32");
    // Takes samples 0, 1280, 2560 and so on. The last one is 187 * 1280 = 239360, still below
    // 240000, so the slice has 188 values although the final block is only half full.
    const std::string firsts = p.op("firsts", {frames}, "slice_by_index",
                                    {{"begin", programkit::arg(p.ints({0}))},
                                     {"end", programkit::arg(p.ints({static_cast<double>(kWindowSamples)}))},
                                     {"stride", programkit::arg(p.ints({static_cast<double>(samplesPerBlock)}))},
                                     {"x", programkit::arg(flat)}},
                                    "fp32");
    // Rounding after the scaling absorbs what a code lost when stored as a fraction. Code 20 is
    // stored as 0.2, which in half precision is about 0.19995; times 100 that is 19.995, and it
    // rounds back to 20.
    const std::string scaled = p.binary("mul", firsts, scalarOf(p, kCodeScale, "fp32"), {frames}, "fp32");
    const std::string codes = p.op("codes", {frames}, "round", {{"x", programkit::arg(scaled)}}, "fp32");
    const std::vector<double> featureShape{1, 1, static_cast<double>(frames)};
    p.named(options.featuresName, {1, 1, frames}, "reshape",
            {{"shape", programkit::arg(p.ints(featureShape))}, {"x", programkit::arg(codes)}}, "fp32");
    f.outputs = {options.featuresName};
    if (options.melLengthOutput) {
        if (options.fixedMelLength) {
            // A fixed length becomes a constant, so `audio_length` stays a declared input that no
            // op reads.
            p.push(programkit::constantStatement(
                "mel_length", programkit::tensorLiteral("int32", {1}, {double(*options.fixedMelLength)})));
        } else {
            // Held to the window first: a length near the top of int32 would wrap when rounded up.
            const std::string held =
                p.binary("minimum", p.binary("maximum", "audio_length", scalarOf(p, 0, "int32"), {1}, "int32"),
                         scalarOf(p, static_cast<double>(kWindowSamples), "int32"), {1}, "int32");
            // Adding one less than a block before the floor division rounds up: 1280 samples give
            // 2559 / 1280 = 1 block, 1281 give 2560 / 1280 = 2, and 0 stays 0.
            const std::string rounded = p.binary("add", held, scalarOf(p, samplesPerBlock - 1, "int32"), {1}, "int32");
            const std::string blocks =
                p.binary("floor_div", rounded, scalarOf(p, samplesPerBlock, "int32"), {1}, "int32");
            p.named("mel_length", {1}, "minimum",
                    {{"x", programkit::arg(blocks)},
                     {"y", programkit::arg(scalarOf(p, static_cast<double>(frames), "int32"))}},
                    "int32");
        }
        f.outputs.push_back("mel_length");
    }
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

void writeEncoderProgram(const std::filesystem::path& bundle, int vocabularySize, const std::map<int, int>& table,
                         const EncoderOptions& options) {
    if (options.padding != 0) throw std::invalid_argument("padded strides belong to the stand-in");
    if (vocabularySize < 1) throw std::invalid_argument("the set needs a piece");
    // One class more than there are pieces: the blank takes the last id, which equals
    // `vocabularySize`.
    const int64_t frames = framesPerWindow, classes = vocabularySize + 1;
    programkit::ProgramBundleWriter writer;
    programkit::MilFunction& f = writer.function("main", "ios17");
    // Only the features are used below. `mel_length` and `input_1` are declared so that a caller
    // can pass them.
    f.parameters = {{"melspectrogram_features", programkit::tensorType("fp32", {1, 1, frames})},
                    {"mel_length", programkit::tensorType("int32", {1})},
                    {"input_1", programkit::tensorType("fp16", {1, 1, 1, 1})}};
    CtcProgram program(f);
    programkit::ProgramBuilder& p = program.p;

    // Codes 0 … largest have their entry (the blank without one); anything below or above reads the
    // blank at either end of the lookup.
    int largest = 0;
    for (const auto& [code, id] : table) largest = std::max(largest, code);
    // Filled with the blank first, then shifted by one so that code -1 has a slot. With codes 1 to
    // 20 there are 23 entries: code 20 sits at index 21, and indices 0, 1 and 22 stay blank.
    std::vector<double> lookup(static_cast<size_t>(largest) + 3, static_cast<double>(vocabularySize));
    for (const auto& [code, id] : table)
        if (code >= 0) lookup[static_cast<size_t>(code) + 1] = id;
    const auto entries = static_cast<int64_t>(lookup.size());
    const std::string codes =
        p.op("codes", {frames}, "round",
             {{"x", programkit::arg(p.reshape("melspectrogram_features", {frames}, "fp32"))}}, "fp32");
    // The clip keeps the gather inside the table: with a largest code of 20, a code of 500 becomes
    // 21 and, after the shift by one, reads index 22, the last blank.
    const std::string clipped = p.op("clipped", {frames}, "clip",
                                     {{"alpha", programkit::arg(scalarOf(p, -1, "fp32"))},
                                      {"beta", programkit::arg(scalarOf(p, static_cast<double>(largest + 1), "fp32"))},
                                      {"x", programkit::arg(codes)}},
                                     "fp32");
    const std::string index =
        p.cast(p.binary("add", clipped, scalarOf(p, 1, "fp32"), {frames}, "fp32"), {frames}, "int32");
    const std::string high =
        p.op("high", {frames}, "gather",
             {{"axis", programkit::literalArg(programkit::scalarLiteral("int32", 0))},
              {"indices", programkit::arg(index)},
              {"x", programkit::arg(p.constant("lookup", programkit::tensorLiteral("int32", {entries}, lookup)))}},
             "int32");
    // The new axis is the last one, so the scores come out as frames by classes. The class-major
    // layout therefore needs a transpose before the reshape; a reshape alone would mix classes
    // with frames.
    const std::string scores =
        p.op("scores", {frames, classes}, "one_hot",
             {{"axis", programkit::literalArg(programkit::scalarLiteral("int32", -1))},
              {"indices", programkit::arg(high)},
              {"off_value", programkit::arg(scalarOf(p, 0, "fp32"))},
              {"on_value", programkit::arg(scalarOf(p, highScore, "fp32"))},
              {"one_hot_vector_size", programkit::arg(scalarOf(p, static_cast<double>(classes), "int32"))}},
             "fp32");
    const Dims shape = options.classMajor ? Dims{1, classes, 1, frames} : Dims{1, frames, classes};
    const std::string laid = options.classMajor ? p.transpose(scores, {classes, frames}, {1, 0}, "fp32") : scores;
    const std::string shaped = p.reshape(laid, shape, "fp32");
    const std::string type = options.float16 ? "fp16" : "fp32";
    // This cast also gives the result its output name, so it is made whichever type is asked for.
    p.cast(shaped, shape, type, options.outputName);
    f.outputs = {options.outputName};
    if (options.alsoPlainOutput) {
        // Multiplying by 0 gives the second output the same shape and type but no scores, so a
        // reader that picks the wrong output finds no winning class.
        p.cast(p.binary("mul", shaped, scalarOf(p, 0, "fp32"), shape, "fp32"), shape, type, "ctc_head_output");
        f.outputs.push_back("ctc_head_output");
    }
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

// The table, the vocabulary size and both JSON files come from one set, so a class id in the
// scores names the same piece in "vocab.json". The folder is created first because an output
// stream does not create directories.
void writeTinyProgramFolder(const std::filesystem::path& folder, const MelOptions& mel, const EncoderOptions& encoder) {
    const TinySet& set = tinySet();
    std::filesystem::create_directories(folder);
    writeMelProgram(folder / "MelSpectrogram.mlmodelc", mel);
    writeEncoderProgram(folder / "AudioEncoder.mlmodelc", static_cast<int>(set.pieces.size()), set.table, encoder);
    std::ofstream(folder / "vocab.json") << vocabJson(set.pieces);
    std::ofstream(folder / "tokenizer.json") << harness::tokenizerJson(set.pieces, set.merges);
}

}  // namespace testsupport::ctc
