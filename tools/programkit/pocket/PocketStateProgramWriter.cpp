/*
 * Writes a language pack whose state model is a real transformer with a flow head, its weights
 * drawn from a seed. build makes two functions over one SharedWeights: "prefill" runs a window of
 * conditioning rows through the layers to fill the key and value caches, and "generate" adds one
 * row, attends over the caches and answers a latent and an end-of-speech logit. Both declare the
 * same state names, which is how rows written by one reach the other. writePocketStatePack then
 * adds the Mimi decoder, the constants and a voice that fits the figures, while
 * pocketStateParameterCount runs the same build in counting mode.
 */
#include "tools/programkit/pocket/PocketStateProgramWriter.hpp"

#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/SpeechNetworkProgram.hpp"
#include "tools/programkit/pocket/PocketKitPrograms.hpp"
#include "tools/programkit/pocket/PocketPackFiles.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace programkit::pocket {
// Its own namespace: the tests compile the twins' writers together in unity batches.
namespace pocket_state_writer {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr double kLayerNormEpsilon = 1e-5;
constexpr double kMaskedScore = -30000.0;  // an attention score that softmax turns into 0, finite in fp16
constexpr int64_t kTextTableRows = 100;

// The weights both functions read: made once, by the first function that asks, and the same
// statement (the same bytes, laid out once in the weight file) pushed into the other.
class SharedWeights {
public:
    // The generator and the figures are held by reference and must outlive this object.
    SharedWeights(std::mt19937& random, const PocketStateProgramFigures& g, bool countOnly)
        : random_(random), g_(g), countOnly_(countOnly) {}

    // A weight counts once, when it is made, however many functions use it.
    int64_t parameters() const { return parameters_; }
    // Moves the records out, so it is called once, after the last function has been built.
    std::vector<WeightRecord> takeRecords() { return std::move(records_); }

    // The role alone is the key: a later call with the same role gets the first matrix, whatever
    // dims it passes.
    std::string matrix(ProgramBuilder& p, const Dims& dims, const std::string& role) {
        return shared(p, role, [&](ProgramBuilder& maker) { return maker.weight("w", dims, role); });
    }
    std::string vector(ProgramBuilder& p, int64_t n, double centre, const std::string& role) {
        return shared(p, role, [&](ProgramBuilder& maker) { return maker.vector("v", n, centre, role); });
    }
    // A constant of fixed values, in fp16 as the weights.
    std::string table(ProgramBuilder& p, const Dims& dims, std::vector<double> values, const std::string& role) {
        // The values are used only when the role is new; on a later call they are dropped and the
        // kept statement is pushed.
        return shared(p, role, [&](ProgramBuilder& maker) {
            return maker.blob("table", tensorLiteral("fp16", dims, std::move(values), true), role);
        });
    }

private:
    // On a miss the weight is made in a scratch function and its statements are copied into p and
    // kept; on a hit the kept ones are pushed again under the same name. Nothing here checks
    // whether p already holds them, so a function should ask for each role once, as the two
    // functions below do.
    template <class Make>
    std::string shared(ProgramBuilder& p, const std::string& role, Make make) {
        if (const auto found = made_.find(role); found != made_.end()) {
            for (const auto& statement : found->second.second) p.push(statement);
            return found->second.first;
        }
        // A builder of its own names the weights, so that no function's fresh names meet them.
        MilFunction scratch;
        // Each miss adds one entry to made_, so the prefixes run shared0_, shared1_ and so on and
        // never repeat.
        ProgramBuilder maker(scratch, random_, g_.precision, g_.blockSize, countOnly_,
                             "shared" + std::to_string(made_.size()) + "_");
        const std::string name = make(maker);
        parameters_ += maker.parameters();
        for (auto& record : maker.takeRecords()) records_.push_back(std::move(record));
        for (const auto& statement : scratch.statements) p.push(statement);
        // Moved only now, because the loop above still had to copy the statements into p.
        made_[role] = {name, std::move(scratch.statements)};
        return name;
    }

