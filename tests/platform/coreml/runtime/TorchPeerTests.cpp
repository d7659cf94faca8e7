// Three whole programs written as a converter writes them (a conformer block, an LSTM prediction
// network step, a transformer decoder step with fp16 key and value caches in states), in an fp32 and
// an fp16 variant, against what PyTorch computed from the same weights in double precision. The
// weights and inputs are not stored: both sides draw them from one small generator; the fixtures
// (tests/platform/coreml/fixtures, made by make_torch_fixtures.py) hold only the expected outputs.
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLState.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tools/harness/AllocationCounter.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#ifndef VOCALITH_TORCH_FIXTURES
#error "VOCALITH_TORCH_FIXTURES names the folder of the committed PyTorch fixtures"
#endif

namespace coreml::testing {
namespace {

using PeerDims = std::vector<int64_t>;

// The generator of make_torch_fixtures.py: a 32-bit xorshift (13, 17, 5) from the program's seed; a
// value takes k = next() >> 22 and is offset + scale·(k − 512)/512 (exact in fp16 for a power-of-two
// scale); a token is next() % vocabulary.
class PeerGenerator {
public:
    // The seed must not be zero. Each step only xors the state with shifted copies of itself, so a
    // zero state would return zero forever; the three seeds used by the tests below are nonzero.
    explicit PeerGenerator(uint32_t seed) : state_(seed) {}

    // Each call advances the one state, so a value depends on how many draws came before it.
    // Adding, dropping or swapping a draw changes each later weight and input, and the committed
    // outputs then no longer belong to them.
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    // The top ten bits give k from 0 to 1023, so a value lies in [offset − scale, offset + scale):
    // the upper end is never reached. With offset 1 and scale 0.25, k = 0 gives 0.75, k = 512
    // gives 1 and k = 1023 gives about 1.2495.
    std::vector<double> values(size_t count, double offset, double scale) {
        std::vector<double> v(count);
        for (double& x : v) x = offset + scale * (static_cast<double>(next() >> 22) - 512) / 512;
        return v;
    }

    // Token ids are kept as doubles because the array helpers take doubles; the tests turn them
    // into int32 when they build the input. The vocabulary must not be zero, and must not exceed
    // the rows of the embedding the ids index (32 in both tables below).
    std::vector<double> tokens(size_t count, uint32_t vocabulary) {
        std::vector<double> v(count);
        for (double& x : v) x = static_cast<double>(next() % vocabulary);
        return v;
    }

private:
    uint32_t state_;
};

// An empty shape counts as one element, which is what a scalar needs, and a zero dimension gives
// zero. Dimensions must not be negative, since the cast to size_t would turn them into huge
// counts.
size_t peerCount(const PeerDims& dims) {
    size_t n = 1;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

struct PeerTensor {
    PeerDims dims;
    std::vector<double> values;
};

// One row of a weight table: how many values to draw, and the centre and half-width of their
// range. Each row uses up the product of its dims in generator draws.
struct PeerDraw {
    std::string name;
    PeerDims dims;
    double offset;
    double scale;
};

// The tensors of `table`, drawn in its order (the order of the script's table).
std::map<std::string, PeerTensor> peerDraw(PeerGenerator& generator, const std::vector<PeerDraw>& table) {
    std::map<std::string, PeerTensor> drawn;
    // The map sorts by name, so the draw order lives only in the vector. Iterating the map to draw
    // would hand the numbers to different tensors. A name listed twice would still use up its
    // draws, and the later tensor would replace the earlier one.
    for (const auto& d : table) drawn[d.name] = {d.dims, generator.values(peerCount(d.dims), d.offset, d.scale)};
    return drawn;
}

// The expected arrays of one program, read from the committed index and its float32 little-endian file.
std::map<std::string, PeerTensor> peerFixture(const std::string& program) {
    const std::filesystem::path folder = VOCALITH_TORCH_FIXTURES;
    // A file that does not open records a failure and yields an empty string. For the index,
    // parsing that empty text then throws, which ends the test too.
    const auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in) << path;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto index = nlohmann::json::parse(slurp(folder / "torch_fixtures.json"));
    const auto& entry = index.at("programs").at(program);
    const std::string bytes = slurp(folder / entry.at("file").get<std::string>());
    // This check is not fatal, because the fatal assertions of the test library can't be used in a
    // function that returns a value. The bounds check on each array below is what keeps a short
    // file from being read past its end.
    EXPECT_EQ(bytes.size(), entry.at("bytes").get<size_t>());
    std::map<std::string, PeerTensor> arrays;
    for (const auto& a : entry.at("arrays")) {
        PeerTensor t{a.at("shape").get<PeerDims>(), {}};
        const size_t offset = a.at("offset").get<size_t>(), count = peerCount(t.dims);
        // The offset is tested first so that the subtraction can't wrap, and the count is compared
        // in floats so that no multiplication can overflow. In a file of 1000 bytes, an array at
        // offset 900 may hold at most 100 / 4 = 25 values. An array that is skipped here stays out
        // of the map, so the caller's at() throws for it.
        if (offset > bytes.size() || count > (bytes.size() - offset) / 4) {
            ADD_FAILURE() << program << ": the array " << a.at("name") << " leaves its file";
            continue;
        }
        // Each float is put together from its bytes, lowest first, so the result does not depend
        // on the host's byte order or on the alignment of the offset. The bytes 00 00 80 3f become
        // 0x3f800000, which is 1.0.
        for (size_t i = 0; i < count; ++i) {
            uint32_t bits = 0;
            for (size_t b = 0; b < 4; ++b)
                bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 4 * i + b])) << (8 * b);
            t.values.push_back(std::bit_cast<float>(bits));
        }
        arrays[a.at("name").get<std::string>()] = std::move(t);
    }
    return arrays;
}

// |got − want| ≤ absolute + relative·|want| everywhere; reports the worst element.
void peerExpectClose(const std::string& what, const std::vector<double>& got, const PeerTensor& want, double absolute,
                     double relative) {
    // The lengths must agree before the loop indexes both. A mismatch returns from this function
    // only, so the calling test goes on with its next comparison.
    ASSERT_EQ(got.size(), want.values.size()) << what;
    size_t worst = 0;
    // Starting at minus infinity makes the first element the worst so far, whatever its excess.
    // Two empty arrays leave it there and pass, and the failure message, which indexes the arrays,
    // is then not evaluated.
    double worstExcess = -INFINITY;
    for (size_t i = 0; i < got.size(); ++i) {
        // The excess is the error left after the allowance, so zero or less passes. For a wanted
        // value of 2 in the fp16 variant the allowance is 0.001 + 0.01 · 2 = 0.021, and an error
        // of 0.03 gives an excess of 0.009.
        const double excess = std::fabs(got[i] - want.values[i]) - (absolute + relative * std::fabs(want.values[i]));
        // The comparison is negated so that a NaN enters the branch, as any ordered comparison
        // with NaN is false. It is stored as infinity, so no later finite element can displace it
        // and the check at the end fails. Two equal infinities also give NaN by subtraction and
        // therefore fail.
        if (!(excess <= worstExcess)) {
            worst = i;
            worstExcess = std::isnan(excess) ? INFINITY : excess;
        }
    }
    EXPECT_LE(worstExcess, 0.0) << what << ": element " << worst << " is " << got[worst] << ", PyTorch "
                                << want.values[worst];
}

