/*
 * Writes a JSON description of one function as an ML program whose ops compute the outputs of a
 * tone executor. The entry point at the end checks the description, wraps the writer's function in
 * a ToneProgram, and hands it to the builder function for the executor's kind. The strings passed
 * between helpers are the names of program values, not numbers: nothing is computed here except
 * shapes and constants. Each helper appends statements, so a value must be built before it is
 * used, and the shape given with it is the caller's statement of the result. Builders end by
 * defining the described outputs by name, and the bundle is written last.
 */
#include "tools/programkit/ToneProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit {
namespace {

using nlohmann::json;
using Dims = programkit::ProgramBuilder::Dims;

const std::string kF32 = "fp32";
const std::string kI32 = "int32";
const std::string kBool = "bool";

// A declared input or output, with the type already in the program's spelling, so that it can be
// compared directly with the types of computed values.
struct Feature {
    std::string dtype;
    Dims shape;
};

// The product of the dimensions: [1, 640, 4] gives 2560, an empty shape gives 1, and a dimension
// of 0 gives 0.
int64_t elements(const Dims& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// The description's type names in the program's spelling. Another name throws, so an unsupported
// feature stops the writing while the features are being declared.
std::string milType(const std::string& dataType) {
    if (dataType == "float32") return kF32;
    if (dataType == "float16") return "fp16";
    if (dataType == "int32") return kI32;
    throw std::invalid_argument("no program type for \"" + dataType + "\"");
}

// One function's features and its builder, with the ops the tone programs use.
class ToneProgram {
public:
    // Declares the features in the description's order, before any op exists. A missing "dataType"
    // counts as float32, while a missing "name" or "shape" throws. The function is held by
    // reference, so the writer that owns it must outlive this object.
    ToneProgram(programkit::MilFunction& f, const json& function)
        : f_(f), p_(f, unused_, programkit::ProgramWeightPrecision::fp16, 1, false) {
        for (const json& input : function.at("inputs")) {
            Feature feature{milType(input.value("dataType", "float32")), input.at("shape").get<Dims>()};
            f_.parameters.emplace_back(input.at("name").get<std::string>(),
                                       programkit::tensorType(feature.dtype, feature.shape));
            inputs_[input.at("name").get<std::string>()] = feature;
        }
        // The names are listed here but defined later, so a builder function has to give each
        // listed output its statement through emit or passOn.
        for (const json& output : function.at("outputs")) {
            const auto name = output.at("name").get<std::string>();
            outputs_[name] = {milType(output.value("dataType", "float32")), output.at("shape").get<Dims>()};
            f_.outputs.push_back(name);
        }
    }

    programkit::ProgramBuilder& p() { return p_; }
    // Throws for a name the description lacks, so a builder function can rely on the feature it
    // gets; hasOutput is the question to ask about an optional one.
    const Feature& input(const std::string& name) const { return at(inputs_, name, "input"); }
    const Feature& output(const std::string& name) const { return at(outputs_, name, "output"); }
    bool hasOutput(const std::string& name) const { return outputs_.contains(name); }

    std::string number(double v, const std::string& dtype = kF32) { return p_.scalar(v, dtype); }
    // `dims` is the shape after broadcasting, which the caller has to work out: [depth, 1] with
    // [1, t] is stated as [depth, t].
    std::string binary(const std::string& op, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype = kF32) {
        return p_.binary(op, x, y, std::move(dims), dtype);
    }
    // The result is bool whatever the operands are, so only the operands have to agree in type,
    // and numbers compared with int32 values are made as int32.
    std::string compare(const std::string& op, const std::string& x, const std::string& y, Dims dims) {
        return p_.binary(op, x, y, std::move(dims), kBool);
    }
    std::string both(const std::string& x, const std::string& y, Dims dims) {
        return p_.binary("logical_and", x, y, std::move(dims), kBool);
    }
    std::string negation(const std::string& x, Dims dims) {
        return p_.op("not", std::move(dims), "logical_not", {{"x", programkit::arg(x)}}, kBool);
    }
    // Takes `a` where `cond` holds and `b` elsewhere. Either may be a scalar from number(), spread
    // over `dims`; `dtype` is the type of both.
    std::string select(const std::string& cond, const std::string& a, const std::string& b, Dims dims,
                       const std::string& dtype = kF32) {
        return p_.op("select", std::move(dims), "select",
                     {{"a", programkit::arg(a)}, {"b", programkit::arg(b)}, {"cond", programkit::arg(cond)}}, dtype);
    }
    // `end` is exclusive, so {0}, {t - 1} drops the last of t elements.
    std::string slice(const std::string& x, const Dims& begin, const Dims& end, const std::string& dtype = kF32) {
        return p_.slice(x, begin, end, dtype);
    }
    // The reduced axis disappears from the shape (keep_dims is false): [pieces, n] over axis 0 is
    // stated as [n]. The result is declared fp32, so `x` has to be fp32 too.
    std::string reduce(const std::string& op, const std::string& x, int64_t axis, Dims dims) {
        return p_.op(op, std::move(dims), op,
                     {{"axes", programkit::arg(p_.ints({static_cast<double>(axis)}))},
                      {"keep_dims", programkit::literalArg(programkit::scalarLiteral(kBool, 0))},
                      {"x", programkit::arg(x)}},
                     kF32);
    }
    // Gives int32 positions with the axis dropped; callers cast them to fp32 where they are mixed
    // with classes or tokens.
    std::string argMax(const std::string& x, int64_t axis, Dims dims) {
        return p_.op("argmax", std::move(dims), "reduce_argmax",
                     {{"axis", programkit::literalArg(programkit::scalarLiteral(kI32, static_cast<double>(axis)))},
                      {"keep_dims", programkit::literalArg(programkit::scalarLiteral(kBool, 0))},
                      {"x", programkit::arg(x)}},
                     kI32);
    }
    // The numbers 0 to n − 1, used as frame or row numbers. `dtype` follows what they are compared
    // with: int32 against a length, fp32 against classes and tokens.
    std::string range(int64_t n, const std::string& dtype = kF32) {
        return p_.op("range", {n}, "range_1d",
                     {{"end", programkit::arg(number(static_cast<double>(n), dtype))},
                      {"start", programkit::arg(number(0, dtype))},
                      {"step", programkit::arg(number(1, dtype))}},
                     dtype);
    }
    // `x` [n] fp32 (a vector of values) padded with zeros to `count` elements and shaped `dims`.
    std::string zeroPadded(const std::string& x, int64_t n, const Dims& dims) {
        // The pad statement is written only when there is something to add: 3 values for 8
        // elements are padded by {0, 5}, while 3 values for 3 elements go straight to the reshape.
        const int64_t count = elements(dims);
        const std::string flat =
            count > n ? p_.op("padded", {count}, "pad",
                              {{"constant_val", programkit::literalArg(programkit::scalarLiteral(kF32, 0))},
                               {"mode", programkit::arg(p_.text("constant"))},
                               {"pad", programkit::arg(p_.ints({0, static_cast<double>(count - n)}))},
                               {"x", programkit::arg(x)}},
                              kF32)
                      : x;
        return p_.reshape(flat, dims, kF32);
    }
    // The final statement of output `name`: `value` (fp32 or int32 as computed) retyped and reshaped.
    void emit(const std::string& name, const std::string& value, const std::string& valueType) {
        // The lookup throws for an output that is not described. The closing reshape bears the
        // output's own name, which is what ties the computed value to the function's output list.
        const Feature& out = output(name);
        const std::string typed = valueType == out.dtype ? value : p_.cast(value, {elements(out.shape)}, out.dtype);
        std::vector<double> shape(out.shape.begin(), out.shape.end());
        p_.named(name, out.shape, "reshape",
                 {{"shape", programkit::arg(p_.ints(shape))}, {"x", programkit::arg(typed)}}, out.dtype);
    }
    // Hands an input back under an output's name. There is no cast or reshape here, so both
    // features need the same type and shape.
    void passOn(const std::string& name, const std::string& input) {
        p_.named(name, output(name).shape, "identity", {{"x", programkit::arg(input)}}, output(name).dtype);
    }
    // A one-hot over `depth` of each of `index` [t] fp32 (nothing for an index outside), [depth, t].
    std::string hot(const std::string& index, int64_t depth, int64_t t) {
        // Comparing row numbers [depth, 1] with the indices [1, t] fills the grid [depth, t] with
        // one true cell per column. With depth 4 and index [2, −1], column 0 has its 1 in row 2
        // and column 1 stays all zero. Whole numbers of this size are exact in fp32, so equality
        // is reliable.
        const std::string rows = p_.reshape(range(depth), {depth, 1}, kF32);
        return p_.cast(compare("equal", rows, p_.reshape(index, {1, t}, kF32), {depth, t}), {depth, t}, kF32);
    }

private:
    // `what` only words the message, so that it tells a missing input from a missing output.
    static const Feature& at(const std::map<std::string, Feature>& features, const std::string& name,
                             const char* what) {
        const auto it = features.find(name);
        if (it == features.end())
            throw std::invalid_argument(std::string("the description has no ") + what + " \"" + name + "\"");
        return it->second;
    }

    programkit::MilFunction& f_;
    // Stands before p_ because members are initialized in the order of their declaration and p_ is
    // constructed with it.
    std::mt19937 unused_;
    programkit::ProgramBuilder p_;
    std::map<std::string, Feature> inputs_, outputs_;
};

// The class of each of `t` groups of `group` mel frames of `mel` [1, mels, frames] below the valid
// length `length` [1] int32: [t] fp32, −1 for none.
std::string toneClasses(ToneProgram& g, const std::string& mel, const Feature& melFeature, const std::string& length,
                        const json& params, int64_t group, int64_t t) {
    programkit::ProgramBuilder& p = g.p();
    // The program looks at n = t · group mel frames. The mel input may have more, which are cut
    // off below, but not fewer.
    const int64_t mels = melFeature.shape.at(1), frames = melFeature.shape.at(2), n = t * group;
    if (n > frames) throw std::invalid_argument("the groups reach past the mel input");
    const auto bands = params.at("bands").get<std::vector<double>>();
    const auto pieces = static_cast<int64_t>(bands.size());
    // The bands become constant gather indices, so their range is checked while writing, when a
    // bad one can still be reported by an exception.
    for (double band : bands)
        if (band < 0 || band >= static_cast<double>(mels)) throw std::invalid_argument("a band lies outside the mel");
    const double threshold = params.at("threshold").get<double>();

    // Row k of the result is mel band bands[k], so from here on a row number is a piece's class
    // and no longer a mel band.
    const std::string rows =
        p.op("bands", {pieces, frames}, "gather",
             {{"axis", programkit::literalArg(programkit::scalarLiteral(kI32, 0))},
              {"indices", programkit::arg(p.constant("band", programkit::tensorLiteral(kI32, {pieces}, bands)))},
              {"x", programkit::arg(p.reshape(mel, {mels, frames}, kF32))}},
             kF32);
    const std::string grouped = n < frames ? g.slice(rows, {0, 0}, {pieces, n}) : rows;
    const std::string loudest = g.argMax(grouped, 0, {n});
    const std::string level = g.reduce("reduce_max", grouped, 0, {n});
    // The length arrives at run time and is clamped to 0 … frames, so a negative one makes every
    // frame silent.
    const std::string usable = g.binary("minimum", g.binary("maximum", length, g.number(0, kI32), {1}, kI32),
                                        g.number(static_cast<double>(frames), kI32), {1}, kI32);
    // A frame counts only if its loudest band is strictly above the threshold and its number is
    // below the length; a level equal to the threshold is silence.
    const std::string heard = g.both(g.compare("greater", level, g.number(threshold), {n}),
                                     g.compare("less", g.range(n, kI32), usable, {n}), {n});
    // Silent frames vote for the extra class `pieces`. This keeps every index inside the one-hot's
    // pieces + 1 columns and keeps silence apart from piece 0.
    const std::string vote = g.select(heard, loudest, g.number(static_cast<double>(pieces), kI32), {n}, kI32);
    const std::string ballots =
        p.op("ballots", {n, pieces + 1}, "one_hot",
             {{"axis", programkit::literalArg(programkit::scalarLiteral(kI32, -1))},
              {"indices", programkit::arg(vote)},
              {"off_value", programkit::arg(g.number(0))},
              {"on_value", programkit::arg(g.number(1))},
              {"one_hot_vector_size", programkit::arg(g.number(static_cast<double>(pieces + 1), kI32))}},
             kF32);
    // Frames are in order along the first axis, so the reshape puts each `group` consecutive
    // frames into one row of groups, and the sum over axis 1 counts each class's votes.
    const std::string counted =
        g.reduce("reduce_sum", p.reshape(ballots, {t, group, pieces + 1}, kF32), 1, {t, pieces + 1});
    // The column of silent votes is dropped before the arg-max, so silence cannot win; it only
    // keeps votes away from the pieces.
    const std::string votes = g.slice(counted, {0, 0}, {t, pieces});
    const std::string winner = p.cast(g.argMax(votes, 1, {t}), {t}, kF32);
    const std::string most = g.reduce("reduce_max", votes, 1, {t});
    // Doubling the votes tests for half the group without a division. With a group of 8, 4 votes
    // elect (8 ≥ 8) and 3 do not (6 < 8); with a group of 5, 3 are needed.
    const std::string elected =
        g.compare("greater_equal", g.binary("mul", most, g.number(2), {t}), g.number(static_cast<double>(group)), {t});
    return g.select(elected, winner, g.number(-1), {t});
}

// The token of each class ([t] fp32, ≥ 0 where used).
std::string tokensOf(ToneProgram& g, const std::string& classes, const json& params, int64_t t) {
    // Class −1 is raised to 0 only to keep the gather index valid. The token it yields is
    // meaningless, and callers replace it through their onset select. There must be a token for
    // each band, since a class is a position in "bands".
    programkit::ProgramBuilder& p = g.p();
    const auto tokens = params.at("tokens").get<std::vector<double>>();
    const auto pieces = static_cast<int64_t>(tokens.size());
    return p.op("token", {t}, "gather",
                {{"axis", programkit::literalArg(programkit::scalarLiteral(kI32, 0))},
                 {"indices", programkit::arg(p.cast(g.binary("maximum", classes, g.number(0), {t}), {t}, kI32))},
                 {"x", programkit::arg(p.constant("tokens", programkit::tensorLiteral(kF32, {pieces}, tokens)))}},
                kF32);
}

// Each frame's class against the one before it: [t] fp32, the first frame against `first` [1].
std::string before(ToneProgram& g, const std::string& classes, const std::string& first, int64_t t) {
    // With a single frame, the slice would be empty, so `first` alone is the answer. Otherwise,
    // the classes move one place later: [2, 2, −1, 0] after −1 becomes [−1, 2, 2, −1].
    if (t == 1) return first;
    return g.p().concat({first, g.slice(classes, {0}, {t - 1})}, 0, {t}, kF32);
}

// Writes a token only where a class begins. Classes [−1, 2, 2, −1, 2] give the token of class 2 at
// frames 1 and 4 and the blank elsewhere, so a held tone yields one token and a repeat needs a
// gap. No state is carried: the first frame is compared with −1, so a tone already sounding there
// counts as an onset.
void unifiedEncoder(ToneProgram& g, const json& params) {
    const Feature& mel = g.input("mel");
    const Dims encoded = g.output("encoder").shape;
    const int64_t depth = encoded.at(1), t = encoded.at(2), group = params.at("group").get<int64_t>();
    const double blank = params.value("blank", 1024.0);
    const std::string classes = toneClasses(g, "mel", mel, "mel_length", params, group, t);
    const std::string onset = g.both(
        g.compare("greater_equal", classes, g.number(0), {t}),
        g.compare("not_equal", classes,
                  before(g, classes, g.p().constant("none", programkit::tensorLiteral(kF32, {1}, {-1})), t), {t}),
        {t});
    // The blank must be below the output's depth, or hot() would leave the column of a silent
    // frame without a 1.
    const std::string index = g.select(onset, tokensOf(g, classes, params, t), g.number(blank), {t});
    g.emit("encoder", g.hot(index, depth, t), kF32);
    // A negative length counts as 0, and a group that is only partly filled is not counted: with a
    // group of 8, a length of 100 gives 12.
    const std::string valid = g.binary("maximum", "mel_length", g.number(0, kI32), {1}, kI32);
    g.emit("encoder_length", g.binary("floor_div", valid, g.number(static_cast<double>(group), kI32), {1}, kI32), kI32);
}

// The chunked encoder. Its memory between calls is the first three elements of the time cache, so
// the caller must feed each call's new cache into the next one. The class is stored plus 1, which
// makes a cache of zeros mean no class, no silence and nothing said, the state at the start of a
// stream.
void eouEncoder(ToneProgram& g, const json& params) {
    programkit::ProgramBuilder& p = g.p();
    const Feature& mel = g.input("audio_signal");
    const Dims encoded = g.output("encoded_output").shape;
    const int64_t depth = encoded.at(1), t = encoded.at(2);
    const int64_t group = params.at("group").get<int64_t>(), valid = params.at("validFrames").get<int64_t>();
    const double blank = params.value("blank", 1024.0), eou = params.at("eou").get<double>();
    const double eouAfter = params.at("eouAfter").get<double>();
    const std::string classes = toneClasses(g, "audio_signal", mel, "audio_length", params, group, t);

    // What the time cache carries: the class before this chunk (+ 1), the silent run, whether
    // anything was said.
    const Dims timeShape = g.input("cache_last_time").shape;
    // The cache is flattened, whatever its shape, and its first three elements are read by
    // position; it needs at least that many.
    const std::string carried = p.reshape(p.cast("cache_last_time", timeShape, kF32), {elements(timeShape)}, kF32);
    const std::string previous = g.binary("sub", g.slice(carried, {0}, {1}), g.number(1), {1});
    const std::string silentBefore = g.slice(carried, {1}, {2});
    const std::string spokenBefore = g.compare("not_equal", g.slice(carried, {2}, {3}), g.number(0), {1});

    const std::string speech = g.compare("greater_equal", classes, g.number(0), {t});
    // Comparing frame 0 with the carried class keeps a tone that runs across a chunk edge from
    // giving its token a second time.
    const std::string onset =
        g.both(speech, g.compare("not_equal", classes, before(g, classes, previous, t), {t}), {t});
    // The latest speech frame at or before each frame (−1: none in this chunk).
    const std::string frames = g.range(t);
    // Cell (i, j) is true when frame j is at or before frame i, a lower triangle with its
    // diagonal.
    const std::string earlier =
        g.compare("less_equal", p.reshape(frames, {1, t}, kF32), p.reshape(frames, {t, 1}, kF32), {t, t});
    const std::string spoken = g.both(earlier, p.reshape(speech, {1, t}, kBool), {t, t});
    // Row i keeps the numbers of the speech frames up to i and −1 in its other cells, so the row's
    // maximum is the latest one. Speech at frames 0 and 2 of 4 gives [0, 0, 2, 2].
    const std::string marks = g.select(spoken, p.reshape(frames, {1, t}, kF32), g.number(-1), {t, t});
    const std::string latest = g.reduce("reduce_max", marks, 1, {t});
    const std::string saidHere = g.compare("greater_equal", latest, g.number(0), {t});
    // After speech in this chunk, the run is the distance to it, 0 on a speech frame itself.
    // Without any, the carried run goes on: 3 silent frames before the chunk give 4 at frame 0 and
    // 5 at frame 1.
    const std::string silentRun =
        g.select(saidHere, g.binary("sub", frames, latest, {t}),
                 g.binary("add", silentBefore, g.binary("add", frames, g.number(1), {t}), {t}), {t});
    const std::string said = p.binary("logical_or", saidHere, spokenBefore, {t}, kBool);
    // Equality, not "at least", makes the end token appear once per silence: with eouAfter 5 and
    // the run 4, 5, 6, only the middle frame has it. Silence before the first speech never ends
    // anything, because `said` is still false.
    const std::string ends =
        g.both(g.both(g.negation(speech, {t}), said, {t}), g.compare("equal", silentRun, g.number(eouAfter), {t}), {t});
    // An onset needs speech and an end needs its absence, so the two cannot fall on the same frame
    // and the order of the selects does not matter.
    const std::string index =
        g.select(onset, tokensOf(g, classes, params, t), g.select(ends, g.number(eou), g.number(blank), {t}), {t});
    g.emit("encoded_output", g.hot(index, depth, t), kF32);

    // The time cache as of the last decoded frame; silence before anything was said keeps its run.
    const Dims timeOut = g.output("new_cache_last_time").shape;
    // The state is taken at frame valid − 1, not at the end of the chunk, so classes computed for
    // later frames leave no trace in the cache.
    if (valid <= t) {
        // Until something has been said, the carried run is kept unchanged instead of growing with
        // the silence.
        const std::string silentKept = g.select(speech, g.number(0), g.select(said, silentRun, silentBefore, {t}), {t});
        const auto at = [&](const std::string& x, const std::string& dtype = kF32) {
            return g.slice(x, {valid - 1}, {valid}, dtype);
        };
        // A concat needs one type, so the bool is stored as 0 or 1 in fp32. The order and the
        // added 1 mirror how the cache is read at the top of this function; change both together.
        const std::string state = p.concat(
            {g.binary("add", at(classes), g.number(1), {1}), at(silentKept), p.cast(at(said, kBool), {1}, kF32)}, 0,
            {3}, kF32);
        g.emit("new_cache_last_time", g.zeroPadded(state, 3, {elements(timeOut)}), kF32);
    } else {
        // With more valid frames than the output has, there is no frame valid − 1 to read, so the
        // cache is written as zeros and the next call starts as if nothing had been said.
        g.emit("new_cache_last_time",
               p.op("zeros", {elements(timeOut)}, "fill",
                    {{"shape", programkit::arg(p.ints({static_cast<double>(elements(timeOut))}))},
                     {"value", programkit::literalArg(programkit::scalarLiteral(kF32, 0))}},
                    kF32),
               kF32);
    }
    g.passOn("new_pre_cache", "pre_cache");
    g.passOn("new_cache_last_channel", "cache_last_channel");
    g.emit("new_cache_last_channel_len",
           g.binary("add", "cache_last_channel_len", g.number(1, kI32), g.input("cache_last_channel_len").shape, kI32),
           kI32);
}

// The fed token ([1] fp32) and the states' outputs "h_out" and "c_out".
std::string echoStates(ToneProgram& g) {
    // Defines "h_out" and "c_out", so it may be called once per program. Element 0 of each state
    // is overwritten, and the rest is copied from the input.
    programkit::ProgramBuilder& p = g.p();
    const std::string fed = p.cast(p.reshape("targets", {1}, kI32), {1}, kF32);
    const Dims state = g.input("h_in").shape;
    const int64_t n = elements(state);
    const std::string hidden = p.reshape("h_in", {n}, kF32);
    // A state of one element has no rest to copy, and slicing it would give an empty value, so the
    // new element stands alone.
    g.emit("h_out", n > 1 ? p.concat({fed, g.slice(hidden, {1}, {n})}, 0, {n}, kF32) : fed, kF32);
    const std::string cell = p.reshape("c_in", {n}, kF32);
    const std::string calls = g.binary("add", g.slice(cell, {0}, {1}), g.number(1), {1});
    g.emit("c_out", n > 1 ? p.concat({calls, g.slice(cell, {1}, {n})}, 0, {n}, kF32) : calls, kF32);
    return fed;
}

void targetEchoDecoder(ToneProgram& g) {
    const std::string fed = echoStates(g);
    const Dims shape = g.output("decoder").shape;
    const int64_t width = shape.at(1), positions = shape.at(2);
    // The modulo keeps the successor inside the output: with a width of 5, token 4 is followed by
    // 0.
    const std::string next =
        g.binary("mod", g.binary("add", fed, g.number(1), {1}), g.number(static_cast<double>(width)), {1});
    // hot() runs once here, and the vector repeats the name of its result, so the positions before
    // the last share one computed column.
    std::vector<std::string> columns(static_cast<size_t>(positions - 1), g.hot(next, width, 1));
    columns.push_back(g.hot(fed, width, 1));
    g.emit("decoder", positions > 1 ? g.p().concat(columns, 1, {width, positions}, kF32) : columns.back(), kF32);
}

// Answers one encoder step with a token or the blank. The fused form also does the decoder's part:
// it updates the states and takes the fed token from "targets" instead of from a decoder step.
void toneDecision(ToneProgram& g, const json& params, bool fused) {
    programkit::ProgramBuilder& p = g.p();
    const double blank = params.value("blank", 1024.0);
    const bool burst = params.value("burst", false);
    const int64_t depth = elements(g.input("encoder_step").shape);
    const std::string step = p.cast(g.argMax(p.reshape("encoder_step", {1, depth}, kF32), 1, {1}), {1}, kF32);
    std::string fed;
    if (fused) {
        fed = echoStates(g);
    } else {
        const int64_t width = elements(g.input("decoder_step").shape);
        fed = p.cast(g.argMax(p.reshape("decoder_step", {1, width}, kF32), 1, {1}), {1}, kF32);
    }
    std::string quiet = g.compare("equal", step, g.number(blank), {1});
    // Unless bursting, a step whose token was the last one fed is answered with the blank, so the
    // same step does not give its token again. Step 7 after fed token 7 gives the blank, after fed
    // token 3 it gives 7.
    if (!burst) quiet = p.binary("logical_or", quiet, g.compare("equal", step, fed, {1}), {1}, kBool);
    g.emit("token_id", p.cast(g.select(quiet, g.number(blank), step, {1}), {1}, kI32), kI32);
    // The probability is optional in the description, and a statement is written only where it is
    // listed. It is a constant from the parameters, not derived from the step.
    if (g.hasOutput("token_prob"))
        g.emit("token_prob",
               p.op("prob", {1}, "fill",
                    {{"shape", programkit::arg(p.ints({1}))},
                     {"value", programkit::literalArg(programkit::scalarLiteral(kF32, params.value("prob", 0.0)))}},
                    kF32),
               kF32);
}

}  // namespace

void writeToneProgramBundle(const std::filesystem::path& bundle, const json& description) {
    // The mere presence of the key is enough for refusal, even with an empty value.
    if (description.contains("failures")) throw std::invalid_argument("stand-in failures have no program");
    const json& functions = description.at("functions");
    if (functions.size() != 1) throw std::invalid_argument("the tone programs have one function");
    const json& function = functions.at(0);
    const std::string kind = function.at("executor").at("kind").get<std::string>();
    const json params = function.at("executor").value("params", json::object());
    programkit::ProgramBundleWriter writer;
    // The writer owns the function, and everything below adds to it through this reference, so the
    // writer is declared first and written last.
    programkit::MilFunction& f = writer.function(function.value("name", "main"), "ios17");
    ToneProgram g(f, function);
    if (kind == "unified-tone-encoder")
        unifiedEncoder(g, params);
    else if (kind == "eou-tone-encoder")
        eouEncoder(g, params);
    else if (kind == "target-echo-decoder")
        targetEchoDecoder(g);
    else if (kind == "tone-decision")
        toneDecision(g, params, false);
    else if (kind == "tone-fused-decision")
        toneDecision(g, params, true);
    else
        throw std::invalid_argument("no program for the stand-in kind \"" + kind + "\"");
    writer.write(bundle, programkit::MilSpelling::v1_3);
}

}  // namespace programkit