    std::mt19937& random_;
    const PocketStateProgramFigures& g_;
    bool countOnly_;
    int64_t parameters_ = 0;
    std::vector<WeightRecord> records_;
    std::map<std::string, std::pair<std::string, std::vector<MilStatement>>> made_;
};

// One function of the state model and the builder of its statements.
struct StateFunction {
    const PocketStateProgramFigures& g;
    SharedWeights& w;
    MilFunction& f;
    // Declared after f, since members are initialised in this order and the builder is constructed
    // on f.
    ProgramBuilder p;

    StateFunction(ProgramBundleWriter& writer, const std::string& name, const PocketStateProgramFigures& figures,
                  SharedWeights& weights, std::mt19937& random, bool countOnly)
        : g(figures),
          w(weights),
          f(writer.function(name, "ios18")),
          p(f, random, figures.precision, figures.blockSize, countOnly, name + "_", kLayerNormEpsilon) {}

    void input(const std::string& name, Dims dims) { f.parameters.push_back({name, tensorType("fp32", dims)}); }
    // Names, order and shapes come from the figures alone, so both functions declare identical
    // states; a difference between them would break the sharing of the caches.
    void states() {
        for (int64_t l = 0; l < g.layers; ++l)
            for (const std::string kind : {"k", "v"})
                f.parameters.push_back({kind + "_cache" + std::to_string(l),
                                        MilType{"fp16", {1, g.capacity, g.heads, g.headDim()}, true}});
    }

    // The last of dims is the output width and in must be the last dimension of x; the weight is
    // stored as [out, in].
    std::string linear(const std::string& x, Dims dims, int64_t in, const std::string& role, double biasCentre = 0.0) {
        const int64_t out = dims.back();
        const std::string weight = w.matrix(p, {out, in}, role + ".weight");
        const std::string bias = w.vector(p, out, biasCentre, role + ".bias");
        return p.op("linear", std::move(dims), "linear", {{"bias", arg(bias)}, {"weight", arg(weight)}, {"x", arg(x)}});
    }
    // Normalises over the last axis only. The gain is centred on 1 and the offset on 0, so the
    // drawn weights stay near a plain normalisation.
    std::string layerNorm(const std::string& x, const Dims& dims, const std::string& role) {
        const int64_t n = dims.back();
        const std::string gamma = w.vector(p, n, 1.0, role + ".weight");
        const std::string beta = w.vector(p, n, 0.0, role + ".bias");
        return p.op("norm", dims, "layer_norm",
                    {{"axes", arg(p.ints({-1}))},
                     {"beta", arg(beta)},
                     {"epsilon", literalArg(scalarLiteral("fp16", kLayerNormEpsilon))},
                     {"gamma", arg(gamma)},
                     {"x", arg(x)}});
    }
    // An fp32 input [1] read as an int32 index held to 0 … limit.
    std::string index(const std::string& input, int64_t limit) { return p.clamped(p.cast(input, {1}, "int32"), limit); }
    std::string dynamicSlice(const std::string& x, const std::string& begin, const std::string& end, Dims dims,
                             const std::string& dtype) {
        return p.op("slice", std::move(dims), "slice_by_index",
                    {{"begin", arg(begin)}, {"end", arg(end)}, {"x", arg(x)}}, dtype);
    }
    std::string sliceUpdate(const std::string& x, const std::string& begin, const std::string& end,
                            const std::string& update, Dims dims) {
        return p.op("written", std::move(dims), "slice_update",
                    {{"begin", arg(begin)}, {"end", arg(end)}, {"update", arg(update)}, {"x", arg(x)}}, "fp16");
    }
    // A write yields no value, so the results are emptied and the statement is named by hand. The
    // function's name keeps prefill_write_k_cache0 and generate_write_k_cache0 apart, and one
    // write per state keeps names unique within a function.
    void writeState(const std::string& state, const std::string& data) {
        MilStatement write = opStatement("", {}, "write_state", {{"data", arg(data)}, {"input", arg(state)}});
        write.results.clear();
        write.name = f.name + "_write_" + state;
        p.push(std::move(write));
    }