// A variant of the programs: the element type they compute in, and the tolerances of their results.
struct PeerVariant {
    // The name goes straight into the program's tensor types and literals, and also into the
    // bundle's folder name, so the variants do not write over each other.
    std::string dtype;
    double absolute;
    double relative;
};

// Tolerances. fp32: 1e-4 absolute against PyTorch's double results (fp32 sums of at most 256 terms of
// values below 8). The caches are fp16 in both variants, rounded from fp32 here and from double in
// PyTorch; a value that lands between the two roundings differs by an fp16 step, which these fixtures
// have only for one small value (2^-17).
// fp16: 1e-3 absolute plus 1e-2 relative: outputs, the chained h and c and the caches are stored rounded to
// fp16 (half a step is 2^-11 relative, a step of the results near 4 is 2e-3); the weights and inputs are
// exact in fp16.
const PeerVariant kPeerVariants[] = {{"fp32", 1e-4, 0}, {"fp16", 1e-3, 1e-2}};
// The largest relative distance between neighbouring normal fp16 values, 2^-10, as the format
// stores ten fraction bits. The decoder test uses it as the least relative tolerance for the
// caches, which are fp16 even where the variant's own relative tolerance is 0.
constexpr double kPeerFp16Step = 1.0 / 1024;

// Writes a function's statements: weights as constants of the variant's type, ops with their types.
class PeerProgram {
public:
    // The function and the weights are held by reference, so both must outlive this object. The
    // set of declared names and the counter belong to the object: use one writer per function, or
    // constants would be declared twice and generated names would repeat.
    PeerProgram(MilFunction& function, std::string dtype, const std::map<std::string, PeerTensor>& weights)
        : f_(function), dtype_(std::move(dtype)), weights_(weights) {}

    const std::string& dtype() const { return dtype_; }

    // The weight of this name as a constant (declared on first use), `values` replacing the drawn ones.
    std::string weight(const std::string& name, const std::vector<double>* values = nullptr) {
        // The insert reports whether the name is new, so a weight used twice is written once. For
        // the same reason `values` counts only on the first call for a name, and it must hold as
        // many values as the tensor's dims ask for. The last argument of the literal is true above
        // 64 values: a bias of 256 gets it, a norm's vector of 64 does not.
        if (declared_.insert(name).second) {
            const PeerTensor& t = weights_.at(name);
            f_.statements.push_back(constantStatement(
                name, tensorLiteral(dtype_, t.dims, values ? *values : t.values, t.values.size() > 64)));
        }
        return name;
    }
    // The name is used as given and is not checked for repeats, so callers either take one from
    // fresh() or, like the decoder's axis0, declare it once per function.
    std::string declare(const std::string& name, const std::string& dtype, PeerDims dims, std::vector<double> values) {
        f_.statements.push_back(constantStatement(name, tensorLiteral(dtype, std::move(dims), std::move(values))));
        return name;
    }
    // A list constant of rank one. Each call writes a new constant even for equal contents, so a
    // list used several times is worth keeping in a variable, as the conformer does with its
    // strides.
    std::string ints(std::vector<double> values) {
        const auto n = static_cast<int64_t>(values.size());
        return declare(fresh("ints"), "int32", {n}, std::move(values));
    }
    std::string text(const std::string& value) {
        const std::string name = fresh("text");
        f_.statements.push_back(constantStatement(name, textLiteral(value)));
        return name;
    }

    // Returns the name of the new result, which is how calls are chained. Arguments are evaluated
    // before this body runs, so the weights, constants and nested ops they create are appended
    // first and each operand is defined above its use. `dims` is the result shape the caller
    // declares; nothing here derives or checks it. An empty `dtype` means the variant's type, so
    // integer, bool and cache results must name theirs.
    std::string op(const std::string& prefix, PeerDims dims, const std::string& op,
                   std::vector<std::pair<std::string, MilArgument>> arguments, const std::string& dtype = "") {
        const std::string name = fresh(prefix);
        f_.statements.push_back(
            opStatement(name, tensorType(dtype.empty() ? dtype_ : dtype, std::move(dims)), op, std::move(arguments)));
        return name;
    }
    void statement(MilStatement s) { f_.statements.push_back(std::move(s)); }
    // Rank zero: the empty shape stands for one value, unlike ints(), which gives a list even for
    // a single number.
    std::string scalar(double value) { return declare(fresh("scalar"), dtype_, {}, {value}); }

    // Normalizes over the last axis only, so each token or frame is treated alone. The gain and
    // shift are the weights named prefix_g and prefix_b. The epsilon is written in the variant's
    // type; 1e-5 is below the smallest normal fp16 number, about 6.1e-5, and exists there only as
    // a subnormal.
    std::string layerNorm(const std::string& x, const PeerDims& dims, const std::string& prefix) {
        return op(prefix + "_n", dims, "layer_norm",
                  {{"axes", arg(ints({-1}))},
                   {"beta", arg(weight(prefix + "_b"))},
                   {"epsilon", literalArg(scalarLiteral(dtype_, 1e-5))},
                   {"gamma", arg(weight(prefix + "_g"))},
                   {"x", arg(x)}});
    }
    // `dims` is the shape of the result, not of the input. The weight is stored as [outputs,
    // inputs]: ff1_w1 of [256, 64] takes [1, 24, 64] to [1, 24, 256], and the bias has one value
    // per output.
    std::string linear(const std::string& x, PeerDims dims, const std::string& w, const std::string& b) {
        return op(w + "_y", std::move(dims), "linear",
                  {{"bias", arg(weight(b))}, {"weight", arg(weight(w))}, {"x", arg(x)}});
    }
    std::string add(const std::string& x, const std::string& y, const PeerDims& dims) {
        return op("sum", dims, "add", {{"x", arg(x)}, {"y", arg(y)}});
    }
    // [1, T, 64] → [1, 4, T, 16] and back.
    std::string heads(const std::string& x, int64_t t) {
        // The 64 channels split into 4 runs of 16, and the transpose then brings the head axis
        // ahead of time. Channel 37 of a frame ends up in head 2 at place 5, since 37 = 2 · 16 +
        // 5.
        const std::string split = op("split", {1, t, 4, 16}, "reshape",
                                     {{"shape", arg(ints({1, static_cast<double>(t), 4, 16}))}, {"x", arg(x)}});
        return op("heads", {1, 4, t, 16}, "transpose", {{"perm", arg(ints({0, 2, 1, 3}))}, {"x", arg(split)}});
    }
    std::string merged(const std::string& x, int64_t t) {
        // The transpose must come before the reshape. The permutation 0, 2, 1, 3 undoes itself, so
        // this restores [1, T, 4, 16], where the four runs of one frame are adjacent; reshaping
        // [1, 4, T, 16] directly would mix values of different frames into one row.
        const std::string back =
            op("back", {1, t, 4, 16}, "transpose", {{"perm", arg(ints({0, 2, 1, 3}))}, {"x", arg(x)}});
        return op("merged", {1, t, 64}, "reshape",
                  {{"shape", arg(ints({1, static_cast<double>(t), 64}))}, {"x", arg(back)}});
    }

private:
    // One counter serves all prefixes, so two generated names can't be equal even when the prefix
    // is the same. Names chosen by hand, such as the program's outputs, must keep clear of this
    // pattern.
    std::string fresh(const std::string& prefix) { return prefix + "_" + std::to_string(counter_++); }

