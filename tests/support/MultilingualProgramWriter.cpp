/*
 * Writes small model programs without trained weights whose answers can be computed by hand, so
 * that a speech pipeline can be run on test tones. The encoder turns the loudest tone band of each
 * frame into a token chosen by the prompt, the decoder passes on the token it was fed, and a joint
 * compares the two and answers a token or the blank. Token ids travel between the programs as
 * one-hot vectors that the next program reads back with an arg-max. The encoder carries its record
 * in the time cache, the prediction network in "h" and "c". The entry function at the end checks
 * the options before it writes anything.
 */
#include "tests/support/MultilingualProgramWriter.hpp"

#include "tests/support/NemotronToneKit.hpp"
#include "tools/programkit/PackageWriter.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport {
namespace {

using K = MultilingualToneKit;
using Dims = programkit::ProgramBuilder::Dims;

// The stand-in encoder: one-hot frames of the tokens of the tone onsets, carried class and checks.
void encoderProgram(programkit::ProgramBuilder& p, programkit::MilFunction& f,
                    const MultilingualFolderOptions& options) {
    const NemotronToneKit tones;
    const std::vector<int64_t>& bands = tones.bands();
    const auto classes = static_cast<int64_t>(bands.size());
    // The input is a prefix of `pre` frames followed by the `heard` ones, so kTotalMelFrames must
    // equal pre + t * per: the window below is cut from `pre` to the end and then treated as
    // `heard` frames long. `keep`, one frame less than the prefix, is how much of it is compared
    // with the previous call.
    const int64_t mels = K::kMels, total = K::kTotalMelFrames, pre = K::kPreEncodeCache, per = K::kMelPerFrame;
    const int64_t t = K::kFramesPerChunk, heard = t * per, keep = pre - 1;
    const std::vector<int64_t> channelShape = K::cacheChannelShape(), timeShape = K::cacheTimeShape();
    // The time cache serves as a flat record of 2 + mels * keep numbers: the last class + 1, the
    // next cache length, then the final mel frames. This dimension must have exactly that size, or
    // the slices and the reshape at the end do not fit.
    const int64_t timeCount = timeShape[2];
    f.parameters = {{"mel", programkit::tensorType("fp32", {1, mels, total})},
                    {"mel_length", programkit::tensorType("int32", {1})},
                    {"cache_len", programkit::tensorType("int32", {1})},
                    {"prompt_id", programkit::tensorType("int32", {1})}};
    // The carried time cache, as fp32: an input, or the state (fp16, the only type a state has).
    std::string time;
    // The state is read before the write at the end of the program, so everything below sees what
    // the previous call left.
    if (options.stateful) {
        f.parameters.push_back({"cache_channel", programkit::MilType{"fp16", channelShape, true}});
        f.parameters.push_back({"cache_time", programkit::MilType{"fp16", timeShape, true}});
        time = p.cast(p.op("time_state", timeShape, "read_state", {{"input", programkit::arg("cache_time")}}, "fp16"),
                      timeShape, "fp32");
    } else {
        f.parameters.push_back({"cache_channel", programkit::tensorType("fp32", channelShape)});
        f.parameters.push_back({"cache_time", programkit::tensorType("fp32", timeShape)});
        time = "cache_time";
    }

    // Each heard mel frame votes for its loudest band when that lies above the threshold and the
    // frame lies within "mel_length".
    std::vector<double> bandValues(bands.begin(), bands.end());
    const std::string toneBands = p.constant("bands", programkit::tensorLiteral("int32", {classes}, bandValues));
    const std::string levels = p.gather("mel", toneBands, 1, {1, classes, total}, "fp32");
    const std::string window = p.slice(levels, {0, 0, pre}, {1, classes, total}, "fp32");
    const std::string loudest = p.argMax(window, 1, {1, heard});
    const std::string peak = p.reduce("reduce_max", window, {1}, {1, heard}, "fp32");
    const std::string loud =
        p.binary("greater", peak, p.scalar(NemotronToneKit::kThreshold, "fp32"), {1, heard}, "bool");
    std::vector<double> places(static_cast<size_t>(heard));
    // Places count from the start of the input, because "mel_length" includes the prefix. With a
    // prefix of 9 and a length of 12, only the heard frames 0 to 2 (places 9 to 11) may vote.
    for (size_t i = 0; i < places.size(); ++i) places[i] = static_cast<double>(pre + static_cast<int64_t>(i));
    const std::string place = p.constant("heard_frames", programkit::tensorLiteral("int32", {heard}, places));
    const std::string within = p.binary("less", place, "mel_length", {heard}, "bool");
    const std::string voting = p.cast(p.binary("logical_and", loud, within, {1, heard}, "bool"), {1, heard}, "fp32");
    // The arg-max names a band even for a quiet frame; multiplying its one-hot row by a vote of 0
    // removes it. The surviving rows are then summed in groups of `per`, which gives each output
    // frame a count per class.
    const std::string ballots = p.binary("mul", p.oneHot(loudest, classes, -1, {1, heard, classes}),
                                         p.reshape(voting, {1, heard, 1}, "fp32"), {1, heard, classes}, "fp32");
    const std::string votes =
        p.reduce("reduce_sum", p.reshape(ballots, {1, t, per, classes}, "fp32"), {2}, {1, t, classes}, "fp32");

    // A class holds at least half of its frame's votes (the lowest among equals).
    const std::string winner = p.argMax(votes, -1, {1, t});
    const std::string most = p.reduce("reduce_max", votes, {-1}, {1, t}, "fp32");
    // Doubling the count avoids a division: of 8 mel frames 4 are enough (8 >= 8), of 7 it takes 4
    // as well, since 3 gives only 6.
    const std::string held = p.binary("greater_equal", p.binary("mul", most, p.scalar(2.0, "fp32"), {1, t}, "fp32"),
                                      p.scalar(static_cast<double>(per), "fp32"), {1, t}, "bool");
    // -1 marks a frame without a tone, so it differs from every real class in the comparison
    // below.
    const std::string cls = p.select(held, winner, p.scalar(-1, "int32"), {1, t}, "int32");

    // An onset: a class other than the previous frame's; before frame 0, the class the last call
    // left in element 0 of the time cache (as class + 1).
    const std::string carried =
        p.cast(p.reshape(p.slice(time, {0, 0, 0, 0}, {1, 1, 1, 1}, "fp32"), {1, 1}, "fp32"), {1, 1}, "int32");
    // Shifts the classes by one frame. The carried value loses its offset of 1 here, so zeroed
    // caches give -1, "no tone before".
    const std::string before = p.concat(
        {p.binary("sub", carried, p.scalar(1, "int32"), {1, 1}, "int32"), p.slice(cls, {0, 0}, {1, t - 1}, "int32")}, 1,
        {1, t}, "int32");
    // With nothing carried, classes -1, 2, 2, 3 have -1, -1, 2, 2 before them, so frames 1 and 3
    // are onsets. A held tone gives one token, also across calls; silence is no onset, since
    // `held` is required.
    std::string onset =
        p.binary("logical_and", held, p.binary("not_equal", cls, before, {1, t}, "bool"), {1, t}, "bool");
    // The range is half open and in units of "cache_len": first 3 and second 5 silence the calls
    // with 3 and 4. Only the onset is suppressed, not the class, so a tone that starts in a deaf
    // chunk and lasts beyond it gives no late token.
    if (options.deafChunks) {
        const std::string from =
            p.binary("greater_equal", "cache_len", p.scalar(static_cast<double>(options.deafChunks->first), "int32"),
                     {1}, "bool");
        const std::string to = p.binary(
            "less", "cache_len", p.scalar(static_cast<double>(options.deafChunks->second), "int32"), {1}, "bool");
        const std::string deaf = p.binary("logical_and", from, to, {1}, "bool");
        onset = p.binary("logical_and", onset,
                         p.op("hearing", {1}, "logical_not", {{"x", programkit::arg(deaf)}}, "bool"), {1, t}, "bool");
    }

    // The prompt's table: one row per prompt id up to the largest known, then a row of blanks for
    // every other id.
    const auto tables = K::promptTables();
    // Needs at least one table, and relies on the keys being sorted. With a largest id of 101
    // there are 102 rows for the ids 0 to 101, and row 102 is the blank one.
    const int64_t rows = tables.rbegin()->first + 1;
    std::vector<double> table(static_cast<size_t>((rows + 1) * classes), static_cast<double>(K::kBlank));
    // Ids missing between the known ones keep their blank rows. A token list may be shorter than
    // the number of bands, leaving blanks, but not longer, or it would run into the next prompt's
    // row.
    for (const auto& [prompt, tokens] : tables)
        std::copy(tokens.begin(), tokens.end(), table.begin() + prompt * classes);
    const std::string promptTable =
        p.constant("prompt_table", programkit::tensorLiteral("int32", {rows + 1, classes}, table));
    const std::string known =
        p.binary("logical_and", p.binary("greater_equal", "prompt_id", p.scalar(0, "int32"), {1}, "bool"),
                 p.binary("less", "prompt_id", p.scalar(static_cast<double>(rows), "int32"), {1}, "bool"), {1}, "bool");
    // Maps negative and too large ids to the last row before the gather, which so never sees an
    // index outside the table.
    const std::string row = p.select(known, "prompt_id", p.scalar(static_cast<double>(rows), "int32"), {1}, "int32");
    const std::string promptRow = p.reshape(p.gather(promptTable, row, 0, {1, classes}, "int32"), {classes}, "int32");
    // The maximum turns the -1 of a toneless frame into a valid index; the word fetched for it is
    // dropped by the next select, because such a frame is never an onset.
    const std::string words =
        p.gather(promptRow, p.binary("maximum", cls, p.scalar(0, "int32"), {1, t}, "int32"), 0, {1, t}, "int32");
    std::string token = p.select(onset, words, p.scalar(static_cast<double>(K::kBlank), "int32"), {1, t}, "int32");

    if (options.checker) {
        // Frame 0 answers the error token when the call does not continue what the last one left:
        // "mel_length" not the whole input; after fresh caches (an expected length of 0) a cache
        // length other than 1 or a prefix that is not silent; otherwise a cache length other than
        // the expected one, or a prefix other than the last call's final frames (as the state holds
        // them, in fp16, for a stateful encoder).
        const std::string expected = p.reshape(p.slice(time, {0, 0, 1, 0}, {1, 1, 2, 1}, "fp32"), {1}, "fp32");
        const std::string lengthWrong =
            p.binary("not_equal", "mel_length", p.scalar(static_cast<double>(total), "int32"), {1}, "bool");
        const std::string fresh = p.binary("equal", expected, p.scalar(0.0, "fp32"), {1}, "bool");
        const std::string silentPrefix =
            p.unary("abs", p.slice("mel", {0, 0, 0}, {1, mels, pre}, "fp32"), {1, mels, pre}, "fp32");
        const std::string freshWrong =
            p.binary("logical_or", p.binary("not_equal", "cache_len", p.scalar(1, "int32"), {1}, "bool"),
                     p.binary("greater", p.reduce("reduce_max", silentPrefix, {1, 2}, {1}, "fp32"),
                              p.scalar(0.0, "fp32"), {1}, "bool"),
                     {1}, "bool");
        std::string prefix = p.slice("mel", {0, 0, 0}, {1, mels, keep}, "fp32");
        // The state went through fp16, so the prefix has to lose the same precision; otherwise a
        // value that fp16 cannot hold exactly would count as drift, for which the tolerance is 0.
        if (options.stateful) prefix = p.cast(p.cast(prefix, {1, mels, keep}, "fp16"), {1, mels, keep}, "fp32");
        // The record holds the mel frames band by band, in the order the reshape at the end of the
        // encoder flattened them, so reshaping to the same two dimensions restores them.
        const std::string left =
            p.reshape(p.slice(time, {0, 0, 2, 0}, {1, 1, timeCount, 1}, "fp32"), {1, mels, keep}, "fp32");
        const std::string drift =
            p.unary("abs", p.binary("sub", prefix, left, {1, mels, keep}, "fp32"), {1, mels, keep}, "fp32");
        const std::string carriedWrong = p.binary(
            "logical_or", p.binary("not_equal", p.cast("cache_len", {1}, "fp32"), expected, {1}, "bool"),
            p.binary("greater", p.reduce("reduce_max", drift, {1, 2}, {1}, "fp32"), p.scalar(0.0, "fp32"), {1}, "bool"),
            {1}, "bool");
        const std::string stateWrong = p.select(fresh, freshWrong, carriedWrong, {1}, "bool");
        const std::string wrong = p.binary("logical_or", lengthWrong, stateWrong, {1}, "bool");
        std::vector<double> first(static_cast<size_t>(t), 0.0);
        first[0] = 1;
        const std::string firstFrame = p.constant("first_frame", programkit::tensorLiteral("bool", {1, t}, first));
        // Replaces frame 0 whatever it held, even an onset; the other frames keep their tokens.
        // Both encoder outputs are built from this value, so both show the error.
        token = p.select(p.binary("logical_and", firstFrame, wrong, {1, t}, "bool"),
                         p.scalar(static_cast<double>(K::kError), "int32"), token, {1, t}, "int32");
    }

    // The joints get the token back as the arg-max over the id dimension, so every id in use, the
    // blank and the error token included, must lie below both output widths.
    p.oneHot(token, K::kVocabulary, 1, {1, K::kVocabulary, t}, "fp32", 1.0, "encoded");
    f.outputs = {"encoded"};
    if (options.projection) {
        const std::string dtype = options.halfPrecision ? "fp16" : "fp32";
        p.oneHot(token, K::kProjection, -1, {1, t, K::kProjection}, dtype, 1.0, "encoder_proj");
        f.outputs.push_back("encoder_proj");
    }
    // The length grows by one per call, not per frame: fresh caches come with 1, the next call has
    // to bring 2.
    p.named("cache_len_out", {1}, "add",
            {{"x", programkit::arg("cache_len")}, {"y", programkit::arg(p.scalar(1, "int32"))}}, "int32");
    f.outputs.push_back("cache_len_out");

    // What the next call checks against: the last class + 1, the cache length it must bring and
    // each band's final frames.
    const std::string lastClass = p.reshape(p.slice(cls, {0, t - 1}, {1, t}, "int32"), {1}, "int32");
    const std::string timeNext = p.reshape(
        p.concat({p.cast(p.binary("add", lastClass, p.scalar(1, "int32"), {1}, "int32"), {1}, "fp32"),
                  p.cast("cache_len_out", {1}, "fp32"),
                  p.reshape(p.slice("mel", {0, 0, total - keep}, {1, mels, total}, "fp32"), {mels * keep}, "fp32")},
                 0, {timeCount}, "fp32"),
        timeShape, "fp32");
    if (options.stateful) {
        programkit::MilStatement write = programkit::opStatement(
            "", {}, "write_state",
            {{"data", programkit::arg(p.cast(timeNext, timeShape, "fp16"))}, {"input", programkit::arg("cache_time")}});
        // Writing a state yields no value, so the statement must name no result; it works by its
        // effect alone and adds nothing to the function's outputs.
        write.results.clear();
        write.name = "write_cache_time";
        p.push(std::move(write));
    } else {
        p.named("cache_time_out", timeShape, "identity", {{"x", programkit::arg(timeNext)}}, "fp32");
        // Nothing is computed from the channel cache; it passes through unchanged.
        p.named("cache_channel_out", channelShape, "identity", {{"x", programkit::arg("cache_channel")}}, "fp32");
        f.outputs.push_back("cache_channel_out");
        f.outputs.push_back("cache_time_out");
    }
}

// The programs that carry this state build it from pieces of size 1 in the first dimension, which
// fits only while there is a single decoder layer.
const Dims kLstm{K::kDecoderLayers, 1, K::kDecoderHidden};

// The prediction network's state after the fed token: "h_out" holds the token in element 0,
// "c_out" counts the steps in element 0; the rest is carried.
void predictionState(programkit::ProgramBuilder& p, programkit::MilFunction& f) {
    f.parameters.push_back({"token", programkit::tensorType("int32", {1, 1})});
    f.parameters.push_back({"token_length", programkit::tensorType("int32", {1})});
    f.parameters.push_back({"h_in", programkit::tensorType("fp32", kLstm)});
    f.parameters.push_back({"c_in", programkit::tensorType("fp32", kLstm)});
    const int64_t hidden = K::kDecoderHidden;
    const std::string fed = p.reshape(p.cast("token", {1, 1}, "fp32"), {1, 1, 1}, "fp32");
    // Only element 0 is replaced. Feeding token 7 to a zero state gives 7 in "h_out" and 1 in
    // "c_out"; feeding 9 with those states gives 9 and 2, so a state that was dropped or reused
    // shows in the numbers.
    p.named("h_out", kLstm, "concat",
            {{"axis", programkit::intArgument(2)},
             {"interleave", programkit::boolArgument(false)},
             {"values", programkit::tupleArg({fed, p.slice("h_in", {0, 0, 1}, {1, 1, hidden}, "fp32")})}},
            "fp32");
    const std::string step =
        p.binary("add", p.slice("c_in", {0, 0, 0}, {1, 1, 1}, "fp32"), p.scalar(1.0, "fp32"), {1, 1, 1}, "fp32");
    p.named("c_out", kLstm, "concat",
            {{"axis", programkit::intArgument(2)},
             {"interleave", programkit::boolArgument(false)},
             {"values", programkit::tupleArg({step, p.slice("c_in", {0, 0, 1}, {1, 1, hidden}, "fp32")})}},
            "fp32");
}

void decoderProgram(programkit::ProgramBuilder& p, programkit::MilFunction& f) {
    predictionState(p, f);
    // Position 0 is the fed token, position 1 the next id: a reader of the wrong position hears
    // another token.
    const std::string positions =
        p.concat({"token", p.binary("add", "token", p.scalar(1, "int32"), {1, 1}, "int32")}, 1, {1, 2}, "int32");
    // For token 7 the column of position 0 peaks at 7 and that of position 1 at 8.
    p.oneHot(positions, K::kProjection, 1, {1, K::kProjection, 2}, "fp32", 1.0, "decoder_out");
    f.outputs = {"decoder_out", "h_out", "c_out"};
}

// `bare` and `batched` take the decoder's output as an input; b1, b2 and b3 contain the prediction
// step themselves and take the token and its state. b3 and `batched` read "encoder_proj", the
// others a column of "encoded". b2 answers a token id, the others logits.
enum class JointKind { bare, b1, b2, b3, batched };

// A joint: the frame's id (its arg-max) unless it is the fed token (then the blank; with `burst`
// the frame's id whatever was fed); logits 5 at the answer and 1 at the next id.
void jointProgram(programkit::ProgramBuilder& p, programkit::MilFunction& f, JointKind kind,
                  const MultilingualFolderOptions& options) {
    const bool fused = kind == JointKind::b1 || kind == JointKind::b2 || kind == JointKind::b3;
    // Only the batched joint answers several frames per call. Its shape has been checked by the
    // caller, which the indexing here relies on.
    const int64_t rows = kind == JointKind::batched ? std::max<int64_t>(options.batchedEncoderProjShape.at(1), 1) : 1;
    std::string fed;
    if (fused) {
        predictionState(p, f);
        fed = p.reshape("token", {1, 1}, "int32");
    } else {
        f.parameters.push_back({"decoder", programkit::tensorType("fp32", {1, K::kProjection, 1})});
        fed = p.reshape(p.argMax("decoder", 1, {1, 1}), {1, 1}, "int32");
    }
    std::string frame;
    if (kind == JointKind::b3 || kind == JointKind::batched) {
        const Dims shape =
            kind == JointKind::batched ? Dims(options.batchedEncoderProjShape) : Dims{1, 1, K::kProjection};
        // The frame input comes first in a joint without prediction step, before "decoder", and
        // last in a fused one, after the token and the states.
        f.parameters.insert(fused ? f.parameters.end() : f.parameters.begin(),
                            {"encoder_proj", programkit::tensorType("fp32", shape)});
        frame = p.reshape(p.argMax("encoder_proj", 2, {1, shape[1]}), {1, rows}, "int32");
    } else {
        f.parameters.insert(fused ? f.parameters.end() : f.parameters.begin(),
                            {"encoder", programkit::tensorType("fp32", {1, K::kVocabulary, 1})});
        frame = p.reshape(p.argMax("encoder", 1, {1, 1}), {1, 1}, "int32");
    }
    const std::string blank = p.scalar(static_cast<double>(K::kBlank), "int32");
    // With the blank fed, a frame with id 7 answers 7; asked again with 7 fed, it answers the
    // blank, which lets a greedy loop move on. The joint does not know which frame it sees, so the
    // same id in a later frame is silent too unless another token was fed between. With `burst`
    // the frame repeats its 7 for any fed token, so the loop needs a limit of its own.
    std::string silent = p.binary("equal", frame, blank, {1, rows}, "bool");
    if (!options.burst)
        silent = p.binary("logical_or", silent, p.binary("equal", frame, fed, {1, rows}, "bool"), {1, rows}, "bool");
    const std::string answer = p.select(silent, blank, frame, {1, rows}, "int32");
    // This kind ends here: its caller gets the id itself and no scores.
    if (kind == JointKind::b2) {
        p.named("token_id", {1}, "reshape", {{"shape", programkit::arg(p.ints({1}))}, {"x", programkit::arg(answer)}},
                "int32");
        f.outputs = {"token_id", "h_out", "c_out"};
        return;
    }
    const int64_t v = K::kVocabulary;
    // The modulo keeps the runner-up inside the vocabulary: after the last id v - 1 comes 0. The
    // two never coincide while v is above 1, so the arg-max of the scores stays the answer, 5
    // against 1.
    const std::string next = p.binary("mod", p.binary("add", answer, p.scalar(1, "int32"), {1, rows}, "int32"),
                                      p.scalar(static_cast<double>(v), "int32"), {1, rows}, "int32");
    const std::string scores = p.binary("add", p.oneHot(answer, v, -1, {1, rows, v}, "fp32", 5.0),
                                        p.oneHot(next, v, -1, {1, rows, v}), {1, rows, v}, "fp32");
    // The option changes the logits of the batched joint only; the other kinds answer in fp32
    // regardless of it.
    const bool half = kind == JointKind::batched && options.halfPrecision;
    const std::string shaped = p.reshape(scores, {1, rows, 1, v}, "fp32");
    if (half)
        p.cast(shaped, {1, rows, 1, v}, "fp16", "logits");
    else
        p.named("logits", {1, rows, 1, v}, "identity", {{"x", programkit::arg(shaped)}}, "fp32");
    f.outputs = {"logits"};
    if (fused) {
        f.outputs.push_back("h_out");
        f.outputs.push_back("c_out");
    }
}

}  // namespace