    // Rotary tables of the positions 0 … capacity + window − 1: cos and sin [positions, headDim / 2].
    std::pair<std::string, std::string> ropeTables() {
        // The highest start is capacity − 1 and the last row of a window lies window − 1 further
        // on, so the largest position looked up is capacity + window − 2, inside the table.
        const int64_t positions = g.capacity + g.window, half = g.headDim() / 2;
        std::vector<double> cosines, sines;
        for (int64_t t = 0; t < positions; ++t)
            for (int64_t i = 0; i < half; ++i) {
                // Column 0 turns by t radians and later columns ever more slowly: with half = 4
                // and a period of 10000, column 2 at t = 100 turns by 100 × 10000^(−2/4) = 1
                // radian.
                const double angle = static_cast<double>(t) *
                                     std::pow(g.ropePeriod, -static_cast<double>(i) / static_cast<double>(half));
                cosines.push_back(std::cos(angle));
                sines.push_back(std::sin(angle));
            }
        return {w.table(p, {positions, half}, std::move(cosines), "rope.cos"),
                w.table(p, {positions, half}, std::move(sines), "rope.sin")};
    }

    // x [1, R, H, dh] turned by the rows' angles: the halves (a, b) become (a·cos − b·sin, a·sin + b·cos).
    std::string rotate(const std::string& x, int64_t rows, const std::string& cosines, const std::string& sines) {
        const int64_t h = g.heads, dh = g.headDim(), half = dh / 2;
        const Dims halfDims{1, rows, h, half};
        // A pair is element i of the first half with element i of the second, not two neighbours,
        // so a head's dimension has to be even.
        const std::string a = p.slice(x, {0, 0, 0, 0}, {1, rows, h, half});
        const std::string b = p.slice(x, {0, 0, 0, half}, {1, rows, h, dh});
        // The angles come as [1, R, 1, half] and are broadcast over the heads. At position 0 the
        // cosine is 1 and the sine 0, which leaves x unchanged.
        const auto mul = [&](const std::string& u, const std::string& v) { return p.binary("mul", u, v, halfDims); };
        const std::string first = p.binary("sub", mul(a, cosines), mul(b, sines), halfDims);
        const std::string second = p.binary("add", mul(a, sines), mul(b, cosines), halfDims);
        return p.concat({first, second}, 3, {1, rows, h, dh});
    }

