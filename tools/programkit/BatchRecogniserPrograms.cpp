/*
 * Writes compiled model bundles that act as small speech recognisers whose results can be worked
 * out by hand, because the loudness of a waveform block names a token. The preprocessor puts code
 * + 1 into element 0 of a feature row, 0 for silence, and the later programs rely on that
 * convention. For Paraformer, an encoder silences padding, an alphas program marks where a new
 * code starts, and a decoder turns codes into one-hot tokens. For SenseVoice, one encoder does the
 * mapping and puts four tag rows in front. Each folder also gets the vocabulary its token ids
 * index.
 */
#include "tools/programkit/BatchRecogniserPrograms.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::batch_kit {
namespace {

namespace fs = std::filesystem;
using programkit::arg;
using programkit::literalArg;
using programkit::MilFunction;
using programkit::MilInputMetadata;
using programkit::ProgramBuilder;
using programkit::ProgramBundleWriter;
using programkit::programType;
using programkit::scalarLiteral;
using programkit::tensorLiteral;
using programkit::tensorType;
using Dims = ProgramBuilder::Dims;

constexpr int64_t kFeatureWidth = 560;
constexpr int64_t kEncoderWidth = 512;
constexpr int64_t kDecoderFrames = 512;
constexpr int64_t kDecoderTokens = 128;
constexpr int64_t kLongest = 1800;
constexpr double kWaveformScale = 32768.0;
constexpr int64_t kTags = 4;
constexpr int64_t kTextNorm = 15;
// The order matters: enumeratedSpeech takes the first length as the input's main shape.
const std::vector<int64_t> kSpeechBuckets{128, 256, 512, 1024, 1800};

// One bundle's single function, written under the bundle name the loader looks for.
struct BatchProgram : programkit::WeightlessProgram {
    void write(const fs::path& folder, const std::string& name) const {
        writer.write(folder / (name + ".mlmodelc"), programkit::MilSpelling::v1_3);
    }
};

// The range from axis to axis + 1 keeps a one-element tensor, not a scalar, so the result can be
// joined with others into a shape or size operand.
std::string dimension(ProgramBuilder& p, const std::string& x, int64_t rank, int64_t axis) {
    return p.slice(p.op("shape", {rank}, "shape", {{"x", arg(x)}}, "int32"), {axis}, {axis + 1}, "int32");
}

std::string intConstant(ProgramBuilder& p, const char* stem, std::vector<double> values) {
    const auto n = static_cast<int64_t>(values.size());
    return p.constant(stem, tensorLiteral("int32", {n}, std::move(values)));
}

// Element 0 of axis 2 of a [1, ?, W] input, as [1, ?].
std::string firstColumn(ProgramBuilder& p, const std::string& x) {
    // A one-element index list keeps axis 2 at length 1, and the squeeze names that axis alone, so
    // a single frame still gives [1, 1].
    return p.op("first_column", {1, -1}, "squeeze",
                {{"axes", arg(p.ints({2}))}, {"x", arg(p.gather(x, p.ints({0}), 2, {1, -1, 1}, "fp32"))}}, "fp32");
}

// [1, ?] values in element 0 of rows [1, ?, width], 0 elsewhere.
std::string inFirstElement(ProgramBuilder& p, const std::string& values, int64_t width) {
    const std::string column =
        p.op("column", {1, -1, 1}, "expand_dims", {{"axes", arg(p.ints({-1}))}, {"x", arg(values)}}, "fp32");
    // The one-hot of index 0 is the row 1, 0, 0, …; the product broadcasts, so values 3 and 0 at
    // width 4 give the rows 3 0 0 0 and 0 0 0 0.
    const std::string row =
        p.oneHot(p.constant("zero_index", tensorLiteral("int32", {1, 1}, {0.0})), width, -1, {1, 1, width});
    return p.binary("mul", column, row, {1, -1, width}, "fp32");
}

// Positions 0, 1, … along axis 1 of a [1, ?] tensor, as fp32.
std::string positions(ProgramBuilder& p, const std::string& like) {
    // The length is known only at run time, so it comes from the reference tensor: 1 1 1 sums up
    // to 1 2 3, and less one that is 0 1 2.
    const std::string ones =
        p.op("ones", {1, -1}, "fill_like", {{"ref_tensor", arg(like)}, {"value", arg(p.scalar(1.0, "fp32"))}}, "fp32");
    return p.binary("sub", p.cumsum("counted", ones, 1, {1, -1}, "fp32"), p.scalar(1.0, "fp32"), {1, -1}, "fp32");
}

// The code index of frame values (code + 1; 0 for silence): round(v) where it lies in 1 … codes,
// else 0.
std::string codeIndex(ProgramBuilder& p, const std::string& values, int64_t codes, const Dims& dims) {
    // Rounding absorbs small errors in the values, and the range test keeps the index inside a
    // table of codes + 1 entries: with 5 codes, 2.98 becomes 3, while 7 and −1 become 0.
    const std::string rounded = p.unary("round", values, dims, "fp32");
    const std::string known = p.binary(
        "logical_and", p.binary("greater_equal", rounded, p.scalar(1.0, "fp32"), dims, "bool"),
        p.binary("less_equal", rounded, p.scalar(static_cast<double>(codes), "fp32"), dims, "bool"), dims, "bool");
    return p.cast(p.select(known, rounded, p.scalar(0.0, "fp32"), dims, "fp32"), dims, "int32");
}

// The waveform in 960-sample blocks (the rest dropped), each block's RMS after dividing by 32768
// rounded to its code: element 0 of each frame of "features" holds code + 1, 0 when silent.
void preprocessorProgram(BatchProgram& program, const std::string& featuresType) {
    ProgramBuilder& p = *program.p;
    program.f->parameters = {{"waveform", tensorType("fp32", {1, -1})}};
    program.writer.inputMetadata["waveform"] = MilInputMetadata{{1, kBlock}, {}, {{1, 1}, {1, -1}}};
    // 2000 samples in blocks of 960 make 2 blocks, so 1920 samples are heard and 80 dropped. Fewer
    // than 960 make 0 blocks and an empty `heard`.
    const std::string blocks = p.binary("floor_div", dimension(p, "waveform", 2, 1),
                                        p.scalar(static_cast<double>(kBlock), "int32"), {1}, "int32");
    const std::string heard = p.op(
        "heard", {1, -1}, "slice_by_size",
        {{"begin", arg(p.ints({0, 0}))},
         {"size", arg(p.concat({intConstant(p, "one", {1}),
                                p.binary("mul", blocks, p.scalar(static_cast<double>(kBlock), "int32"), {1}, "int32")},
                               0, {2}, "int32"))},
         {"x", arg("waveform")}},
        "fp32");
    // One block of silence more, so that there is always a block, cut away again after the levels.
    const std::string silence =
        p.op("silence", {1, kBlock}, "fill",
             {{"shape", arg(p.ints({1, static_cast<double>(kBlock)}))}, {"value", arg(p.scalar(0.0, "fp32"))}}, "fp32");
    const std::string scaled = p.binary("real_div", p.concat({heard, silence}, 1, {1, -1}, "fp32"),
                                        p.scalar(kWaveformScale, "fp32"), {1, -1}, "fp32");
    // The extra 1 counts the appended silence, so the element counts match in the reshape: 2
    // blocks give [1, 3, 960], and an empty waveform gives [1, 1, 960].
    const std::string shape =
        p.concat({intConstant(p, "one", {1}), p.binary("add", blocks, p.scalar(1, "int32"), {1}, "int32"),
                  intConstant(p, "block", {static_cast<double>(kBlock)})},
                 0, {3}, "int32");
    const std::string squares =
        p.op("squares", {1, -1, kBlock}, "reshape",
             {{"shape", arg(shape)}, {"x", arg(p.binary("mul", scaled, scaled, {1, -1}, "fp32"))}}, "fp32");
    // Taking only the first `blocks` levels removes the added silence again, so a waveform shorter
    // than a block ends with no frames.
    const std::string level =
        p.op("level", {1, -1}, "slice_by_size",
             {{"begin", arg(p.ints({0, 0}))},
              {"size", arg(p.concat({intConstant(p, "one", {1}), blocks}, 0, {2}, "int32"))},
              {"x", arg(p.unary("sqrt", p.reduce("reduce_mean", squares, {2}, {1, -1}, "fp32"), {1, -1}, "fp32"))}},
             "fp32");
    // Codes lie 0.02 apart from 0.1 upwards: a level of 0.14 gives (0.14 − 0.1) / 0.02 = 2.
    const std::string code =
        p.unary("round",
                p.binary("real_div", p.binary("sub", level, p.scalar(0.1, "fp32"), {1, -1}, "fp32"),
                         p.scalar(0.02, "fp32"), {1, -1}, "fp32"),
                {1, -1}, "fp32");
    // A level of 0.06 passes the first test, but its code is −2, so it still counts as silent. The
    // upper bound turns away an infinite level.
    const std::string voiced =
        p.binary("logical_and", p.binary("greater_equal", level, p.scalar(0.05, "fp32"), {1, -1}, "bool"),
                 p.binary("logical_and", p.binary("greater_equal", code, p.scalar(0.0, "fp32"), {1, -1}, "bool"),
                          p.binary("less", code, p.scalar(1e6, "fp32"), {1, -1}, "bool"), {1, -1}, "bool"),
                 {1, -1}, "bool");
    // Adding 1 keeps code 0 apart from silence: a level of 0.1 ends as 1, 0.14 as 3 and a silent
    // block as 0.
    const std::string values = p.select(voiced, p.binary("add", code, p.scalar(1.0, "fp32"), {1, -1}, "fp32"),
                                        p.scalar(0.0, "fp32"), {1, -1}, "fp32");
    p.output(inFirstElement(p, values, kFeatureWidth), {1, -1, kFeatureWidth}, programType(featuresType), "features");
    program.f->outputs = {"features"};
}

// `lengths` must not be empty, since front() is read; the SenseVoice builder passes kSpeechBuckets
// when its options name no lengths.
MilInputMetadata enumeratedSpeech(const std::vector<int64_t>& lengths) {
    MilInputMetadata metadata;
    for (int64_t length : lengths) metadata.enumeratedShapes.push_back({1, length, kFeatureWidth});
    metadata.shape = metadata.enumeratedShapes.front();
    return metadata;
}

// The valid frame count: "speech_lengths" within 0 … the frames given.
std::string validFrames(ProgramBuilder& p, const std::string& speech) {
    // A count of 300 for 256 frames becomes 256 and a negative one 0, which keeps the masks and
    // slice sizes built from it in range.
    return p.binary("minimum", p.binary("maximum", "speech_lengths", p.scalar(0, "int32"), {1}, "int32"),
                    dimension(p, speech, 3, 1), {1}, "int32");
}

void paraformerEncoderProgram(BatchProgram& program, const ParaformerOptions& options) {
    ProgramBuilder& p = *program.p;
    program.f->parameters = {{"speech", tensorType("fp32", {1, -1, kFeatureWidth})},
                             {"speech_lengths", tensorType("int32", {1})}};
    program.writer.inputMetadata["speech"] = enumeratedSpeech(kSpeechBuckets);
    const std::string first = firstColumn(p, "speech");
    // Frames past the valid count become 0, the value for silence, but keep their rows: 10 valid
    // frames in a 128-frame input still give 128 rows. Padding therefore starts no token in the
    // alphas program.
    const std::string kept =
        p.select(p.binary("less", positions(p, first), p.cast(validFrames(p, "speech"), {1}, "fp32"), {1, -1}, "bool"),
                 first, p.scalar(0.0, "fp32"), {1, -1}, "fp32");
    p.output(inFirstElement(p, kept, kEncoderWidth), {1, -1, kEncoderWidth}, programType(options.encOutType),
             "enc_out");
    program.f->outputs = {"enc_out"};
}

// 1 at the first row of each run of one non-zero element 0.
void cifAlphasProgram(BatchProgram& program) {
    ProgramBuilder& p = *program.p;
    program.f->parameters = {{"enc_out", tensorType("fp32", {1, -1, kEncoderWidth})}};
    // Equal bounds pin the batch and the width, so only the row count may vary, from 1 to
    // kLongest.
    program.writer.inputMetadata["enc_out"] =
        MilInputMetadata{{1, 128, kEncoderWidth}, {}, {{1, 1}, {1, kLongest}, {kEncoderWidth, kEncoderWidth}}};
    const std::string first = firstColumn(p, "enc_out");
    // Puts a 0 in front and drops the last value, which lines each row up with its predecessor and
    // the first row with silence.
    const std::string before =
        p.op("before", {1, -1}, "slice_by_size",
             {{"begin", arg(p.ints({0, 0}))},
              {"size", arg(p.op("rows", {2}, "shape", {{"x", arg(first)}}, "int32"))},
              {"x", arg(p.concat({p.constant("nothing_before", tensorLiteral("fp32", {1, 1}, {0.0})), first}, 1,
                                 {1, -1}, "fp32"))}},
             "fp32");
    // Elements 3 3 0 3 5 give alphas 1 0 0 1 1. A code spoken twice needs a silent row between to
    // count twice, and the comparison is exact, so the rows of one run must hold the same value.
    const std::string fires =
        p.binary("logical_and", p.binary("not_equal", first, p.scalar(0.0, "fp32"), {1, -1}, "bool"),
                 p.binary("not_equal", first, before, {1, -1}, "bool"), {1, -1}, "bool");
    p.named("alphas", {1, -1}, "select",
            {{"a", arg(p.scalar(1.0, "fp32"))}, {"b", arg(p.scalar(0.0, "fp32"))}, {"cond", arg(fires)}}, "fp32");
    program.f->outputs = {"alphas"};
}

// Row j < tn one-hot at the token of code round(ac[j][0]) − 1 (the blank for no code), later rows at
// the blank.
void paraformerDecoderProgram(BatchProgram& program, const ParaformerOptions& options) {
    ProgramBuilder& p = *program.p;
    const auto vocabulary = static_cast<int64_t>(kParaformerVocabulary.size());
    const auto codes = static_cast<int64_t>(kParaformerTokens.size());
    program.f->parameters = {{"enc", tensorType("fp32", {1, kDecoderFrames, kEncoderWidth})},
                             {"elen", tensorType("int32", {1})},
                             {"ac", tensorType("fp32", {1, kDecoderTokens, kEncoderWidth})},
                             {"tn", tensorType("int32", {1})}};
    const std::string first =
        p.reshape(p.slice("ac", {0, 0, 0}, {1, kDecoderTokens, 1}, "fp32"), {1, kDecoderTokens}, "fp32");
    // Entry 0 is the blank, so index c + 1 finds the token of code c, and whatever codeIndex
    // rejects lands on the blank.
    std::vector<double> table{0.0};
    for (int64_t token : kParaformerTokens) table.push_back(static_cast<double>(token));
    const std::string spoken =
        p.gather(p.constant("code_tokens", tensorLiteral("int32", {codes + 1}, table)),
                 codeIndex(p, first, codes, {1, kDecoderTokens}), 0, {1, kDecoderTokens}, "int32");
    std::vector<double> rows(static_cast<size_t>(kDecoderTokens));
    for (size_t j = 0; j < rows.size(); ++j) rows[j] = static_cast<double>(j);
    // A `tn` of 3 fires rows 0, 1 and 2; 200 is held to 128 rows, and a negative count fires none.
    const std::string fired =
        p.binary("less", p.constant("token_rows", tensorLiteral("int32", {1, kDecoderTokens}, rows)),
                 p.binary("minimum", p.binary("maximum", "tn", p.scalar(0, "int32"), {1}, "int32"),
                          p.scalar(static_cast<double>(kDecoderTokens), "int32"), {1}, "int32"),
                 {1, kDecoderTokens}, "bool");
    const std::string ids = p.select(fired, spoken, p.scalar(0, "int32"), {1, kDecoderTokens}, "int32");
    const std::string dtype = programType(options.logitsType);
    p.oneHot(ids, vocabulary, -1, {1, kDecoderTokens, vocabulary}, dtype, 1.0, "logits");
    program.f->outputs = {"logits"};
}

// Rows 0–3 the four tags of the "language" input's value (the blank when it has none or the
// text-normalisation selector is not 15), then row 4 + t the token of frame t's code (the blank
// when silent), for the valid frames only.
void senseVoiceEncoderProgram(BatchProgram& program, const SenseVoiceOptions& options) {
    ProgramBuilder& p = *program.p;
    const auto vocabulary = static_cast<int64_t>(kSenseVoiceVocabulary.size());
    const auto codes = static_cast<int64_t>(kSenseVoiceTokens.size());
    program.f->parameters = {{"speech", tensorType("fp32", {1, -1, kFeatureWidth})},
                             {"speech_lengths", tensorType("int32", {1})},
                             {"language", tensorType("int32", {1})},
                             {"textnorm", tensorType("int32", {1})}};
    program.writer.inputMetadata["speech"] =
        options.speechAsRange
            ? MilInputMetadata{{1, 128, kFeatureWidth}, {}, {{1, 1}, {1, kLongest}, {kFeatureWidth, kFeatureWidth}}}
            : enumeratedSpeech(options.speechLengths.empty() ? kSpeechBuckets : options.speechLengths);

    // Languages 0 (en NEUTRAL Speech withitn) and 3 (zh HAPPY BGM woitn); row 4 is blank.
    const std::vector<double> tags = {2, 9, 11, 13, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 12, 14, 0, 0, 0, 0};
    // Read as five rows of four, so a language's value is its own row number: row 3 holds 1, 7,
    // 12, 14.
    const std::string tagTable = p.constant("tags", tensorLiteral("int32", {5, kTags}, tags));
    const std::string tagged = p.binary(
        "logical_and",
        p.binary("logical_or", p.binary("equal", "language", p.scalar(0, "int32"), {1}, "bool"),
                 p.binary("equal", "language", p.scalar(3, "int32"), {1}, "bool"), {1}, "bool"),
        p.binary("equal", "textnorm", p.scalar(static_cast<double>(kTextNorm), "int32"), {1}, "bool"), {1}, "bool");
    // Any other combination goes to row 4, which also keeps the index inside the table: language 3
    // with a selector of 14 gets four blanks.
    const std::string row = p.select(tagged, "language", p.scalar(4, "int32"), {1}, "int32");
    // The one-element row index leaves a leading axis of 1, so the tags come out as [1, 4] and can
    // be joined in front of the frames' tokens.
    const std::string heads = p.gather(tagTable, row, 0, {1, kTags}, "int32");

    std::vector<double> table{0.0};
    for (int64_t token : kSenseVoiceTokens) table.push_back(static_cast<double>(token));
    const std::string spoken = p.gather(p.constant("code_tokens", tensorLiteral("int32", {codes + 1}, table)),
                                        codeIndex(p, firstColumn(p, "speech"), codes, {1, -1}), 0, {1, -1}, "int32");
    const std::string all = p.concat({heads, spoken}, 1, {1, -1}, "int32");
    // Padding is cut away here, not silenced as in the Paraformer encoder: 10 valid frames in a
    // 256-frame input keep 14 of 260 rows. With no valid frame the four tag rows remain.
    const std::string kept =
        p.op("kept", {1, -1}, "slice_by_size",
             {{"begin", arg(p.ints({0, 0}))},
              {"size", arg(p.concat({intConstant(p, "one", {1}),
                                     p.binary("add", validFrames(p, "speech"),
                                              p.scalar(static_cast<double>(kTags), "int32"), {1}, "int32")},
                                    0, {2}, "int32"))},
              {"x", arg(all)}},
             "int32");
    p.oneHot(kept, vocabulary, -1, {1, -1, vocabulary}, programType(options.logitsType), 1.0, "ctc_logits");
    program.f->outputs = {"ctc_logits"};
}

}  // namespace