    MilFunction& f_;
    std::string dtype_;
    const std::map<std::string, PeerTensor>& weights_;
    std::set<std::string> declared_;
    int counter_ = 0;
};

// Input arrays have to match the parameter type that the variant declares. Anything other than
// fp16 is taken as fp32.
MLMultiArrayDataType peerArrayType(const std::string& dtype) {
    return dtype == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
}

class TorchPeerTest : public CoreMLModelTest {};

// ---- Conformer block ------------------------------------------------------------------------------

const std::vector<PeerDraw>& peerConformerTable() {
    // Built once, on first use. The rows must stay in the script's order, because the position in
    // this list decides which random numbers a weight gets.
    static const std::vector<PeerDraw> table = [] {
        std::vector<PeerDraw> t;
        // Gains lie in [0.75, 1.25) and shifts in [−0.125, 0.125), so no norm can wipe out or flip
        // its input.
        const auto norm = [&t](const std::string& p) {
            t.push_back({p + "_g", {64}, 1, 0.25});
            t.push_back({p + "_b", {64}, 0, 0.125});
        };
        const auto feedForward = [&](const std::string& p) {
            norm(p + "_ln");
            t.push_back({p + "_w1", {256, 64}, 0, 0.25});
            t.push_back({p + "_b1", {256}, 0, 0.125});
            t.push_back({p + "_w2", {64, 256}, 0, 0.125});
            t.push_back({p + "_b2", {64}, 0, 0.125});
        };
        feedForward("ff1");
        norm("att_ln");
        for (const char* n : {"q", "k", "v", "o"}) {
            t.push_back({std::string("w") + n, {64, 64}, 0, 0.25});
            t.push_back({std::string("b") + n, {64}, 0, 0.125});
        }
        norm("conv_ln");
        // pw1_w has 128 outputs because the gate that follows halves them. dw_w holds one kernel
        // of 15 taps for each of the 64 channels. bn_var is centred on 1 with half-width 0.5, so
        // it stays at 0.5 or above and the batch norm's square root is always defined.
        t.insert(t.end(), {{"pw1_w", {128, 64, 1}, 0, 0.25},
                           {"pw1_b", {128}, 0, 0.125},
                           {"dw_w", {64, 1, 15}, 0, 0.5},
                           {"dw_b", {64}, 0, 0.125},
                           {"bn_mean", {64}, 0, 0.5},
                           {"bn_var", {64}, 1, 0.5},
                           {"bn_g", {64}, 1, 0.25},
                           {"bn_b", {64}, 0, 0.125},
                           {"pw2_w", {64, 64, 1}, 0, 0.25},
                           {"pw2_b", {64}, 0, 0.125}});
        feedForward("ff2");
        norm("out_ln");
        return t;
    }();
    return table;
}