    // One layer over x [1, R, D] at positions at … at + R − 1: its keys and values written into the
    // caches (rows where `keep` [1, R, 1, 1] holds, for a prefill; the one row, for a step); with
    // `full` the attention and feed-forward that follow, else x as it was.
    std::string layer(int64_t l, const std::string& x, int64_t rows, const std::string& at, const std::string& keep,
                      const std::string& cosines, const std::string& sines, bool full) {
        const int64_t d = g.width, h = g.heads, dh = g.headDim(), c = g.capacity;
        const Dims dims{1, rows, d}, split{1, rows, h, dh}, cacheDims{1, c, h, dh};
        const std::string role = "layers." + std::to_string(l);
        const std::string n = layerNorm(x, dims, role + ".norm1");
        // Keys are turned by their absolute position before they are stored, so a later call turns
        // only its own queries and never the cache. Values are stored unturned.
        const std::string k =
            rotate(p.reshape(linear(n, dims, d, role + ".attention.key"), split), rows, cosines, sines);
        const std::string v = p.reshape(linear(n, dims, d, role + ".attention.value"), split);
        // The corner is [0, at, 0, 0] and the end is exclusive: one row at position 5 covers [0,
        // 5, 0, 0] to [1, 6, H, dh].
        const std::string begin = p.concat({p.ints({0}), at, p.ints({0, 0})}, 0, {4}, "int32");
        const std::string end = p.binary(
            "add", begin, p.ints({1, static_cast<double>(rows), static_cast<double>(h), static_cast<double>(dh)}), {4},
            "int32");
        // Keeps the updated caches for the attention below, so that the rows of this call see
        // themselves and each other without a second read of the state.
        std::map<std::string, std::string> written;
        for (const auto& [kind, rowsIn] : {std::pair{std::string("k"), k}, std::pair{std::string("v"), v}}) {
            const std::string state = kind + "_cache" + std::to_string(l);
            const std::string held = p.op("held", cacheDims, "read_state", {{"input", arg(state)}});
            const std::string update = p.cast(rowsIn, split, "fp16");
            std::string next;
            // An empty keep marks the single-row step. Its position is at most capacity − 1, so
            // the row fits without padding.
            if (keep.empty()) {
                next = sliceUpdate(held, begin, end, update, cacheDims);
            } else {
                // The window may pass the cache's end: written into the cache padded by a window of
                // zeros, the rows past the valid ones left as they were.
                const Dims padded{1, c + rows, h, dh};
                // With a capacity of 512 and a window of 256, a start of 500 covers rows 500 to
                // 755 of the 768 padded ones. The final slice cuts back to 512, so only rows 500
                // to 511 remain.
                const std::string zeros = p.op(
                    "zeros", split, "fill",
                    {{"shape",
                      arg(p.ints({1, static_cast<double>(rows), static_cast<double>(h), static_cast<double>(dh)}))},
                     {"value", literalArg(scalarLiteral("fp16", 0.0))}});
                const std::string wide = p.concat({held, zeros}, 1, padded);
                // The rows now under the window are read back, so that those past the valid length
                // are written with what they already held.
                const std::string old = dynamicSlice(wide, begin, end, split, "fp16");
                const std::string chosen = p.select(keep, update, old, split, "fp16");
                next = p.slice(sliceUpdate(wide, begin, end, chosen, padded), {0, 0, 0, 0}, {1, c, h, dh});
            }
            writeState(state, next);
            written[kind] = next;
        }
        // The last layer of a prefill stops here: the caches are filled and nothing reads its
        // output. Its query, output and feed-forward weights are therefore first made by
        // "generate".
        if (!full) return x;

        // Attention of the rows over the cache, every key after the row's own position masked.
        const std::string q =
            rotate(p.reshape(linear(n, dims, d, role + ".attention.query"), split), rows, cosines, sines);
        // Swaps rows and heads, [1, n, H, dh] to [1, H, n, dh], so that matmul works on each head
        // separately.
        const auto heads = [&](const std::string& t, int64_t n) { return p.transpose(t, {1, h, n, dh}, {0, 2, 1, 3}); };
        const Dims scoreDims{1, h, rows, c};
        const std::string raw = p.op("scores", scoreDims, "matmul",
                                     {{"transpose_x", boolArgument(false)},
                                      {"transpose_y", boolArgument(true)},
                                      {"x", arg(heads(q, rows))},
                                      {"y", arg(heads(written["k"], c))}});
        // Divides by the square root of the head's dimension, as scaled dot-product attention
        // does: for 64 the factor is 1/8.
        const std::string scaled = p.binary("mul", raw, p.scalar(1.0 / std::sqrt(static_cast<double>(dh))), scoreDims);
        const std::string key = p.counting({1, 1, 1, c});
        const std::string own = p.binary("add", p.counting({1, 1, rows, 1}), at, {1, 1, rows, 1}, "int32");
        // Row 2 of a window that starts at 10 stands at position 12 and sees keys 0 to 12. Every
        // valid row thus sees only earlier rows and valid rows of its own window; stale or padded
        // rows lie after it and are masked.
        const std::string visible = p.binary("less_equal", key, own, {1, 1, rows, c}, "bool");
        const std::string mask = p.select(visible, p.scalar(0.0), p.scalar(kMaskedScore), {1, 1, rows, c}, "fp16");
        const std::string weights =
            p.op("softmax", scoreDims, "softmax",
                 {{"axis", intArgument(-1)}, {"x", arg(p.binary("add", scaled, mask, scoreDims))}});
        const std::string mixed = p.op("mixed", {1, h, rows, dh}, "matmul",
                                       {{"transpose_x", boolArgument(false)},
                                        {"transpose_y", boolArgument(false)},
                                        {"x", arg(weights)},
                                        {"y", arg(heads(written["v"], c))}});
        // Undoes the head split, back to [1, R, D], so that the output projection mixes the heads
        // and the sum with x fits.
        const std::string merged = p.reshape(p.transpose(mixed, split, {0, 2, 1, 3}), dims);
        std::string y = p.binary("add", x, linear(merged, dims, d, role + ".attention.output"), dims);

        // The second half of the block is normalised before its layers as well, and the sum takes
        // y itself, not its normalised form.
        const std::string n2 = layerNorm(y, dims, role + ".norm2");
        const Dims inner{1, rows, g.feedForward};
        const std::string up = p.unary("silu", linear(n2, inner, d, role + ".feed_forward.linear1"), inner);
        return p.binary("add", y, linear(up, dims, g.feedForward, role + ".feed_forward.linear2"), dims);
    }