void writeParaformerProgramFolder(const fs::path& folder, const ParaformerOptions& options) {
    // Options this writer has no program for are refused before any bundle is written.
    if (options.encOutPadding != 0) throw std::invalid_argument("padded rows belong to the stand-ins");
    if (options.encoderAsPackage) throw std::invalid_argument("the program twin writes compiled bundles only");
    // Precision changes only the names of the encoder and decoder bundles; their operations are
    // the same, and the other two bundles keep one name.
    const std::string suffix = options.precision == "int8" ? "_int8" : "";
    {
        BatchProgram preprocessor;
        preprocessorProgram(preprocessor, options.featuresType);
        preprocessor.write(folder, "ParaformerPreprocessor");
    }
    {
        BatchProgram encoder;
        paraformerEncoderProgram(encoder, options);
        encoder.write(folder, "ParaformerEncoder" + suffix);
    }
    {
        BatchProgram alphas;
        cifAlphasProgram(alphas);
        alphas.write(folder, "ParaformerCifAlphas");
    }
    BatchProgram decoder;
    paraformerDecoderProgram(decoder, options);
    decoder.write(folder, "ParaformerDecoder" + suffix);
    // The same array sets the width of the decoder's logits, so a token id stays a valid index
    // into this vocabulary.
    writeVocabulary(folder, kParaformerVocabulary);
}

void writeSenseVoiceProgramFolder(const fs::path& folder, const SenseVoiceOptions& options) {
    // Here too precision picks only the bundle's name, and any value but int8 and fp32 gets the
    // plain one.
    const std::string name = options.precision == "int8"   ? "SenseVoiceSmall_int8"
                             : options.precision == "fp32" ? "SenseVoiceSmall_fp32"
                                                           : "SenseVoiceSmall";
    {
        BatchProgram preprocessor;
        preprocessorProgram(preprocessor, "float32");
        preprocessor.write(folder, "SenseVoicePreprocessor");
    }
    BatchProgram encoder;
    senseVoiceEncoderProgram(encoder, options);
    encoder.write(folder, name);
    writeVocabulary(folder, kSenseVoiceVocabulary);
}

}  // namespace programkit::batch_kit
