/*
 * Writes speech-recognition bundles whose ops compute a scripted behaviour rather than apply
 * learned weights. Loudness carries the script: the preprocessor turns each hop into its RMS, the
 * encoder reads every eighth value as a code and writes per-frame fields, the decoder echoes the
 * token it was fed, and the joint compares the two to choose a token and a duration. The functions
 * agree only through field positions and the token + 1 form, so a change of layout in one needs
 * the same change in the joint. The public writers check their arguments, build through `Program`,
 * then write each bundle.
 */
#include "tools/programkit/parakeet/ParakeetProgramWriter.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::parakeet {
namespace {

using Dims = ProgramBuilder::Dims;
using vocalith::AsrModelVersion;

// The kit's numbers: 160-sample hops, 8 hops per encoder frame, code k at level 0.1 + 0.02k,
// anything below 0.05 silence, the joint's duration classes up to 4, a 640-wide prediction network.
constexpr int64_t kProgramHop = 160;
constexpr int64_t kProgramSubsampling = 8;
constexpr double kFirstLevel = 0.1;
constexpr double kLevelStep = 0.02;
constexpr double kHeardLevel = 0.05;
constexpr double kLongestDuration = 4;
constexpr int64_t kDecoderWidth = 640;
// Rows 0 to 3 of a frame, in the order jointFunction slices them. Storing the token plus one
// leaves 0 free to mean silence, so zero padding never reads as token 0.
constexpr int64_t kFields = 4;   // token + 1, run left, run start, confidence
// encoderOutputs leaves index 4 at zero, so a second token arises just in hand-built frames. It is
// also the narrowest frame the joint's slices fit in.
constexpr int kJointFields = 5;  // and a second token + 1
// At 160 samples a hop this gives 240000 / 160 + 1 = 1501 mel frames, and 188 encoder frames after
// subsampling.
constexpr int64_t kProgramWindowSamples = 240000;

const std::string f32 = "fp32";
const std::string i32 = "int32";

// The one builder of a function: no weights (nothing random), fp32 throughout.
struct Program {
    // `unused` must be declared before `p`: members are initialised in declaration order, and `p`
    // is handed the generator while it is constructed.
    explicit Program(MilFunction& f) : p(f, unused, ProgramWeightPrecision::fp16, 1, false) {}
    std::mt19937 unused;
    ProgramBuilder p;