    // The rows' rotary angles: the tables' rows at … at + R − 1.
    std::pair<std::string, std::string> angles(const std::string& at, int64_t rows) {
        // Asked for once per function, outside the layers, as every layer turns its rows by the
        // same angles.
        const auto [cosines, sines] = ropeTables();
        const std::string where = p.binary("add", p.counting({rows}), at, {rows}, "int32");
        // The axis of length 1 stands where the heads are, so that one set of angles serves them
        // all.
        const Dims gathered{rows, g.headDim() / 2}, shaped{1, rows, 1, g.headDim() / 2};
        return {p.reshape(p.gather(cosines, where, 0, gathered, "fp16"), shaped),
                p.reshape(p.gather(sines, where, 0, gathered, "fp16"), shaped)};
    }
};

// The window has a fixed size and "valid_len" says how much of it counts. Position 100 with 40
// valid rows fills cache rows 100 to 139 and answers 140; a length of 0 leaves the caches'
// contents and the position as they were.
void prefillFunction(StateFunction& s) {
    auto& p = s.p;
    const auto& g = s.g;
    const int64_t rows = g.window, d = g.width;
    s.input("conditioning", {1, rows, d});
    s.input("valid_len", {1});
    s.input("position", {1});
    s.states();
    // Both inputs are clamped before use: the slices, the padding and the rotary tables all rely
    // on a start below the capacity and a length within the window.
    const std::string n = s.index("valid_len", rows);
    const std::string at = s.index("position", g.capacity - 1);
    const std::string keep =
        p.reshape(p.binary("less", p.counting({rows}), n, {rows}, "bool"), {1, rows, 1, 1}, "bool");
    const auto [cosines, sines] = s.angles(at, rows);
    std::string x = p.cast("conditioning", {1, rows, d}, "fp16");
    // The flag is false for the last layer only, whose caches are wanted but not its output.
    for (int64_t l = 0; l < g.layers; ++l) x = s.layer(l, x, rows, at, keep, cosines, sines, l + 1 < g.layers);
    p.cast(p.binary("add", at, n, {1}, "int32"), {1}, "fp32", "new_position");
    s.f.outputs = {"new_position"};
}

// Takes one latent row and the noise for the next one. The transformer output feeds both the logit
// and the flow head, so both describe the same step.
void generateFunction(StateFunction& s) {
    auto& p = s.p;
    const auto& g = s.g;
    const int64_t d = g.width, fw = g.flowWidth, z = g.latent;
    s.input("sequence", {1, 1, z});
    s.input("latent_init", {1, z});
    s.input("position", {1});
    s.states();
    const std::string at = s.index("position", g.capacity - 1);
    const auto [cosines, sines] = s.angles(at, 1);
    std::string x = s.linear(p.cast("sequence", {1, 1, z}, "fp16"), {1, 1, d}, z, "input_linear");
    // The empty keep selects the single-row write, and the attention runs in every layer because
    // the last output is needed here.
    for (int64_t l = 0; l < g.layers; ++l) x = s.layer(l, x, 1, at, "", cosines, sines, true);
    const std::string out = p.reshape(s.layerNorm(x, {1, 1, d}, "out_norm"), {1, d});
    // The answer is the raw logit, with no sigmoid applied. The figure eosBias is the centre of
    // this bias, where the other linear layers use 0, and so shifts how readily the end is
    // signalled.
    const std::string eos = s.linear(out, {1, 1}, d, "out_eos", g.eosBias);
    p.cast(p.reshape(eos, {1}), {1}, "fp32", "is_eos");

    // The flow head, conditioned on the step's output.
    const std::string noise = p.cast("latent_init", {1, z}, "fp16");
    // Computed once and read by every block, each of which has its own modulation weights.
    const std::string condition = p.unary("silu", s.linear(out, {1, fw}, d, "flow.condition"), {1, fw});
    std::string h = s.linear(noise, {1, fw}, z, "flow.input");
    for (int64_t b = 0; b < g.flowBlocks; ++b) {
        const std::string role = "flow.blocks." + std::to_string(b);
        // One projection yields three parts side by side: with a flow width of 32, columns 0 to 31
        // are the shift, 32 to 63 the scale and 64 to 95 the gate.
        const std::string modulation = s.linear(condition, {1, 3 * fw}, fw, role + ".modulation");
        const std::string shift = p.slice(modulation, {0, 0}, {1, fw});
        const std::string scale = p.slice(modulation, {0, fw}, {1, 2 * fw});
        const std::string gate = p.slice(modulation, {0, 2 * fw}, {1, 3 * fw});
        const std::string normed = s.layerNorm(h, {1, fw}, role + ".norm");
        // The 1 added to the scale makes a scale and shift of 0 leave the normalised rows
        // unchanged.
        const std::string lifted = p.binary(
            "add", p.binary("mul", normed, p.binary("add", scale, p.scalar(1.0), {1, fw}), {1, fw}), shift, {1, fw});
        const std::string inner = p.unary("silu", s.linear(lifted, {1, fw}, fw, role + ".linear1"), {1, fw});
        // The gate weighs only what the block adds, so a gate of 0 passes h through. With no
        // blocks at all, h goes straight to the output layers.
        h = p.binary("add", h, p.binary("mul", gate, s.linear(inner, {1, fw}, fw, role + ".linear2"), {1, fw}),
                     {1, fw});
    }
    const std::string velocity = s.linear(s.layerNorm(h, {1, fw}, "flow.out_norm"), {1, z}, fw, "flow.output");
    // A single step of length 1 from the noise along the predicted velocity; the head is evaluated
    // once per call.
    p.cast(p.binary("add", noise, velocity, {1, z}), {1, z}, "fp32", "latent_final");
    s.f.outputs = {"latent_final", "is_eos"};
}

// The order of the tests matters: heads is known to be at least 1 before the remainder is taken.
// The head's dimension must be even for the rotary halves, the voice must fit the cache, and the
// negated comparison also turns away a period that is NaN.
void requireConsistent(const PocketStateProgramFigures& g) {
    if (g.layers < 1 || g.width < 1 || g.heads < 1 || g.width % g.heads != 0 || g.headDim() % 2 != 0 ||
        g.capacity < 1 || g.window < 1 || g.latent < 1 || g.feedForward < 1 || g.flowWidth < 1 || g.flowBlocks < 0 ||
        g.voiceRows < 0 || g.voiceRows > g.capacity || !(g.ropePeriod > 1) || g.blockSize < 1)
        throw std::invalid_argument("inconsistent Pocket state program figures");
}

ProgramBundle build(const PocketStateProgramFigures& g, bool countOnly) {
    requireConsistent(g);
    ProgramBundle bundle;
    std::mt19937 random(g.seed);
    SharedWeights weights(random, g, countOnly);
    // Both functions draw from one generator, so their order, and the order of weights within
    // them, decides the values a seed gives. Building "generate" first would change the weight
    // file.
    StateFunction prefill(bundle.writer, "prefill", g, weights, random, countOnly);
    prefillFunction(prefill);
    StateFunction generate(bundle.writer, "generate", g, weights, random, countOnly);
    generateFunction(generate);
    bundle.writer.defaultFunctionName = "prefill";
    // Taken after both functions, since "generate" adds weights that "prefill" never asks for.
    bundle.weights = weights.takeRecords();
    bundle.parameters = weights.parameters();
    return bundle;
}

// Records the epsilon and the masked score beside the figures, because they are fixed in the code
// and could not be derived from the rest.
nlohmann::json figuresManifest(const PocketStateProgramFigures& g) {
    return {{"layers", g.layers},
            {"width", g.width},
            {"heads", g.heads},
            {"head_dim", g.headDim()},
            {"capacity", g.capacity},
            {"window", g.window},
            {"latent", g.latent},
            {"feed_forward", g.feedForward},
            {"flow_width", g.flowWidth},
            {"flow_blocks", g.flowBlocks},
            {"rope_period", g.ropePeriod},
            {"eos_bias", g.eosBias},
            {"precision", g.precision == ProgramWeightPrecision::int8 ? "int8" : "fp16"},
            {"block_size", g.blockSize},
            {"layer_norm_epsilon", kLayerNormEpsilon},
            {"masked_score", kMaskedScore},
            {"voice_rows", g.voiceRows},
            {"seed", g.seed}};
}

}  // namespace
}  // namespace pocket_state_writer