// x + ½·FF(x), attention written as matmul and softmax, the convolution module (pointwise conv, GLU as
// split, sigmoid and mul, depthwise conv with pad 7 on each side, batch_norm, silu, pointwise conv),
// x + ½·FF(x), layer_norm.
void writePeerConformer(PeerProgram& p) {
    const PeerDims model{1, 24, 64};
    // The norm sits inside the branch and the sum uses the input from before it, so the residual
    // path carries x unchanged. The width goes 64 → 256 → 64, and the constant 0.5 scales only the
    // branch.
    const auto feedForward = [&](const std::string& x, const std::string& prefix) {
        const std::string n = p.layerNorm(x, model, prefix + "_ln");
        const std::string h = p.op("swish", {1, 24, 256}, "silu",
                                   {{"x", arg(p.linear(n, {1, 24, 256}, prefix + "_w1", prefix + "_b1"))}});
        const std::string o = p.linear(h, model, prefix + "_w2", prefix + "_b2");
        return p.add(x, p.op("half", model, "mul", {{"x", arg(o)}, {"y", arg(p.scalar(0.5))}}), model);
    };
    // The variable holds the name of the latest value, not data. It starts from the function's
    // parameter "x" and each residual sum replaces it.
    std::string x = feedForward("x", "ff1");

    const std::string n = p.layerNorm(x, model, "att_ln");
    // Query, key and value all come from the same normalized input, each through its own
    // projection, as [1, 4, 24, 16].
    const std::string q = p.heads(p.linear(n, model, "wq", "bq"), 24), k = p.heads(p.linear(n, model, "wk", "bk"), 24),
                      v = p.heads(p.linear(n, model, "wv", "bv"), 24);
    // transpose_y swaps the last two axes of the keys, so each head multiplies [24, 16] by [16,
    // 24] and gets one score for each pair of frames.
    const std::string scores = p.op("scores", {1, 4, 24, 24}, "matmul",
                                    {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                     {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                                     {"x", arg(q)},
                                     {"y", arg(k)}});
    // 0.25 is 1/√16, the usual scale of dot-product attention for heads of 16 channels. Written as
    // an op of its own, it has to follow the width of the heads if that changes.
    const std::string scaled = p.op("scaled", {1, 4, 24, 24}, "mul", {{"x", arg(scores)}, {"y", arg(p.scalar(0.25))}});
    // The last axis runs over the keys, so the weights of each query frame sum to 1.
    const std::string weights = p.op("weights", {1, 4, 24, 24}, "softmax",
                                     {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(scaled)}});
    const std::string attended = p.op("attended", {1, 4, 24, 16}, "matmul", {{"x", arg(weights)}, {"y", arg(v)}});
    x = p.add(x, p.linear(p.merged(attended, 24), model, "wo", "bo"), model);

    // The convolutions take channels before time, [1, 64, 24], while the rest of the block keeps
    // frames first. Only the branch is transposed; x keeps its layout for the sum at the end of
    // the module.
    const std::string channels = p.op("channels", {1, 64, 24}, "transpose",
                                      {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(p.layerNorm(x, model, "conv_ln"))}});
    // With "valid" nothing is padded, and a kernel of length 1 still gives 24 frames. The same
    // one-element list serves as both strides and dilations.
    const std::string valid = p.text("valid"), one = p.ints({1});
    const std::string wide = p.op("wide", {1, 128, 24}, "conv",
                                  {{"bias", arg(p.weight("pw1_b"))},
                                   {"dilations", arg(one)},
                                   {"groups", literalArg(scalarLiteral("int32", 1))},
                                   {"pad_type", arg(valid)},
                                   {"strides", arg(one)},
                                   {"weight", arg(p.weight("pw1_w"))},
                                   {"x", arg(channels)}});
    // Written out by hand because op() declares a single result and split has two. The result
    // names are fixed, so this function can be run only once per MIL function.
    MilStatement glu;
    glu.results = {{"glu_a", tensorType(p.dtype(), {1, 64, 24})}, {"glu_gate", tensorType(p.dtype(), {1, 64, 24})}};
    glu.op = "split";
    glu.arguments = {{"axis", literalArg(scalarLiteral("int32", 1))},
                     {"num_splits", literalArg(scalarLiteral("int32", 2))},
                     {"x", arg(wide)}};
    p.statement(glu);
    // The 128 channels are cut into two halves of 64 along axis 1. The first half carries the
    // values and the sigmoid of the second scales them, which is the order PyTorch's GLU uses;
    // swapping the halves would keep every shape and change the results.
    const std::string gated =
        p.op("gated", {1, 64, 24}, "mul",
             {{"x", arg("glu_a")}, {"y", arg(p.op("gate", {1, 64, 24}, "sigmoid", {{"x", arg("glu_gate")}}))}});
    // With 64 groups each channel is filtered by its own kernel. The length is kept, as 24 + 7 + 7
    // − 15 + 1 = 24, and the residual sum depends on that.
    const std::string depthwise = p.op("depthwise", {1, 64, 24}, "conv",
                                       {{"bias", arg(p.weight("dw_b"))},
                                        {"dilations", arg(one)},
                                        {"groups", literalArg(scalarLiteral("int32", 64))},
                                        {"pad", arg(p.ints({7, 7}))},
                                        {"pad_type", arg(p.text("custom"))},
                                        {"strides", arg(one)},
                                        {"weight", arg(p.weight("dw_w"))},
                                        {"x", arg(gated)}});
    // Mean and variance are constants of the program, so this is batch norm as used in inference:
    // it does not compute statistics from the input.
    const std::string normed = p.op("bn", {1, 64, 24}, "batch_norm",
                                    {{"beta", arg(p.weight("bn_b"))},
                                     {"epsilon", literalArg(scalarLiteral(p.dtype(), 1e-5))},
                                     {"gamma", arg(p.weight("bn_g"))},
                                     {"mean", arg(p.weight("bn_mean"))},
                                     {"variance", arg(p.weight("bn_var"))},
                                     {"x", arg(depthwise)}});
    // Strides, dilations and groups are left out here, unlike in the first pointwise convolution,
    // so the op's defaults are exercised as well. The declared shape holds only if each of them
    // defaults to 1.
    const std::string narrow = p.op("narrow", {1, 64, 24}, "conv",
                                    {{"bias", arg(p.weight("pw2_b"))},
                                     {"pad_type", arg(valid)},
                                     {"weight", arg(p.weight("pw2_w"))},
                                     {"x", arg(p.op("act", {1, 64, 24}, "silu", {{"x", arg(normed)}}))}});
    x = p.add(x, p.op("frames", model, "transpose", {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(narrow)}}), model);

    x = feedForward(x, "ff2");
    // Written through statement() to give the result the exact name "y", which the tests list as
    // the function's output; op() would add a number to it.
    p.statement(opStatement("y", tensorType(p.dtype(), model), "layer_norm",
                            {{"axes", arg(p.ints({-1}))},
                             {"beta", arg(p.weight("out_ln_b"))},
                             {"epsilon", literalArg(scalarLiteral(p.dtype(), 1e-5))},
                             {"gamma", arg(p.weight("out_ln_g"))},
                             {"x", arg(x)}}));
}

TEST_F(TorchPeerTest, AConformerBlockMatchesPyTorch) {
    // The seed and the order of draws, weights first and then the input, have to match the script.
    // The other two conformer tests repeat both, so they run on the same block and the same input.
    PeerGenerator generator(0x1234567);
    const auto weights = peerDraw(generator, peerConformerTable());
    // Drawn once in double and converted for each variant. Both variants therefore see equal
    // inputs and are held against the same expected array.
    const auto x = generator.values(24 * 64, 0, 2);
    const auto expected = peerFixture("conformer");
    for (const auto& variant : kPeerVariants) {
        SCOPED_TRACE(variant.dtype);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"x", tensorType(variant.dtype, {1, 24, 64})}};
        PeerProgram program(f, variant.dtype, weights);
        writePeerConformer(program);
        f.outputs = {"y"};
        const auto model =
            MLModel::load(writer.write(root_ / ("Conformer" + variant.dtype + ".mlmodelc"), MilSpelling::v1_3));
        const auto result =
            model->prediction(inputs({{"x", arrayValue(floats({1, 24, 64}, x, peerArrayType(variant.dtype)))}}));
        const auto& y = *result->featureValue("y")->multiArrayValue();
        EXPECT_EQ(y.shape(), (PeerDims{1, 24, 64}));
        peerExpectClose("y", valuesOf(y), expected.at("y"), variant.absolute, variant.relative);
    }
}

// With a backing for its output, every prediction after the first runs along the plan the first
// recorded and gives the first one's bits without touching the heap: no array, no value, no shape,
// no scratch and no entry of the outputs' map, which the caller keeps from run to run. Counted on the
// calling thread, which takes a share of every op's ranges.
TEST_F(TorchPeerTest, AConformerBlockPredictsWithoutAllocating) {
    PeerGenerator generator(0x1234567);
    const auto weights = peerDraw(generator, peerConformerTable());
    const auto x = generator.values(24 * 64, 0, 2);
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp32", {1, 24, 64})}};
    PeerProgram program(f, "fp32", weights);
    writePeerConformer(program);
    f.outputs = {"y"};
    const auto bundle = openBundle(writer.write(root_ / "Conformer.mlmodelc", MilSpelling::v1_3));
    const MLModelDescription description = bundle->describe("main");
    MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const auto executor = bundle->makeExecutor("main", description, configuration);
    const std::string function = "main";
    // The inputs, the backing and the invocation are all built before the first run, so the
    // counted stretch below contains nothing but the call itself.
    const std::map<std::string, MLFeatureValue> given = {{"x", arrayValue(floats({1, 24, 64}, x))}};
    const std::map<std::string, std::shared_ptr<MLMultiArray>> backings = {
        {"y", MLMultiArray::make({1, 24, 64}, MLMultiArrayDataType::float32)}};
    const Invocation invocation{function, description, given, nullptr, &backings, coreml::MLComputeUnits::cpuOnly};
    std::map<std::string, MLFeatureValue> outputs;
    // This run is left out of the count: it records the plan and fills the map of outputs. Its
    // values are copied out at once, because later runs write into the same backing.
    executor->runInto(invocation, outputs);
    const auto first = valuesOf(*backings.at("y"));
    peerExpectClose("y", first, peerFixture("conformer").at("y"), kPeerVariants[0].absolute, kPeerVariants[0].relative);
    for (int run = 0; run < 3; ++run) {
        // All three counters only grow, so the differences belong to this run. They are compared
        // directly after the call, ahead of valuesOf(), which builds a vector and would be
        // counted.
        const uint64_t arrays = MLMultiArray::instancesMade();
        const uint64_t allocations = harness::heapAllocationsOnThisThread();
        const uint64_t bytes = harness::heapBytesOnThisThread();
        executor->runInto(invocation, outputs);
        EXPECT_EQ(harness::heapAllocationsOnThisThread() - allocations, 0u) << "run " << run;
        EXPECT_EQ(harness::heapBytesOnThisThread() - bytes, 0u) << "run " << run;
        EXPECT_EQ(MLMultiArray::instancesMade() - arrays, 0u) << "run " << run;
        ASSERT_EQ(outputs.size(), 1u);
        // This compares pointers: the output has to be the caller's own array and not an equal
        // copy. The next line compares the contents exactly, with no tolerance.
        EXPECT_EQ(outputs.at("y").multiArrayValue(), backings.at("y"));
        EXPECT_EQ(valuesOf(*backings.at("y")), first);
    }
}