void writeMultilingualProgramFolder(const std::filesystem::path& folder, const MultilingualFolderOptions& options) {
    // Both checks come before the first write, so refused options leave no half-written folder
    // behind.
    if (!options.failingPrediction.empty())
        throw std::invalid_argument("scripted prediction failures belong to the stand-ins, not to programs");
    const auto& batched = options.batchedEncoderProjShape;
    // The joint's program takes its row count from the second dimension and finds ids along the
    // third, so neither may be left to chance. Without the batched joint the shape is not looked
    // at.
    if (options.batched && (batched.size() != 3 || batched[0] != 1 || batched[1] < 1 || batched[2] != K::kProjection))
        throw std::invalid_argument("the batched joint's program takes \"encoder_proj\" [1, K, 640]");
    const std::string extension = options.packages ? ".mlpackage" : ".mlmodelc";
    const auto emit = [&](const std::string& name, const programkit::WeightlessProgram& program) {
        if (options.packages)
            programkit::writePackage(program.writer, folder / (name + extension));
        else
            program.writer.write(folder / (name + extension), programkit::MilSpelling::v1_3);
    };
    {
        // Each program gets a builder of its own, so names such as "h_out" or "encoder_proj" can
        // occur in several models without clashing. The encoder is written whatever the options
        // say.
        programkit::WeightlessProgram encoder;
        encoderProgram(*encoder.p, *encoder.f, options);
        emit("encoder", encoder);
    }
    if (options.decoder) {
        programkit::WeightlessProgram decoder;
        decoderProgram(*decoder.p, *decoder.f);
        emit("decoder", decoder);
    }
    // Pairs each option with the file name and the kind of joint it stands for; a new joint needs
    // a row here and its case in jointProgram().
    const std::vector<std::tuple<bool, const char*, JointKind>> joints = {
        {options.joint, "joint", JointKind::bare},
        {options.b1, "decoder_joint", JointKind::b1},
        {options.b2, "decoder_joint_argmax", JointKind::b2},
        {options.b3, "decoder_joint_noencproj", JointKind::b3},
        {options.batched, "joint_noencproj_batched", JointKind::batched}};
    for (const auto& [wanted, name, kind] : joints) {
        if (!wanted) continue;
        programkit::WeightlessProgram joint;
        jointProgram(*joint.p, *joint.f, kind, options);
        emit(name, joint);
    }
    writeMultilingualFolderFiles(folder, options);
}

}  // namespace testsupport
