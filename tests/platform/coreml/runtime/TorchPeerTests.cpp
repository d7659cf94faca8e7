// Three whole programs written as a converter writes them (a conformer block, an LSTM prediction
// network step, a transformer decoder step with fp16 key and value caches in states), in an fp32 and
// an fp16 variant, against what PyTorch computed from the same weights in double precision. The
// weights and inputs are not stored: both sides draw them from one small generator; the fixtures
// (tests/platform/coreml/fixtures, made by make_torch_fixtures.py) hold only the expected outputs.
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLState.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/ProgramBundleWriter.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#ifndef VOCALITH_TORCH_FIXTURES
#error "VOCALITH_TORCH_FIXTURES names the folder of the committed PyTorch fixtures"
#endif

namespace coreml::testing {
namespace {

using testsupport::arg;
using testsupport::constantStatement;
using testsupport::literalArg;
using testsupport::MilArgument;
using testsupport::MilFunction;
using testsupport::MilSpelling;
using testsupport::MilStatement;
using testsupport::MilType;
using testsupport::opStatement;
using testsupport::ProgramBundleWriter;
using testsupport::scalarLiteral;
using testsupport::tensorLiteral;
using testsupport::tensorType;
using testsupport::textLiteral;
using testsupport::tupleArg;
using PeerDims = std::vector<int64_t>;

// The generator of make_torch_fixtures.py: a 32-bit xorshift (13, 17, 5) from the program's seed; a
// value takes k = next() >> 22 and is offset + scale·(k − 512)/512 (exact in fp16 for a power-of-two
// scale); a token is next() % vocabulary.
class PeerGenerator {
public:
    explicit PeerGenerator(uint32_t seed) : state_(seed) {}

    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    std::vector<double> values(size_t count, double offset, double scale) {
        std::vector<double> v(count);
        for (double& x : v) x = offset + scale * (static_cast<double>(next() >> 22) - 512) / 512;
        return v;
    }