// The smaller size shrinks only the feed-forward, the flow head and the voice. Layers, width,
// heads, capacity and window keep their defaults, so inputs and caches have the same shapes in
// both sizes.
PocketStateProgramFigures pocketStateProgramFigures(PocketStateProgramSize size) {
    PocketStateProgramFigures g;
    if (size == PocketStateProgramSize::full) return g;
    g.feedForward = 64;
    g.flowWidth = 32;
    g.flowBlocks = 2;
    g.voiceRows = 12;
    return g;
}

void writePocketStatePack(const std::filesystem::path& languageRoot, const PocketStateProgramFigures& figures,
                          const PocketStateProgramOptions& options) {
    namespace w = pocket_state_writer;
    {
        // Built, written and let go before the rest: the weights are held once.
        const ProgramBundle bundle = w::build(figures, false);
        bundle.writer.write(languageRoot / "pocket_state.mlmodelc", MilSpelling::v1_3);
        // Written inside this block because it describes the bundle, which is released at its end.
        if (options.manifest) {
            const nlohmann::json manifest = {{"figures", w::figuresManifest(figures)},
                                             {"state", weightsManifest(bundle, "pocket_state.mlmodelc")}};
            writeWholeFile(*options.manifest, manifest.dump(1));
        }
    }
    KitOptions kit;
    kit.layers = static_cast<int>(figures.layers);
    writeKitProgram(languageRoot / "mimi_decoder.mlmodelc", KitModel::mimiDecoder, kit);
    ConstantsOptions constants;
    constants.tableRows = w::kTextTableRows;
    // The voices of writeConstants have a fixed six layers of four positions, so none are asked
    // for; the one written below follows the figures instead.
    constants.voices = {};
    writeConstants(languageRoot, constants);
    std::vector<int64_t> layers;
    for (int64_t l = 0; l < figures.layers; ++l) layers.push_back(l);
    // The length and the offset are the same number, which marks every row of the voice as filled.
    writeBytes(languageRoot / "constants_bin" / "alba.safetensors",
               safetensorsFile(voiceEntries(layers, figures.voiceRows, figures.voiceRows)));
}

// Goes through the same checks and statements as the real build, so the count follows any change
// to the network, and inconsistent figures throw here too.
int64_t pocketStateParameterCount(const PocketStateProgramFigures& figures) {
    return pocket_state_writer::build(figures, true).parameters;
}

}  // namespace programkit::pocket