// Every compute unit may use the pool, cpuOnly included, and the outputs are the same bits on each (with
// every kernel splitting as finely as it may, so that the small block reaches the pool), and the same as
// with the ranges each op cuts its work into by itself.
TEST_F(TorchPeerTest, AConformerBlockGivesTheSameBitsOnEveryComputeUnit) {
    namespace kernels = coreml::runtime::kernels;
    PeerGenerator generator(0x1234567);
    const auto weights = peerDraw(generator, peerConformerTable());
    const auto x = generator.values(24 * 64, 0, 2);
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp32", {1, 24, 64})}};
    PeerProgram program(f, "fp32", weights);
    writePeerConformer(program);
    f.outputs = {"y"};
    const auto bundle = writer.write(root_ / "ConformerThreads.mlmodelc", MilSpelling::v1_3);
    // One input serves all the models here, so a difference in the output can only come from the
    // way a model runs.
    const auto input = inputs({{"x", arrayValue(floats({1, 24, 64}, x, MLMultiArrayDataType::float32))}});
    const auto load = [&](coreml::MLComputeUnits units) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = units;
        return MLModel::load(bundle, configuration);
    };
    // The outputs are fp32, so going through double and back to float is exact and gives the
    // stored bits. Comparing bits is stricter than comparing numbers: it tells −0 from +0, and two
    // NaNs with the same bits count as equal.
    const auto bitsOf = [&](const MLModel& model) {
        const auto result = model.prediction(input);
        std::vector<uint32_t> bits;
        for (double v : valuesOf(*result->featureValue("y")->multiArrayValue()))
            bits.push_back(std::bit_cast<uint32_t>(static_cast<float>(v)));
        return bits;
    };
    // The reference has to be taken before the object on the next line exists, as that object
    // forces the fine splitting until the end of the test. Moving this line below it would compare
    // split runs with split runs.
    const auto unsplit = bitsOf(*load(coreml::MLComputeUnits::cpuOnly));
    const kernels::ForceKernelSplitting split;
    for (const auto units : {coreml::MLComputeUnits::cpuOnly, coreml::MLComputeUnits::all,
                             coreml::MLComputeUnits::cpuAndGPU, coreml::MLComputeUnits::cpuAndNeuralEngine})
        EXPECT_EQ(bitsOf(*load(units)), unsplit) << static_cast<int>(units);
    // cpuOnly's ranges reach the pool's other threads too. On a busy host the calling thread may take every
    // range for a long while before a worker is scheduled: the attempts are bounded by a generous deadline.
    if (platform::processCpuCount() > 1) {
        // With a single processor this part is skipped, since there the calling thread may well do
        // all the work.
        const auto model = load(coreml::MLComputeUnits::cpuOnly);
        // The counter carries over from the runs above, so only its growth from here on says that
        // another thread took a range.
        const int64_t before = kernels::kernelRangesOffCallingThread();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Stops as soon as one range has run on another thread, or after 30 seconds. Each attempt
        // also checks the bits, including the attempt in which a worker joins. If the time runs
        // out first, the check after the loop fails.
        while (kernels::kernelRangesOffCallingThread() == before && std::chrono::steady_clock::now() < giveUp)
            EXPECT_EQ(bitsOf(*model), unsplit);
        EXPECT_GT(kernels::kernelRangesOffCallingThread(), before);
    }
}

// ---- LSTM prediction network ----------------------------------------------------------------------

std::vector<PeerDraw> peerLstmTable() {
    std::vector<PeerDraw> t = {{"embedding", {32, 64}, 0, 1}};
    // Named and shaped as PyTorch's LSTM parameters. The 256 rows are four gates of 64, stacked in
    // PyTorch's order, with separate biases for the input and the hidden state.
    for (int l = 0; l < 2; ++l) {
        const std::string s = std::to_string(l);
        t.insert(t.end(), {{"weight_ih_l" + s, {256, 64}, 0, 0.25},
                           {"weight_hh_l" + s, {256, 64}, 0, 0.25},
                           {"bias_ih_l" + s, {256}, 0, 0.25},
                           {"bias_hh_l" + s, {256}, 0, 0.25}});
    }
    t.insert(t.end(), {{"head_w", {32, 64}, 0, 0.25}, {"head_b", {32}, 0, 0.125}});
    return t;
}

// PyTorch's gate blocks (input, forget, cell, output) of `rows` rows each, as MIL orders them (input,
// forget, output, cell), a row of `width` values each.
std::vector<double> peerGateOrder(const std::vector<double>& torch, size_t rows, size_t width) {
    std::vector<double> mil;
    // One block holds rows · width values. For a weight of [256, 64] that is 64 · 64 = 4096, so
    // the output gate, third in PyTorch, counting from 0, moves from offset 12288 to 8192 and the
    // cell block moves from 8192 to 12288. The first two blocks stay where they are.
    for (size_t gate : {0, 1, 3, 2})
        mil.insert(mil.end(), torch.begin() + static_cast<ptrdiff_t>(gate * rows * width),
                   torch.begin() + static_cast<ptrdiff_t>((gate + 1) * rows * width));
    return mil;
}