    std::vector<double> tokens(size_t count, uint32_t vocabulary) {
        std::vector<double> v(count);
        for (double& x : v) x = static_cast<double>(next() % vocabulary);
        return v;
    }

private:
    uint32_t state_;
};

size_t peerCount(const PeerDims& dims) {
    size_t n = 1;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

struct PeerTensor {
    PeerDims dims;
    std::vector<double> values;
};

struct PeerDraw {
    std::string name;
    PeerDims dims;
    double offset;
    double scale;
};

// The tensors of `table`, drawn in its order (the order of the script's table).
std::map<std::string, PeerTensor> peerDraw(PeerGenerator& generator, const std::vector<PeerDraw>& table) {
    std::map<std::string, PeerTensor> drawn;
    for (const auto& d : table) drawn[d.name] = {d.dims, generator.values(peerCount(d.dims), d.offset, d.scale)};
    return drawn;
}

// The expected arrays of one program, read from the committed index and its float32 little-endian file.
std::map<std::string, PeerTensor> peerFixture(const std::string& program) {
    const std::filesystem::path folder = VOCALITH_TORCH_FIXTURES;
    const auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in) << path;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto index = nlohmann::json::parse(slurp(folder / "torch_fixtures.json"));
    const auto& entry = index.at("programs").at(program);
    const std::string bytes = slurp(folder / entry.at("file").get<std::string>());
    EXPECT_EQ(bytes.size(), entry.at("bytes").get<size_t>());
    std::map<std::string, PeerTensor> arrays;
    for (const auto& a : entry.at("arrays")) {
        PeerTensor t{a.at("shape").get<PeerDims>(), {}};
        const size_t offset = a.at("offset").get<size_t>(), count = peerCount(t.dims);
        if (offset > bytes.size() || count > (bytes.size() - offset) / 4) {
            ADD_FAILURE() << program << ": the array " << a.at("name") << " leaves its file";
            continue;
        }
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
    ASSERT_EQ(got.size(), want.values.size()) << what;
    size_t worst = 0;
    double worstExcess = -INFINITY;
    for (size_t i = 0; i < got.size(); ++i) {
        const double excess = std::fabs(got[i] - want.values[i]) - (absolute + relative * std::fabs(want.values[i]));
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

// Writes a function's statements: weights as constants of the variant's type, ops with their types.
class PeerProgram {
public:
    PeerProgram(MilFunction& function, std::string dtype, const std::map<std::string, PeerTensor>& weights)
        : f_(function), dtype_(std::move(dtype)), weights_(weights) {}

    const std::string& dtype() const { return dtype_; }

    // The weight of this name as a constant (declared on first use), `values` replacing the drawn ones.
    std::string weight(const std::string& name, const std::vector<double>* values = nullptr) {
        if (declared_.insert(name).second) {
            const PeerTensor& t = weights_.at(name);
            f_.statements.push_back(constantStatement(
                name, tensorLiteral(dtype_, t.dims, values ? *values : t.values, t.values.size() > 64)));
        }
        return name;
    }
    std::string declare(const std::string& name, const std::string& dtype, PeerDims dims, std::vector<double> values) {
        f_.statements.push_back(constantStatement(name, tensorLiteral(dtype, std::move(dims), std::move(values))));
        return name;
    }
    std::string ints(std::vector<double> values) {
        const auto n = static_cast<int64_t>(values.size());
        return declare(fresh("ints"), "int32", {n}, std::move(values));
    }
    std::string text(const std::string& value) {
        const std::string name = fresh("text");
        f_.statements.push_back(constantStatement(name, textLiteral(value)));
        return name;
    }

    std::string op(const std::string& prefix, PeerDims dims, const std::string& op,
                   std::vector<std::pair<std::string, MilArgument>> arguments, const std::string& dtype = "") {
        const std::string name = fresh(prefix);
        f_.statements.push_back(
            opStatement(name, tensorType(dtype.empty() ? dtype_ : dtype, std::move(dims)), op, std::move(arguments)));
        return name;
    }
    void statement(MilStatement s) { f_.statements.push_back(std::move(s)); }
    std::string scalar(double value) { return declare(fresh("scalar"), dtype_, {}, {value}); }

    std::string layerNorm(const std::string& x, const PeerDims& dims, const std::string& prefix) {
        return op(prefix + "_n", dims, "layer_norm",
                  {{"axes", arg(ints({-1}))},
                   {"beta", arg(weight(prefix + "_b"))},
                   {"epsilon", literalArg(scalarLiteral(dtype_, 1e-5))},
                   {"gamma", arg(weight(prefix + "_g"))},
                   {"x", arg(x)}});
    }
    std::string linear(const std::string& x, PeerDims dims, const std::string& w, const std::string& b) {
        return op(w + "_y", std::move(dims), "linear",
                  {{"bias", arg(weight(b))}, {"weight", arg(weight(w))}, {"x", arg(x)}});
    }
    std::string add(const std::string& x, const std::string& y, const PeerDims& dims) {
        return op("sum", dims, "add", {{"x", arg(x)}, {"y", arg(y)}});
    }
    // [1, T, 64] → [1, 4, T, 16] and back.
    std::string heads(const std::string& x, int64_t t) {
        const std::string split = op("split", {1, t, 4, 16}, "reshape",
                                     {{"shape", arg(ints({1, static_cast<double>(t), 4, 16}))}, {"x", arg(x)}});
        return op("heads", {1, 4, t, 16}, "transpose", {{"perm", arg(ints({0, 2, 1, 3}))}, {"x", arg(split)}});
    }
    std::string merged(const std::string& x, int64_t t) {
        const std::string back =
            op("back", {1, t, 4, 16}, "transpose", {{"perm", arg(ints({0, 2, 1, 3}))}, {"x", arg(x)}});
        return op("merged", {1, t, 64}, "reshape",
                  {{"shape", arg(ints({1, static_cast<double>(t), 64}))}, {"x", arg(back)}});
    }

private:
    std::string fresh(const std::string& prefix) { return prefix + "_" + std::to_string(counter_++); }

    MilFunction& f_;
    std::string dtype_;
    const std::map<std::string, PeerTensor>& weights_;
    std::set<std::string> declared_;
    int counter_ = 0;
};

MLMultiArrayDataType peerArrayType(const std::string& dtype) {
    return dtype == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
}

class TorchPeerTest : public CoreMLModelTest {};

// ---- Conformer block ------------------------------------------------------------------------------

const std::vector<PeerDraw>& conformerTable() {
    static const std::vector<PeerDraw> table = [] {
        std::vector<PeerDraw> t;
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
void writeConformer(PeerProgram& p) {
    const PeerDims model{1, 24, 64};
    const auto feedForward = [&](const std::string& x, const std::string& prefix) {
        const std::string n = p.layerNorm(x, model, prefix + "_ln");
        const std::string h = p.op("swish", {1, 24, 256}, "silu",
                                   {{"x", arg(p.linear(n, {1, 24, 256}, prefix + "_w1", prefix + "_b1"))}});
        const std::string o = p.linear(h, model, prefix + "_w2", prefix + "_b2");
        return p.add(x, p.op("half", model, "mul", {{"x", arg(o)}, {"y", arg(p.scalar(0.5))}}), model);
    };
    std::string x = feedForward("x", "ff1");

    const std::string n = p.layerNorm(x, model, "att_ln");
    const std::string q = p.heads(p.linear(n, model, "wq", "bq"), 24), k = p.heads(p.linear(n, model, "wk", "bk"), 24),
                      v = p.heads(p.linear(n, model, "wv", "bv"), 24);
    const std::string scores = p.op("scores", {1, 4, 24, 24}, "matmul",
                                    {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                     {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                                     {"x", arg(q)},
                                     {"y", arg(k)}});
    const std::string scaled = p.op("scaled", {1, 4, 24, 24}, "mul", {{"x", arg(scores)}, {"y", arg(p.scalar(0.25))}});
    const std::string weights = p.op("weights", {1, 4, 24, 24}, "softmax",
                                     {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(scaled)}});
    const std::string attended = p.op("attended", {1, 4, 24, 16}, "matmul", {{"x", arg(weights)}, {"y", arg(v)}});
    x = p.add(x, p.linear(p.merged(attended, 24), model, "wo", "bo"), model);

    const std::string channels = p.op("channels", {1, 64, 24}, "transpose",
                                      {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(p.layerNorm(x, model, "conv_ln"))}});
    const std::string valid = p.text("valid"), one = p.ints({1});
    const std::string wide = p.op("wide", {1, 128, 24}, "conv",
                                  {{"bias", arg(p.weight("pw1_b"))},
                                   {"dilations", arg(one)},
                                   {"groups", literalArg(scalarLiteral("int32", 1))},
                                   {"pad_type", arg(valid)},
                                   {"strides", arg(one)},
                                   {"weight", arg(p.weight("pw1_w"))},
                                   {"x", arg(channels)}});
    MilStatement glu;
    glu.results = {{"glu_a", tensorType(p.dtype(), {1, 64, 24})}, {"glu_gate", tensorType(p.dtype(), {1, 64, 24})}};
    glu.op = "split";
    glu.arguments = {{"axis", literalArg(scalarLiteral("int32", 1))},
                     {"num_splits", literalArg(scalarLiteral("int32", 2))},
                     {"x", arg(wide)}};
    p.statement(glu);
    const std::string gated =
        p.op("gated", {1, 64, 24}, "mul",
             {{"x", arg("glu_a")}, {"y", arg(p.op("gate", {1, 64, 24}, "sigmoid", {{"x", arg("glu_gate")}}))}});
    const std::string depthwise = p.op("depthwise", {1, 64, 24}, "conv",
                                       {{"bias", arg(p.weight("dw_b"))},
                                        {"dilations", arg(one)},
                                        {"groups", literalArg(scalarLiteral("int32", 64))},
                                        {"pad", arg(p.ints({7, 7}))},
                                        {"pad_type", arg(p.text("custom"))},
                                        {"strides", arg(one)},
                                        {"weight", arg(p.weight("dw_w"))},
                                        {"x", arg(gated)}});
    const std::string normed = p.op("bn", {1, 64, 24}, "batch_norm",
                                    {{"beta", arg(p.weight("bn_b"))},
                                     {"epsilon", literalArg(scalarLiteral(p.dtype(), 1e-5))},
                                     {"gamma", arg(p.weight("bn_g"))},
                                     {"mean", arg(p.weight("bn_mean"))},
                                     {"variance", arg(p.weight("bn_var"))},
                                     {"x", arg(depthwise)}});
    const std::string narrow = p.op("narrow", {1, 64, 24}, "conv",
                                    {{"bias", arg(p.weight("pw2_b"))},
                                     {"pad_type", arg(valid)},
                                     {"weight", arg(p.weight("pw2_w"))},
                                     {"x", arg(p.op("act", {1, 64, 24}, "silu", {{"x", arg(normed)}}))}});
    x = p.add(x, p.op("frames", model, "transpose", {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(narrow)}}), model);

    x = feedForward(x, "ff2");
    p.statement(opStatement("y", tensorType(p.dtype(), model), "layer_norm",
                            {{"axes", arg(p.ints({-1}))},
                             {"beta", arg(p.weight("out_ln_b"))},
                             {"epsilon", literalArg(scalarLiteral(p.dtype(), 1e-5))},
                             {"gamma", arg(p.weight("out_ln_g"))},
                             {"x", arg(x)}}));
}

TEST_F(TorchPeerTest, AConformerBlockMatchesPyTorch) {
    PeerGenerator generator(0x1234567);
    const auto weights = peerDraw(generator, conformerTable());
    const auto x = generator.values(24 * 64, 0, 2);
    const auto expected = peerFixture("conformer");
    for (const auto& variant : kPeerVariants) {
        SCOPED_TRACE(variant.dtype);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"x", tensorType(variant.dtype, {1, 24, 64})}};
        PeerProgram program(f, variant.dtype, weights);
        writeConformer(program);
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

}  // namespace
}  // namespace coreml::testing