    std::string number(double v) { return p.scalar(v, f32); }
    std::string integer(double v) { return p.scalar(v, i32); }
    std::string binary(const std::string& op, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype = f32) {
        return p.binary(op, x, y, std::move(dims), dtype);
    }
    std::string unary(const std::string& op, const std::string& x, Dims dims, const std::string& dtype = f32) {
        return p.op(op, std::move(dims), op, {{"x", arg(x)}}, dtype);
    }
    std::string negation(const std::string& x, Dims dims) { return unary("logical_not", x, std::move(dims), "bool"); }
    std::string compare(const std::string& op, const std::string& x, const std::string& y, Dims dims) {
        return p.binary(op, x, y, std::move(dims), "bool");
    }
    // Gives `a` where `cond` is true, else `b`, element by element. The side not chosen is still
    // an operand that has to be computable, which is why encoderOutputs keeps its table index in
    // range even for silent frames.
    std::string select(const std::string& cond, const std::string& a, const std::string& b, Dims dims,
                       const std::string& dtype = f32) {
        return p.op("select", std::move(dims), "select", {{"a", arg(a)}, {"b", arg(b)}, {"cond", arg(cond)}}, dtype);
    }
    // For tensors of one axis; `end` is exclusive, so slice(x, 1, 2) is the one-element tensor
    // holding index 1.
    std::string slice(const std::string& x, int64_t begin, int64_t end, const std::string& dtype = f32) {
        return p.slice(x, {begin}, {end}, dtype);
    }
    // `x` [n] padded with zeros to [n + before + after].
    std::string padded(const std::string& x, Dims dims, std::vector<double> amounts) {
        // `amounts` holds a before and an after count for each axis in turn: {0, 636, 0, 0} takes
        // [4, t] to [640, t]. `dims` is the shape after padding and has to agree with them.
        return p.op("pad", std::move(dims), "pad",
                    {{"constant_val", literalArg(scalarLiteral(f32, 0))},
                     {"mode", arg(p.text("constant"))},
                     {"pad", arg(p.ints(std::move(amounts)))},
                     {"x", arg(x)}},
                    f32);
    }
    // For results that `f.outputs` lists by name: the string given here and the one in that list
    // must match.
    std::string named(const std::string& name, Dims dims, const std::string& op, ProgramBuilder::Arguments arguments,
                      const std::string& dtype) {
        return p.named(name, std::move(dims), op, std::move(arguments), dtype);
    }
    std::string reshapeNamed(const std::string& name, const std::string& x, const Dims& dims,
                             const std::string& dtype) {
        std::vector<double> shape(dims.begin(), dims.end());
        return named(name, dims, "reshape", {{"shape", arg(p.ints(shape))}, {"x", arg(x)}}, dtype);
    }
};

struct Codes {
    std::vector<double> tokens, confidences;
};

// The number of entries is also the number of levels encoderOutputs accepts: with the ten defaults
// code 9 (level 0.28) is heard and code 10 (level 0.30) is silence. Both vectors grow together, so
// one index serves both.
Codes codesOf(const ParakeetProgramOptions& options) {
    Codes codes;
    if (options.codes.empty()) {
        for (int k = 0; k < 10; ++k) {
            codes.tokens.push_back(k);
            codes.confidences.push_back(0.9);
        }
    } else {
        for (const auto& [token, confidence] : options.codes) {
            codes.tokens.push_back(token);
            codes.confidences.push_back(confidence);
        }
    }
    return codes;
}

// The encoder's outputs "encoder" and "encoder_length" over `row` [frames] (mel row 0) and
// `melLength` [1] int32.
void encoderOutputs(Program& g, const std::string& row, const std::string& melLength, int64_t frames,
                    const ParakeetProgramOptions& options, bool stamp) {
    // Works on whole tensors instead of looping over frames: levels become codes, codes become
    // runs, runs become counts, and the four fields are stacked as rows at the end. `heard` masks
    // each field, so a silent frame is all zeros.
    ProgramBuilder& p = g.p;
    const Codes codes = codesOf(options);
    const auto k = static_cast<int64_t>(codes.tokens.size());
    // Rounds up so that a last partial group of mel frames still gets an encoder frame: (1501 + 7)
    // / 8 = 188, the last one read at mel frame 187 · 8 = 1496.
    const int64_t t = (frames + kProgramSubsampling - 1) / kProgramSubsampling;
    const int64_t hidden = vocalith::encoderHiddenSize(options.version);
    const Dims v{t};

    // The level each frame reads, and its code (−1: silence).
    const std::string level = p.op("level", v, "slice_by_index",
                                   {{"begin", arg(p.ints({0}))},
                                    {"end", arg(p.ints({static_cast<double>(frames)}))},
                                    {"stride", arg(p.ints({static_cast<double>(kProgramSubsampling)}))},
                                    {"x", arg(row)}},
                                   f32);
    // Inverts level = 0.1 + 0.02k: a level of 0.16 gives 0.06 / 0.02 = 3. Rounding absorbs
    // deviations of less than half a step, 0.01, in the measured RMS.
    const std::string code = g.unary(
        "round", g.binary("real_div", g.binary("sub", level, g.number(kFirstLevel), v), g.number(kLevelStep), v), v);
    // The tests are not redundant: a level of 0.06 passes this one, but its code (0.06 − 0.1) /
    // 0.02 = −2 fails the next. The upper bound keeps loud audio from indexing past the tables.
    std::string heard = g.compare("greater_equal", level, g.number(kHeardLevel), v);
    heard = p.binary("logical_and", heard, g.compare("greater_equal", code, g.number(0), v), v, "bool");
    heard = p.binary("logical_and", heard, g.compare("less", code, g.number(static_cast<double>(k)), v), v, "bool");
    // `melLength` has one element, so the comparison broadcasts: a length other than the full
    // frame count turns the whole window silent.
    if (options.requireFullMelLength)
        heard = p.binary("logical_and", heard,
                         g.compare("equal", melLength, g.integer(static_cast<double>(frames)), {1}), v, "bool");
    // Silence gets a value of its own, so a silent stretch separates two runs of the same code.
    const std::string coded = g.select(heard, code, g.number(-1), v);

    // Run starts: a code unlike the one before (never at frame 0); run ids: the boundaries counted.
    const std::string before = t > 1 ? p.concat({g.slice(coded, 0, 1), g.slice(coded, 0, t - 1)}, 0, v, f32) : coded;
    // `before` is the codes shifted by one with frame 0 repeated, so frame 0 compares equal to
    // itself. Codes 3 3 −1 3 mark frames 2 and 3; the mark on the silent frame 2 is dropped later
    // by `heard`.
    const std::string starts = g.compare("not_equal", coded, before, v);
    // This shift puts −2 in front, which no frame can hold (silence is −1, codes start at 0), so
    // frame 0 always opens run 1.
    const std::string lead =
        t > 1 ? p.concat({p.constant("sentinel", tensorLiteral(f32, {1}, {-2})), g.slice(coded, 0, t - 1)}, 0, v, f32)
              : p.constant("sentinel", tensorLiteral(f32, {1}, {-2}));
    const std::string boundaries = p.cast(g.compare("not_equal", coded, lead, v), v, f32);
    // Codes 3 3 −1 3 give boundaries 1 0 1 1 and run ids 1 1 2 3. The two stretches of code 3 stay
    // apart, which comparing the codes themselves would not achieve.
    const std::string runs = p.cumsum("runs", boundaries, 0, v, f32);
    // Frames left in a frame's run: the frames from it on with its run id.
    const std::string same =
        p.cast(g.compare("equal", p.reshape(runs, {t, 1}, f32), p.reshape(runs, {1, t}, f32), {t, t}), {t, t}, f32);
    // Keeps the diagonal and everything above it, so row f marks the frames from f on that share
    // f's run. For run ids 1 1 2 3 the row sums are 2 1 1 1: the count includes the frame itself
    // and falls to 1 at the run's end.
    const std::string ahead = p.op(
        "ahead", {t, t}, "band_part",
        {{"lower", literalArg(scalarLiteral(i32, 0))}, {"upper", literalArg(scalarLiteral(i32, -1))}, {"x", arg(same)}},
        f32);
    const std::string left =
        p.op("left", v, "reduce_sum",
             {{"axes", arg(p.ints({1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(ahead)}}, f32);

    // The code's token and confidence.
    const std::string index = p.cast(g.binary("maximum", coded, g.number(0), v), v, i32);
    // Silent frames carry −1, which `index` raises to 0 to keep the gather in range; the entry
    // they fetch is discarded below by `heard`.
    const auto table = [&](const char* stem, const std::vector<double>& values) {
        return p.op(stem, v, "gather",
                    {{"axis", literalArg(scalarLiteral(i32, 0))},
                     {"indices", arg(index)},
                     {"x", arg(p.constant(stem, tensorLiteral(f32, {k}, values)))}},
                    f32);
    };
    const std::string token = table("tokens", codes.tokens);
    // A stamped function reports its own window size in place of the code's confidence, so the
    // joint's "token_prob" reveals which function produced the frame: 1501 mel frames give 0.1501.
    const std::string confidence =
        stamp ? p.op("stamp", v, "fill",
                     {{"shape", arg(p.ints({static_cast<double>(t)}))},
                      {"value", literalArg(scalarLiteral(f32, static_cast<double>(frames) / 10000.0))}},
                     f32)
              : table("confidences", codes.confidences);

    const std::string zero = g.number(0);
    std::vector<std::string> fields = {g.select(heard, g.binary("add", token, g.number(1), v), zero, v),
                                       g.select(heard, left, zero, v), g.select(heard, p.cast(starts, v, f32), zero, v),
                                       g.select(heard, confidence, zero, v)};
    for (auto& field : fields) field = p.reshape(field, {1, t}, f32);
    const std::string stacked = p.concat(fields, 0, {kFields, t}, f32);
    // Pads along the feature axis only, from the four fields up to the version's hidden size, so
    // the time axis keeps its t frames.
    const std::string wide = g.padded(stacked, {hidden, t}, {0, static_cast<double>(hidden - kFields), 0, 0});
    // The transpose has to come before the reshape: a reshape alone keeps the element order and
    // would mix features of different frames.
    if (options.timeMajor) {
        const std::string across = p.transpose(wide, {t, hidden}, {1, 0}, f32);
        g.reshapeNamed("encoder", across, {1, t, hidden}, f32);
    } else {
        g.reshapeNamed("encoder", wide, {1, hidden, t}, f32);
    }
    // ⌈length / 8⌉ as the whole eighths and one more for a remainder: adding 7 first would wrap a
    // length near the top of int32.
    const std::string counted = g.binary("maximum", melLength, g.integer(0), {1}, i32);
    // 1501 gives 187 whole eighths and a remainder of 5, so 188; 1496 gives exactly 187; a zero or
    // negative length gives 0.
    const std::string eighths = g.binary("floor_div", counted, g.integer(kProgramSubsampling), {1}, i32);
    const std::string remainder =
        g.compare("greater", g.binary("mod", counted, g.integer(kProgramSubsampling), {1}, i32), g.integer(0), {1});
    g.named("encoder_length", {1}, "add", {{"x", arg(eighths)}, {"y", arg(p.cast(remainder, {1}, i32))}}, i32);
}

// The preprocessor's "mel" output and the encoder's "mel" input both take their type from here, so
// the two bundles fit together. The arithmetic between them stays in fp32 either way.
std::string melType(const ParakeetProgramOptions& options) { return options.float16Mel ? "fp16" : f32; }

void encoderFunction(ProgramBundleWriter& writer, const std::string& name, int64_t frames,
                     const ParakeetProgramOptions& options, bool stamp) {
    // The mel's width is part of the declared input shape, so each window length becomes a
    // function of its own.
    MilFunction& f = writer.function(name, "ios17");
    f.parameters = {{"mel", tensorType(melType(options), {1, options.melBins, frames})},
                    {"mel_length", tensorType(i32, {1})}};
    Program g(f);
    const std::string mel = options.float16Mel ? g.p.cast("mel", {1, options.melBins, frames}, f32) : "mel";
    // Bin 0 suffices because the preprocessor writes the same value to all bins.
    const std::string row = g.p.reshape(g.p.slice(mel, {0, 0, 0}, {1, 1, frames}, f32), {frames}, f32);
    encoderOutputs(g, row, "mel_length", frames, options, stamp);
    f.outputs = {"encoder", "encoder_length"};
}

void preprocessorFunction(ProgramBundleWriter& writer, const ParakeetProgramOptions& options) {
    constexpr int64_t n = kProgramWindowSamples;
    constexpr int64_t frames = n / kProgramHop + 1;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"audio_signal", tensorType(f32, {1, n})}, {"audio_length", tensorType(i32, {1})}};
    Program g(f);
    ProgramBuilder& p = g.p;
    const Dims hops{frames};

    // Samples at or past the clamped length count as absent.
    const std::string valid =
        g.binary("minimum", g.binary("maximum", "audio_length", g.integer(0), {1}, i32), g.integer(n), {1}, i32);
    // One position per sample of the padded window, 1501 · 160 = 240160, to compare with the valid
    // length.
    const std::string positions = p.op("positions", {frames * kProgramHop}, "range_1d",
                                       {{"end", arg(g.integer(static_cast<double>(frames * kProgramHop)))},
                                        {"start", arg(g.integer(0))},
                                        {"step", arg(g.integer(1))}},
                                       i32);
    const std::string present =
        p.cast(g.compare("less", positions, valid, {frames * kProgramHop}), {frames * kProgramHop}, f32);
    // Pads 240000 samples to 240160 so that they divide into 1501 whole hops. The last hop holds
    // nothing but padding and therefore reads as 0.
    const std::string audio = g.padded(p.reshape("audio_signal", {n}, f32), {frames * kProgramHop}, {0, kProgramHop});
    // Zeroes whatever the caller's buffer holds past the valid length, so leftovers there cannot
    // add energy to a hop.
    const std::string kept = g.binary("mul", audio, present, {frames * kProgramHop});
    const std::string squares = p.reshape(g.unary("square", kept, {frames * kProgramHop}), {frames, kProgramHop}, f32);
    const std::string energy = p.op(
        "energy", hops, "reduce_sum",
        {{"axes", arg(p.ints({1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(squares)}}, f32);
    const std::string starts = g.binary("mul",
                                        p.op("hop", hops, "range_1d",
                                             {{"end", arg(g.number(static_cast<double>(frames)))},
                                              {"start", arg(g.number(0))},
                                              {"step", arg(g.number(1))}},
                                             f32),
                                        g.number(kProgramHop), hops);
    // The valid samples in each hop, which divide its energy. With 400 valid samples hops 0 and 1
    // count 160, hop 2 counts 80 and later hops 0. Dividing hop 2 by 160 instead would shrink its
    // RMS by √2 and make the level read as another code.
    const std::string counts = g.binary(
        "minimum", g.binary("maximum", g.binary("sub", p.cast(valid, {1}, f32), starts, hops), g.number(0), hops),
        g.number(kProgramHop), hops);
    // A divisor of at least 1 makes an empty hop 0 / 1 = 0, which is silence, where 0 / 0 would
    // give NaN.
    const std::string mean = g.binary("real_div", energy, g.binary("maximum", counts, g.number(1), hops), hops);
    const std::string rms = g.unary("sqrt", mean, hops);

    const std::string tiled = p.op("tiled", {1, options.melBins, frames}, "tile",
                                   {{"reps", arg(p.ints({1, static_cast<double>(options.melBins), 1}))},
                                    {"x", arg(p.reshape(rms, {1, 1, frames}, f32))}},
                                   f32);
    // Both branches must end in a result named exactly "mel"; without a cast to carry that name,
    // an identity op does.
    if (options.float16Mel)
        p.cast(tiled, {1, options.melBins, frames}, "fp16", "mel");
    else
        g.named("mel", {1, options.melBins, frames}, "identity", {{"x", arg(tiled)}}, f32);
    // Bounded from below but not by the window, unlike `valid`. 400 samples give 2 whole hops and
    // so a length of 3; zero or fewer samples give 1.
    const std::string hopsHeard = g.binary("floor_div", g.binary("maximum", "audio_length", g.integer(0), {1}, i32),
                                           g.integer(kProgramHop), {1}, i32);
    g.named("mel_length", {1}, "add", {{"x", arg(hopsHeard)}, {"y", arg(g.integer(1))}}, i32);
    f.outputs = {"mel", "mel_length"};
    // Has to follow the "mel_length" op, whose result the encoder's ops refer to by name. They
    // read `rms` itself, the fp32 row behind each mel bin, so an fp16 mel needs no cast back here.
    if (vocalith::hasFusedEncoder(options.version)) {
        encoderOutputs(g, rms, "mel_length", frames, options, options.stampFrames);
        f.outputs.push_back("encoder");
        f.outputs.push_back("encoder_length");
    }
}

void decoderFunction(ProgramBundleWriter& writer, int64_t layers, int blankId) {
    // The state is flattened over its layers so that single elements can be replaced by slicing
    // and joining. Only elements 0 and 1, both in the first layer, ever change.
    const int64_t n = layers * kDecoderWidth;
    const Dims state{layers, 1, kDecoderWidth};
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"targets", tensorType(i32, {1, 1})},
                    {"target_length", tensorType(i32, {1})},
                    {"h_in", tensorType(f32, state)},
                    {"c_in", tensorType(f32, state)}};
    Program g(f);
    ProgramBuilder& p = g.p;
    const std::string fed = p.cast(p.reshape("targets", {1}, i32), {1}, f32);
    const std::string blank = g.compare("equal", fed, g.number(static_cast<double>(blankId)), {1});
    // Feeding token 7 gives 8 and the blank gives 0: the same form as the encoder's token field,
    // so the joint can compare the two directly.
    const std::string projected = g.select(blank, g.number(0), g.binary("add", fed, g.number(1), {1}), {1});
    g.named("decoder", {1, 1, kDecoderWidth}, "pad",
            {{"constant_val", literalArg(scalarLiteral(f32, 0))},
             {"mode", arg(p.text("constant"))},
             {"pad", arg(p.ints({0, 0, 0, 0, 0, static_cast<double>(kDecoderWidth - 1)}))},
             {"x", arg(p.reshape(projected, {1, 1, 1}, f32))}},
            f32);

    const std::string hidden = p.reshape("h_in", {n}, f32);
    // Element 1 counts steps: it is the incoming value plus one, so it keeps rising only while the
    // caller passes "h_out" back as "h_in". The joined pieces, 1 + 1 + (n − 2), restore the full n
    // elements.
    const std::string runsOnHidden = g.binary("add", g.slice(hidden, 1, 2), g.number(1), {1});
    g.reshapeNamed("h_out", p.concat({fed, runsOnHidden, g.slice(hidden, 2, n)}, 0, {n}, f32), state, f32);
    const std::string cell = p.reshape("c_in", {n}, f32);
    // A second step counter, in the cell state at element 0, which shows separately whether
    // "c_out" is carried over.
    const std::string runsOnCell = g.binary("add", g.slice(cell, 0, 1), g.number(1), {1});
    g.reshapeNamed("c_out", p.concat({runsOnCell, g.slice(cell, 1, n)}, 0, {n}, f32), state, f32);
    f.outputs = {"decoder", "h_out", "c_out"};
}

void jointFunction(ProgramBundleWriter& writer, int64_t hidden, int blankId) {
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"encoder_step", tensorType(f32, {1, hidden, 1})},
                    {"decoder_step", tensorType(f32, {1, kDecoderWidth, 1})}};
    Program g(f);
    ProgramBuilder& p = g.p;
    const Dims one{1};
    // Both inputs are flattened before slicing, so the decoder's [1, 1, 640] output and this
    // function's [1, 640, 1] input agree on which element comes first.
    const std::string frame = p.reshape("encoder_step", {hidden}, f32);
    const std::string tokenPlusOne = g.slice(frame, 0, 1), runLeft = g.slice(frame, 1, 2);
    const std::string runStart = g.slice(frame, 2, 3), confidence = g.slice(frame, 3, 4);
    const std::string secondPlusOne = g.slice(frame, 4, 5);
    const std::string fedPlusOne = g.slice(p.reshape("decoder_step", {kDecoderWidth}, f32), 0, 1);

    const std::string blank = g.number(static_cast<double>(blankId));
    // Caps the jump at the largest class: 6 frames left give 4, 2 frames left give 2. A silent
    // encoder frame has 0 left and so gets class 0.
    const std::string durationClass = g.binary("minimum", runLeft, g.number(kLongestDuration), one);
    const std::string token = g.binary("sub", tokenPlusOne, g.number(1), one);
    const std::string second = g.binary("sub", secondPlusOne, g.number(1), one);
    const std::string heard = g.compare("greater", tokenPlusOne, g.number(0), one);
    const std::string twoTokens =
        p.binary("logical_and", heard, g.compare("greater", secondPlusOne, g.number(0), one), one, "bool");
    const std::string tokenFed = g.compare("equal", fedPlusOne, tokenPlusOne, one);
    const std::string secondFed = g.compare("equal", fedPlusOne, secondPlusOne, one);

    // One token: given at its run start or when it is not the one fed.
    const std::string fresh = p.binary("logical_and", heard,
                                       p.binary("logical_or", g.compare("not_equal", runStart, g.number(0), one),
                                                g.negation(tokenFed, one), one, "bool"),
                                       one, "bool");
    // For token 7: fed 7 in mid-run gives the blank; fed 7 at a run start gives 7 again, which
    // lets a repeated token through; fed the blank gives 7 even at frame 0, where no run start is
    // flagged.
    const std::string single = g.select(fresh, token, blank, one);
    // Two tokens: the second once the first is fed, else the first at once (class 0) unless the
    // second was fed last.
    const std::string neither =
        p.binary("logical_and", g.negation(tokenFed, one), g.negation(secondFed, one), one, "bool");
    // For tokens 7 and 9 in one frame: fed the blank, it gives 7 with class 0, staying on the
    // frame; fed 7, it gives 9 with the run's class; fed 9, it gives the blank. `tokenFed` is
    // tested first and so wins if both tokens are equal.
    const std::string pair = g.select(tokenFed, second, g.select(secondFed, blank, token, one), one);
    const std::string pairDuration = g.select(neither, g.number(0), durationClass, one);

    const std::string label = g.select(twoTokens, pair, single, one);
    const std::string duration = g.select(twoTokens, pairDuration, durationClass, one);
    g.reshapeNamed("token_id", p.cast(label, one, i32), {1, 1, 1}, i32);
    // The confidence passes through whatever the label, so a blank given in mid-run still carries
    // its code's confidence.
    g.reshapeNamed("token_prob", confidence, {1, 1, 1}, f32);
    g.reshapeNamed("duration", p.cast(duration, one, i32), {1, 1, 1}, i32);
    f.outputs = {"token_id", "token_prob", "duration"};
}

}  // namespace