// The converter's weights: gates reordered, the two biases summed.
std::map<std::string, PeerTensor> peerLstmConverted(const std::map<std::string, PeerTensor>& drawn) {
    std::map<std::string, PeerTensor> w = {
        {"embedding", drawn.at("embedding")}, {"head_w", drawn.at("head_w")}, {"head_b", drawn.at("head_b")}};
    for (int l = 0; l < 2; ++l) {
        const std::string s = std::to_string(l);
        w["ih" + s] = {{256, 64}, peerGateOrder(drawn.at("weight_ih_l" + s).values, 64, 64)};
        w["hh" + s] = {{256, 64}, peerGateOrder(drawn.at("weight_hh_l" + s).values, 64, 64)};
        std::vector<double> bias = drawn.at("bias_ih_l" + s).values;
        // PyTorch adds both biases in every gate and the MIL op takes just one. The drawn values
        // are multiples of 2^-11, so a sum is n · 2^-11 with |n| at most 1024, which fp16 still
        // holds exactly. Both biases are in PyTorch's order here; the reordering follows the sum.
        for (size_t i = 0; i < bias.size(); ++i) bias[i] += drawn.at("bias_hh_l" + s).values[i];
        w["bias" + s] = {{256}, peerGateOrder(bias, 64, 1)};
    }
    return w;
}

// token [1] → embedding [1, 1, 64] → two single-step lstm layers, each taking its slice of h_in and
// c_in [2, 1, 64] → linear head; the layers' final h and c stacked into h_out and c_out.
void writePeerPredictionNetwork(PeerProgram& p) {
    const std::string embedded = p.op("embedded", {1, 64}, "gather",
                                      {{"axis", literalArg(scalarLiteral("int32", 0))},
                                       {"indices", arg("token")},
                                       {"x", arg(p.weight("embedding"))}});
    // The lstm op reads [sequence, batch, features], so the new leading axis makes the token a
    // sequence of length 1.
    std::string x = p.op("x", {1, 1, 64}, "expand_dims", {{"axes", arg(p.ints({0}))}, {"x", arg(embedded)}});
    std::vector<std::string> hs, cs;
    for (int l = 0; l < 2; ++l) {
        const std::string s = std::to_string(l);
        // Takes row l of a [2, 1, 64] state. For layer 1 the slice runs from [1, 0, 0] to [2, 1,
        // 64], and the squeeze mask drops the first axis only, leaving the [1, 64] the op expects
        // for one layer.
        const auto layerOf = [&](const std::string& state) {
            return p.op(state + s, {1, 64}, "slice_by_index",
                        {{"begin", arg(p.ints({static_cast<double>(l), 0, 0}))},
                         {"end", arg(p.ints({static_cast<double>(l) + 1, 1, 64}))},
                         {"squeeze_mask", literalArg(tensorLiteral("bool", {3}, {1, 0, 0}))},
                         {"x", arg(state)}});
        };
        // Built by hand for its three results. Filling in the arguments already appends the slices
        // and constants they name, so the statement itself must be appended after that.
        MilStatement lstm;
        lstm.results = {{"out" + s, tensorType(p.dtype(), {1, 1, 64})},
                        {"h" + s, tensorType(p.dtype(), {1, 64})},
                        {"c" + s, tensorType(p.dtype(), {1, 64})}};
        lstm.op = "lstm";
        lstm.arguments = {{"activation", arg(p.text("tanh"))},
                          {"bias", arg(p.weight("bias" + s))},
                          {"cell_activation", arg(p.text("tanh"))},
                          {"direction", arg(p.text("forward"))},
                          {"initial_c", arg(layerOf("c_in"))},
                          {"initial_h", arg(layerOf("h_in"))},
                          {"output_sequence", literalArg(scalarLiteral("bool", 0))},
                          {"recurrent_activation", arg(p.text("sigmoid"))},
                          {"weight_hh", arg(p.weight("hh" + s))},
                          {"weight_ih", arg(p.weight("ih" + s))},
                          {"x", arg(x)}};
        p.statement(lstm);
        // The next layer reads this layer's output. The final h and c are collected in layer
        // order, so row l of the stacked states is the row that layer l slices out at the next
        // step.
        x = "out" + s;
        hs.push_back("h" + s);
        cs.push_back("c" + s);
    }
    p.statement(opStatement("h_out", tensorType(p.dtype(), {2, 1, 64}), "stack",
                            {{"axis", literalArg(scalarLiteral("int32", 0))}, {"values", tupleArg(hs)}}));
    p.statement(opStatement("c_out", tensorType(p.dtype(), {2, 1, 64}), "stack",
                            {{"axis", literalArg(scalarLiteral("int32", 0))}, {"values", tupleArg(cs)}}));
    p.statement(opStatement("logits", tensorType(p.dtype(), {1, 1, 32}), "linear",
                            {{"bias", arg(p.weight("head_b"))}, {"weight", arg(p.weight("head_w"))}, {"x", arg(x)}}));
}

// Three chained steps: each step's h_out and c_out (as the program stored them) feed the next.
TEST_F(TorchPeerTest, AnLstmPredictionNetworkMatchesPyTorchOverThreeSteps) {
    PeerGenerator generator(0x2345678);
    const auto weights = peerLstmConverted(peerDraw(generator, peerLstmTable()));
    // The initial h is drawn before the initial c, and the tokens after both. The two declarators
    // are evaluated from left to right, so swapping them would swap the draws.
    const auto h0 = generator.values(2 * 64, 0, 0.5), c0 = generator.values(2 * 64, 0, 1);
    const auto tokens = generator.tokens(3, 32);
    const auto expected = peerFixture("prediction_network");
    for (const auto& variant : kPeerVariants) {
        SCOPED_TRACE(variant.dtype);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"token", tensorType("int32", {1})},
                        {"h_in", tensorType(variant.dtype, {2, 1, 64})},
                        {"c_in", tensorType(variant.dtype, {2, 1, 64})}};
        PeerProgram program(f, variant.dtype, weights);
        writePeerPredictionNetwork(program);
        f.outputs = {"logits", "h_out", "c_out"};
        const auto model =
            MLModel::load(writer.write(root_ / ("Prediction" + variant.dtype + ".mlmodelc"), MilSpelling::v1_3));
        // The initial states are rebuilt for each variant; otherwise the second variant would
        // start from the last states of the first, which are also in the other type.
        auto h = floats({2, 1, 64}, h0, peerArrayType(variant.dtype)),
             c = floats({2, 1, 64}, c0, peerArrayType(variant.dtype));
        for (size_t step = 0; step < tokens.size(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const auto result = model->prediction(
                inputs({{"token", arrayValue(floats({1}, {tokens[step]}, MLMultiArrayDataType::int32))},
                        {"h_in", arrayValue(h)},
                        {"c_in", arrayValue(c)}}));
            const std::string s = std::to_string(step);
            peerExpectClose("logits", valuesOf(*result->featureValue("logits")->multiArrayValue()),
                            expected.at("logits" + s), variant.absolute, variant.relative);
            // Passing the model's own states on lets rounding errors build up over the steps as
            // they would in use, while the tolerance stays the same for all three. The shared
            // pointers keep the arrays alive after `result` is gone.
            h = result->featureValue("h_out")->multiArrayValue();
            c = result->featureValue("c_out")->multiArrayValue();
            peerExpectClose("h", valuesOf(*h), expected.at("h" + s), variant.absolute, variant.relative);
            peerExpectClose("c", valuesOf(*c), expected.at("c" + s), variant.absolute, variant.relative);
        }
    }
}

// ---- Transformer decoder step ---------------------------------------------------------------------

std::vector<PeerDraw> peerDecoderTable() {
    // The position table has 16 rows, as many as the caches have positions, so one limit covers
    // both: pos + T must not exceed 16. The test reaches 7.
    std::vector<PeerDraw> t = {{"token_embedding", {32, 64}, 0, 1}, {"position_embedding", {16, 64}, 0, 0.5}};
    for (const std::string block : {"self", "cross"}) {
        t.push_back({block + "_ln_g", {64}, 1, 0.25});
        t.push_back({block + "_ln_b", {64}, 0, 0.125});
        for (const char* n : {"q", "k", "v", "o"}) {
            t.push_back({block + "_w" + n, {64, 64}, 0, 0.25});
            t.push_back({block + "_b" + n, {64}, 0, 0.125});
        }
    }
    t.insert(t.end(), {{"ff_ln_g", {64}, 1, 0.25},
                       {"ff_ln_b", {64}, 0, 0.125},
                       {"ff_w1", {256, 64}, 0, 0.25},
                       {"ff_b1", {256}, 0, 0.125},
                       {"ff_w2", {64, 256}, 0, 0.125},
                       {"ff_b2", {64}, 0, 0.125},
                       {"out_ln_g", {64}, 1, 0.25},
                       {"out_ln_b", {64}, 0, 0.125},
                       {"head_w", {32, 64}, 0, 0.25},
                       {"head_b", {32}, 0, 0.125}});
    return t;
}

// A step of T tokens at position `pos`: token and position embeddings; pre-norm self-attention whose
// new keys and values go into the fp16 caches (slice_update at [0, 0, pos, 0], coreml_update_state) and
// which attends over the whole cache with a bool mask keeping the positions up to each token's own;
// cross-attention over the encoder output; a gelu feed-forward; a final norm and the head. The fp32
// variant casts what it caches to fp16 and what it reads back to fp32, as a converter does.
void writePeerDecoderStep(PeerProgram& p, int64_t t) {
    // T is fixed when the program is written, as it is part of the shapes, while the position is
    // an input at run time. That is why prefill and decode are separate functions.
    const PeerDims model{1, t, 64};
    const auto td = static_cast<double>(t);
    std::vector<double> offsets;
    for (int64_t i = 0; i < t; ++i) offsets.push_back(static_cast<double>(i));
    // The one-element input is broadcast over the offsets 0 to T − 1. A prefill of three tokens at
    // 0 gives [0, 1, 2] and a decode step at 3 gives [3].
    const std::string positions =
        p.op("positions", {t}, "add", {{"x", arg("pos")}, {"y", arg(p.ints(offsets))}}, "int32");
    const std::string axis0 = "axis0";
    p.declare(axis0, "int32", {}, {0});
    const std::string tokensEmbedded =
        p.op("tokens_embedded", model, "gather",
             {{"axis", arg(axis0)}, {"indices", arg("tokens")}, {"x", arg(p.weight("token_embedding"))}});
    const std::string positionsEmbedded =
        p.op("positions_embedded", {t, 64}, "gather",
             {{"axis", arg(axis0)}, {"indices", arg(positions)}, {"x", arg(p.weight("position_embedding"))}});
    // The token embeddings are [1, T, 64] and the position embeddings [T, 64]; broadcasting
    // supplies the missing batch axis.
    std::string x = p.add(tokensEmbedded, positionsEmbedded, model);

    // Self-attention over the caches.
    std::string h = p.layerNorm(x, model, "self_ln");
    // The bounds of the cache update depend on the input, so they are computed in the program. At
    // position 3 with one token, begin is [0, 0, 3, 0] and end, begin plus [1, 4, 1, 16], is [1,
    // 4, 4, 16]: all heads and channels of one position.
    const std::string begin = p.op("begin", {4}, "concat",
                                   {{"axis", arg(axis0)},
                                    {"interleave", literalArg(scalarLiteral("bool", 0))},
                                    {"values", tupleArg({p.ints({0, 0}), "pos", p.ints({0})})}},
                                   "int32");
    const std::string end = p.op("end", {4}, "add", {{"x", arg(begin)}, {"y", arg(p.ints({1, 4, td, 16}))}}, "int32");
    // The order is read, update the slice, write back, and the value returned is the one that came
    // from the write. Attention therefore sees this step's own tokens along with the older ones.
    // The lambda reads `h` by reference, so it has to be called before `h` is reassigned for the
    // cross-attention.
    const auto cached = [&](const std::string& n) {
        std::string fresh = p.heads(p.linear(h, model, "self_w" + n, "self_b" + n), t);
        if (p.dtype() != "fp16")
            fresh =
                p.op(n + "_half", {1, 4, t, 16}, "cast", {{"dtype", arg(p.text("fp16"))}, {"x", arg(fresh)}}, "fp16");
        const std::string state = n + "_cache";
        const std::string previous =
            p.op(n + "_previous", {1, 4, 16, 16}, "read_state", {{"input", arg(state)}}, "fp16");
        const std::string updated =
            p.op(n + "_updated", {1, 4, 16, 16}, "slice_update",
                 {{"begin", arg(begin)}, {"end", arg(end)}, {"update", arg(fresh)}, {"x", arg(previous)}}, "fp16");
        std::string all = p.op(n + "_all", {1, 4, 16, 16}, "coreml_update_state",
                               {{"state", arg(state)}, {"value", arg(updated)}}, "fp16");
        // The whole cache is widened, this step's entries included. Even in the fp32 variant
        // attention thus works on keys and values rounded to fp16, while the query keeps full
        // precision.
        if (p.dtype() != "fp16")
            all = p.op(n + "_wide", {1, 4, 16, 16}, "cast", {{"dtype", arg(p.text(p.dtype()))}, {"x", arg(all)}});
        return all;
    };
    const std::string keys = cached("k"), values = cached("v");
    // Reshaped to [T, 1], the positions broadcast against the 16 cache positions to a mask of [T,
    // 16]. For a token at 3, places 0 to 3 are true and 4 to 15 false, which hides both later
    // tokens of the same step and places not yet written.
    const std::string column =
        p.op("column", {t, 1}, "reshape", {{"shape", arg(p.ints({td, 1}))}, {"x", arg(positions)}}, "int32");
    std::vector<double> everyPosition;
    for (int i = 0; i < 16; ++i) everyPosition.push_back(i);
    const std::string mask =
        p.op("mask", {t, 16}, "less_equal", {{"x", arg(p.ints(everyPosition))}, {"y", arg(column)}}, "bool");
    const std::string query = p.heads(p.linear(h, model, "self_wq", "self_bq"), t);
    // No scale is written out here, unlike in the conformer: the op divides by the square root of
    // the head width itself.
    std::string a = p.op("self_attention", {1, 4, t, 16}, "scaled_dot_product_attention",
                         {{"attn_mask", arg(mask)}, {"key", arg(keys)}, {"query", arg(query)}, {"value", arg(values)}});
    x = p.add(x, p.linear(p.merged(a, t), model, "self_wo", "self_bo"), model);

    // Cross-attention over the encoder output.
    h = p.layerNorm(x, model, "cross_ln");
    const PeerDims encoded{1, 10, 64};
    // The encoder's keys and values are projected again in every step and are not cached. Both
    // come from the 10 encoder frames, while the query comes from the T tokens, so the result has
    // the length of the query.
    const auto encoderHeads = [&](const std::string& n) {
        const std::string split = p.op("enc_split", {1, 10, 4, 16}, "reshape",
                                       {{"shape", arg(p.ints({1, 10, 4, 16}))},
                                        {"x", arg(p.linear("encoder", encoded, "cross_w" + n, "cross_b" + n))}});
        return p.op("enc_heads", {1, 4, 10, 16}, "transpose", {{"perm", arg(p.ints({0, 2, 1, 3}))}, {"x", arg(split)}});
    };
    // There is no mask, so each token may attend to all 10 encoder frames.
    a = p.op("cross_attention", {1, 4, t, 16}, "scaled_dot_product_attention",
             {{"key", arg(encoderHeads("k"))},
              {"query", arg(p.heads(p.linear(h, model, "cross_wq", "cross_bq"), t))},
              {"value", arg(encoderHeads("v"))}});
    x = p.add(x, p.linear(p.merged(a, t), model, "cross_wo", "cross_bo"), model);

    // Feed-forward, final norm, head.
    h = p.layerNorm(x, model, "ff_ln");
    // "EXACT" asks for the form of gelu based on the error function and not for one of its
    // approximations, which could differ by more than the fp32 tolerance.
    const std::string g =
        p.op("gelu", {1, t, 256}, "gelu",
             {{"mode", arg(p.text("EXACT"))}, {"x", arg(p.linear(h, {1, t, 256}, "ff_w1", "ff_b1"))}});
    x = p.add(x, p.linear(g, model, "ff_w2", "ff_b2"), model);
    // The head runs on each token of the step, so the prefill returns [1, 3, 32] and a decode step
    // [1, 1, 32].
    p.statement(opStatement("logits", tensorType(p.dtype(), {1, t, 32}), "linear",
                            {{"bias", arg(p.weight("head_b"))},
                             {"weight", arg(p.weight("head_w"))},
                             {"x", arg(p.layerNorm(x, model, "out_ln"))}}));
}