void writeParakeetProgramBundles(const std::filesystem::path& folder, const ParakeetProgramOptions& options) {
    // Checked before the folder is made, so a refused call leaves nothing behind.
    if (options.melBins < 1) throw std::invalid_argument("the mel needs a bin");
    const auto names = vocalith::fileNames(options.version, options.precision);
    std::filesystem::create_directories(folder);
    {
        ProgramBundleWriter writer;
        preprocessorFunction(writer, options);
        writer.write(folder / vocalith::kPreprocessorFile, MilSpelling::v1_3);
    }
    // A version with a fused encoder already got these outputs from its preprocessor and has no
    // encoder bundle.
    if (!vocalith::hasFusedEncoder(options.version)) {
        constexpr int64_t melFrames = kProgramWindowSamples / kProgramHop + 1;
        ProgramBundleWriter writer;
        encoderFunction(writer, "main", melFrames, options, options.stampFrames);
        // Each ladder entry counts one mel frame per 10 ms and one more: 5000 gives "enc_5000ms"
        // with 501 mel frames and 63 encoder frames.
        for (int ms : options.ladderMilliseconds)
            encoderFunction(writer, "enc_" + std::to_string(ms) + "ms", int64_t{ms} / 10 + 1, options, true);
        if (!options.ladderMilliseconds.empty()) writer.defaultFunctionName = "main";
        writer.write(folder / names.encoder, MilSpelling::v1_3);
    }
    // Decoder and joint must share this id: the decoder turns it into 0 and the joint returns it
    // as its label.
    const int blank = vocalith::blankId(options.version);
    writeParakeetDecoderProgram(folder / names.decoder, vocalith::decoderLayers(options.version), blank);
    writeParakeetJointProgram(folder / names.joint, vocalith::encoderHiddenSize(options.version), blank);
}

void writeParakeetDecoderProgram(const std::filesystem::path& bundle, int layers, int blankId) {
    // Without a layer the state would have no elements for the slices to take.
    if (layers < 1) throw std::invalid_argument("the prediction network needs a layer");
    ProgramBundleWriter writer;
    decoderFunction(writer, layers, blankId);
    writer.write(bundle, MilSpelling::v1_3);
}

void writeParakeetJointProgram(const std::filesystem::path& bundle, int hiddenSize, int blankId) {
    // The joint slices up to index 4 whatever the width, so a narrower frame would put those
    // slices out of range.
    if (hiddenSize < kJointFields) throw std::invalid_argument("a frame holds the joint's five fields");
    ProgramBundleWriter writer;
    jointFunction(writer, hiddenSize, blankId);
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace programkit::parakeet