// A prefill of three tokens, then four decode steps, through two functions of one bundle sharing one
// state; every step's logits and the final caches (as the state holds them) against PyTorch's.
TEST_F(TorchPeerTest, ATransformerDecoderMatchesPyTorchThroughPrefillAndDecode) {
    PeerGenerator generator(0x3456789);
    const auto weights = peerDraw(generator, peerDecoderTable());
    const auto encoder = generator.values(10 * 64, 0, 1);
    const std::vector<std::pair<std::string, int64_t>> steps = {
        {"prefill", 3}, {"decode", 1}, {"decode", 1}, {"decode", 1}, {"decode", 1}};
    // Seven tokens, one for each position the steps cover: 3 + 1 + 1 + 1 + 1. The count has to
    // follow the list of steps, as the loop below slices this vector without a check.
    const auto tokens = generator.tokens(7, 32);
    const auto expected = peerFixture("decoder");
    for (const auto& variant : kPeerVariants) {
        SCOPED_TRACE(variant.dtype);
        ProgramBundleWriter writer;
        // The first two steps name the two functions that exist; the later steps repeat "decode".
        // Each function gets its own writer object, so it declares all the weights it uses itself.
        for (const auto& [name, t] : {steps[0], steps[1]}) {
            auto& f = writer.function(name, "ios18");
            f.parameters = {{"tokens", tensorType("int32", {1, t})},
                            {"pos", tensorType("int32", {1})},
                            {"encoder", tensorType(variant.dtype, {1, 10, 64})},
                            {"k_cache", MilType{"fp16", {1, 4, 16, 16}, true}},
                            {"v_cache", MilType{"fp16", {1, 4, 16, 16}, true}}};
            PeerProgram program(f, variant.dtype, weights);
            writePeerDecoderStep(program, t);
            f.outputs = {"logits"};
        }
        const auto path = writer.write(root_ / ("Decoder" + variant.dtype + ".mlmodelc"), MilSpelling::v1_3);
        std::map<std::string, std::shared_ptr<MLModel>> functions;
        for (const char* name : {"prefill", "decode"}) {
            MLModelConfiguration configuration;
            configuration.functionName = name;
            functions[name] = MLModel::load(path, configuration);
        }
        // A new state for each variant, so that the caches of the first do not reach the second.
        // It is made by the prefill model and also passed to the decode model, which works because
        // both declare the same two caches.
        const auto state = functions.at("prefill")->makeState();
        const auto encoderArray = floats({1, 10, 64}, encoder, peerArrayType(variant.dtype));
        size_t position = 0;
        for (size_t step = 0; step < steps.size(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const auto t = steps[step].second;
            // Step 0 takes tokens 0 to 2, step 1 takes token 3, and step 4 takes token 6.
            const std::vector<double> ids(tokens.begin() + static_cast<ptrdiff_t>(position),
                                          tokens.begin() + static_cast<ptrdiff_t>(position) + t);
            const auto result =
                functions.at(steps[step].first)
                    ->prediction(inputs({{"tokens", arrayValue(floats({1, t}, ids, MLMultiArrayDataType::int32))},
                                         {"pos", arrayValue(floats({1}, {static_cast<double>(position)},
                                                                   MLMultiArrayDataType::int32))},
                                         {"encoder", arrayValue(encoderArray)}}),
                                 *state);
            peerExpectClose("logits", valuesOf(*result->featureValue("logits")->multiArrayValue()),
                            expected.at("logits" + std::to_string(step)), variant.absolute, variant.relative);
            // Advanced only after the prediction, as `position` is both the start of the token
            // slice and the `pos` input that says where the caches are written.
            position += static_cast<size_t>(t);
        }
        for (const char* cache : {"k_cache", "v_cache"})
            state->withMultiArray(cache, [&](MLMultiArray& held) {
                // All 16 positions are compared, though the steps write only the first 7, so a
                // write in the wrong place shows up as well. The relative tolerance comes out as
                // 2^-10 for the fp32 variant and stays 1e-2 for fp16.
                peerExpectClose(cache, valuesOf(held), expected.at(cache), variant.absolute,
                                std::max(variant.relative, kPeerFp16Step));
            });
    }
}

}  // namespace
}  // namespace coreml::testing
