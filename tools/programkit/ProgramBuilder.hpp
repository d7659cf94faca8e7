#pragma once
// Builds the functions of ML programs for tests statement by statement: fresh names, constants, the
// common ops, and weights from one seeded generator made straight into the bytes a weight file holds
// (fp16, or int8 in blocks with an fp16 scale per block through the blockwise decompression op), so
// that a network of any size is written without ever existing as numbers.
#include "platform/coreml/Half.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace programkit {

// How a builder stores its matrices.
enum class ProgramWeightPrecision { fp16, int8 };

// Where a weight lives: its role in the network ("encoder.layers.3.ff1.linear1.weight") and the
// statement that holds it (a constant, or a blockwise decompression of int8 data and fp16 scales).
struct WeightRecord {
    std::string role;
    std::string statement;
    bool quantised = false;
};

// Two bytes of an fp16 value, least significant first, as a weight file holds them.
inline void appendHalf(std::string& bytes, double value) {
    const uint16_t bits = platform::doubleToHalfBits(value);
    bytes += static_cast<char>(bits & 0xFF);
    bytes += static_cast<char>(bits >> 8);
}

// Literal arguments of the common scalar kinds.
inline MilArgument boolArgument(bool value) { return literalArg(scalarLiteral("bool", value ? 1 : 0)); }
inline MilArgument intArgument(int64_t value) { return literalArg(scalarLiteral("int32", static_cast<double>(value))); }

// The program's spelling of a model description's element type ("float32" → "fp32").
inline std::string programType(const std::string& dataType) {
    if (dataType == "float32") return "fp32";
    if (dataType == "float16") return "fp16";
    throw std::invalid_argument("no program takes or gives " + dataType);
}

// from, from + 1, … (`count` of them).
inline std::vector<double> countingValues(int64_t from, int64_t count) {
    std::vector<double> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(from + static_cast<int64_t>(i));
    return values;
}

// Builds one function's statements under fresh names. Weights come from one seeded generator in
// the order the description asks for them; with `countOnly` they are counted and never made, so
// the full size can be counted without holding it.
class ProgramBuilder {
public:
    using Dims = std::vector<int64_t>;
    using Arguments = std::vector<std::pair<std::string, MilArgument>>;

    ProgramBuilder(MilFunction& f, std::mt19937& random, ProgramWeightPrecision precision, int64_t blockSize,
                   bool countOnly, std::string prefix = "", double layerNormEpsilon = 1e-5)
        : f_(f),
          random_(random),
          precision_(precision),
          blockSize_(blockSize),
          countOnly_(countOnly),
          prefix_(std::move(prefix)),
          layerNormEpsilon_(layerNormEpsilon) {}

    int64_t parameters() const { return parameters_; }
    std::vector<WeightRecord> takeRecords() { return std::move(records_); }

    std::string op(const std::string& stem, Dims dims, const std::string& op, Arguments arguments,
                   const std::string& dtype = "fp16") {
        return named(fresh(stem), std::move(dims), op, std::move(arguments), dtype);
    }
    std::string named(const std::string& name, Dims dims, const std::string& op, Arguments arguments,
                      const std::string& dtype = "fp16") {
        push(opStatement(name, tensorType(dtype, std::move(dims)), op, std::move(arguments)));
        return name;
    }
    void push(MilStatement s) {
        if (!countOnly_) f_.statements.push_back(std::move(s));
    }
    std::string constant(const std::string& stem, MilLiteral literal) {
        const std::string name = fresh(stem);
        push(constantStatement(name, std::move(literal)));
        return name;
    }
    std::string ints(std::vector<double> values) {
        const auto n = static_cast<int64_t>(values.size());
        return constant("ints", tensorLiteral("int32", {n}, std::move(values)));
    }
    std::string text(const std::string& value) { return constant("text", textLiteral(value)); }
    // start, start + step, … over the elements of `dims` in order, as an int32 constant.
    std::string counting(const Dims& dims, double step = 1, double start = 0) {
        int64_t n = 1;
        for (const int64_t d : dims) n *= d;
        std::vector<double> values(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = start + step * static_cast<double>(i);
        return constant("counting", tensorLiteral("int32", dims, std::move(values)));
    }
    // An int32 [1] held to 0 … limit, as a length read from a caller's input must be before it indexes.
    std::string clamped(const std::string& x, int64_t limit) {
        const std::string low = binary("maximum", x, scalar(0, "int32"), {1}, "int32");
        return binary("minimum", low, scalar(static_cast<double>(limit), "int32"), {1}, "int32");
    }
    std::string scalar(double value, const std::string& dtype = "fp16") {
        return constant("scalar", scalarLiteral(dtype, value));
    }

    // A matrix of `dims` whose axis 1 is its input (fan-in: every axis after the first), uniform in
    // ±1/√fan-in; int8 blockwise along axis 1 when the precision asks for it and the axis divides.
    // Made straight into the bytes the weight file holds: the full size never exists as numbers.
    std::string weight(const std::string& stem, const Dims& dims, const std::string& role, bool compressible = true) {
        int64_t count = 1;
        for (int64_t d : dims) count *= d;
        parameters_ += count;
        const std::string name = fresh(stem);
        if (countOnly_) return name;
        const double bound = 1.0 / std::sqrt(static_cast<double>(count / dims.front()));
        if (compressible && precision_ == ProgramWeightPrecision::int8 && dims.size() >= 2 &&
            dims[1] % blockSize_ == 0) {
            Dims blocks = dims;
            blocks[1] = dims[1] / blockSize_;
            for (size_t a = 2; a < blocks.size(); ++a) blocks[a] = 1;
            int64_t scales = 1;
            for (int64_t b : blocks) scales *= b;
            std::uniform_int_distribution<int> level(-127, 127);
            std::uniform_real_distribution<double> spread(0.5, 1.0);
            auto data = std::make_shared<std::string>(static_cast<size_t>(count), '\0');
            for (char& byte : *data) byte = static_cast<char>(static_cast<int8_t>(level(random_)));
            auto scale = std::make_shared<std::string>();
            scale->reserve(static_cast<size_t>(2 * scales));
            for (int64_t i = 0; i < scales; ++i) appendHalf(*scale, bound * spread(random_) / 127.0);
            push(decompressionStatement("ios18", name, tensorType("fp16", dims), "constexpr_blockwise_shift_scale",
                                        {{"data", encodedLiteral("int8", dims, std::move(data))},
                                         {"scale", encodedLiteral("fp16", std::move(blocks), std::move(scale))}}));
            records_.push_back(WeightRecord{role, name, true});
            return name;
        }
        push(constantStatement(name, encodedLiteral("fp16", dims, uniformHalves(count, -bound, bound))));
        records_.push_back(WeightRecord{role, name, false});
        return name;
    }
    // A vector of n values around `centre` (biases at 0, layer-norm gains at 1), the last raised by
    // `lastShift`.
    std::string vector(const std::string& stem, int64_t n, double centre, const std::string& role, double spread = 0.1,
                       double lastShift = 0) {
        parameters_ += n;
        const std::string name = fresh(stem);
        if (countOnly_) return name;
        push(constantStatement(
            name, encodedLiteral("fp16", {n}, uniformHalves(n, centre - spread, centre + spread, lastShift))));
        records_.push_back(WeightRecord{role, name, false});
        return name;
    }
    // A constant of fixed values held in the weight file.
    std::string blob(const std::string& stem, MilLiteral literal, const std::string& role) {
        const std::string name = constant(stem, std::move(literal));
        records_.push_back(WeightRecord{role, name, false});
        return name;
    }

    std::string cast(const std::string& x, Dims dims, const std::string& to, const std::string& name = "") {
        Arguments a = {{"dtype", arg(text(to))}, {"x", arg(x)}};
        return name.empty() ? op("cast", std::move(dims), "cast", std::move(a), to)
                            : named(name, std::move(dims), "cast", std::move(a), to);
    }
    // x·Wᵀ + b; the roles `role`.weight [out, in] and `role`.bias, the bias's last element raised by
    // `lastBiasShift`.
    std::string linear(const std::string& x, Dims dims, int64_t in, const std::string& role, double lastBiasShift = 0) {
        const int64_t out = dims.back();
        const std::string w = weight("w", {out, in}, role + ".weight");
        const std::string b = vector("b", out, 0.0, role + ".bias", 0.1, lastBiasShift);
        return op("linear", std::move(dims), "linear", {{"bias", arg(b)}, {"weight", arg(w)}, {"x", arg(x)}});
    }
    // Over the last axis; the gain is `role`.weight, the shift `role`.bias.
    std::string layerNorm(const std::string& x, const Dims& dims, const std::string& role) {
        const int64_t n = dims.back();
        const std::string gamma = vector("gamma", n, 1.0, role + ".weight");
        const std::string beta = vector("beta", n, 0.0, role + ".bias");
        return op("norm", dims, "layer_norm",
                  {{"axes", arg(ints({-1}))},
                   {"beta", arg(beta)},
                   {"epsilon", literalArg(scalarLiteral("fp16", layerNormEpsilon_))},
                   {"gamma", arg(gamma)},
                   {"x", arg(x)}});
    }
    std::string binary(const std::string& opName, const std::string& x, const std::string& y, Dims dims,
                       const std::string& dtype = "fp16") {
        return op(opName, std::move(dims), opName, {{"x", arg(x)}, {"y", arg(y)}}, dtype);
    }
    std::string unary(const std::string& opName, const std::string& x, Dims dims, const std::string& dtype = "fp16") {
        return op(opName, std::move(dims), opName, {{"x", arg(x)}}, dtype);
    }
    // `a` where `cond` holds, else `b` (broadcast).
    std::string select(const std::string& cond, const std::string& a, const std::string& b, Dims dims,
                       const std::string& dtype) {
        return op("select", std::move(dims), "select", {{"a", arg(a)}, {"b", arg(b)}, {"cond", arg(cond)}}, dtype);
    }
    std::string gather(const std::string& x, const std::string& indices, int64_t axis, Dims dims,
                       const std::string& dtype) {
        return op("gather", std::move(dims), "gather",
                  {{"axis", literalArg(scalarLiteral("int32", static_cast<double>(axis)))},
                   {"indices", arg(indices)},
                   {"x", arg(x)}},
                  dtype);
    }
    // `on` at each index along a new axis `axis` of `size`, 0 elsewhere (and everywhere for an index
    // outside 0 … size − 1).
    std::string oneHot(const std::string& indices, int64_t size, int64_t axis, Dims dims,
                       const std::string& dtype = "fp32", double on = 1.0, const std::string& name = "") {
        Arguments a = {{"axis", literalArg(scalarLiteral("int32", static_cast<double>(axis)))},
                       {"indices", arg(indices)},
                       {"off_value", literalArg(scalarLiteral(dtype, 0.0))},
                       {"on_value", literalArg(scalarLiteral(dtype, on))},
                       {"one_hot_vector_size", literalArg(scalarLiteral("int32", static_cast<double>(size)))}};
        return name.empty() ? op("one_hot", std::move(dims), "one_hot", std::move(a), dtype)
                            : named(name, std::move(dims), "one_hot", std::move(a), dtype);
    }
    // The index of the largest along `axis` (the first among equals), the axis dropped.
    std::string argMax(const std::string& x, int64_t axis, Dims dims) {
        return op("argmax", std::move(dims), "reduce_argmax",
                  {{"axis", literalArg(scalarLiteral("int32", static_cast<double>(axis)))},
                   {"keep_dims", literalArg(scalarLiteral("bool", 0))},
                   {"x", arg(x)}},
                  "int32");
    }
    // A reduction ("reduce_sum", "reduce_max", …) over `axes`, dropped.
    std::string reduce(const std::string& opName, const std::string& x, std::vector<double> axes, Dims dims,
                       const std::string& dtype) {
        return op(
            opName, std::move(dims), opName,
            {{"axes", arg(ints(std::move(axes)))}, {"keep_dims", literalArg(scalarLiteral("bool", 0))}, {"x", arg(x)}},
            dtype);
    }
    // The running sum of `x` along `axis`: each element's own and those before it, or with `exclusive`
    // only those before it.
    std::string cumsum(const std::string& stem, const std::string& x, int64_t axis, Dims dims,
                       const std::string& dtype = "fp16", bool exclusive = false) {
        return op(stem, std::move(dims), "cumsum",
                  {{"axis", intArgument(axis)},
                   {"exclusive", boolArgument(exclusive)},
                   {"reverse", boolArgument(false)},
                   {"x", arg(x)}},
                  dtype);
    }
    std::string reshape(const std::string& x, const Dims& dims, const std::string& dtype = "fp16") {
        std::vector<double> shape(dims.begin(), dims.end());
        return op("reshape", dims, "reshape", {{"shape", arg(ints(shape))}, {"x", arg(x)}}, dtype);
    }
    std::string transpose(const std::string& x, Dims dims, std::vector<double> perm,
                          const std::string& dtype = "fp16") {
        return op("transpose", std::move(dims), "transpose", {{"perm", arg(ints(std::move(perm)))}, {"x", arg(x)}},
                  dtype);
    }
    std::string slice(const std::string& x, const Dims& begin, const Dims& end, const std::string& dtype = "fp16") {
        Dims dims;
        for (size_t a = 0; a < begin.size(); ++a) dims.push_back(end[a] - begin[a]);
        return op("slice", dims, "slice_by_index",
                  {{"begin", arg(ints({begin.begin(), begin.end()}))},
                   {"end", arg(ints({end.begin(), end.end()}))},
                   {"x", arg(x)}},
                  dtype);
    }
    std::string concat(const std::vector<std::string>& values, int64_t axis, Dims dims,
                       const std::string& dtype = "fp16") {
        return op("concat", std::move(dims), "concat",
                  {{"axis", literalArg(scalarLiteral("int32", static_cast<double>(axis)))},
                   {"interleave", literalArg(scalarLiteral("bool", 0))},
                   {"values", tupleArg(values)}},
                  dtype);
    }

    // `x` (fp32) as the output `name` of `dtype` ("fp32" or "fp16").
    void output(const std::string& x, const Dims& dims, const std::string& dtype, const std::string& name) {
        if (dtype == "fp32")
            named(name, dims, "identity", {{"x", arg(x)}}, "fp32");
        else
            cast(x, dims, dtype, name);
    }

private:
    std::string fresh(const std::string& stem) { return prefix_ + stem + "_" + std::to_string(counter_++); }
    std::shared_ptr<std::string> uniformHalves(int64_t n, double low, double high, double lastShift = 0) {
        std::uniform_real_distribution<double> uniform(low, high);
        auto bytes = std::make_shared<std::string>();
        bytes->reserve(static_cast<size_t>(2 * n));
        for (int64_t i = 0; i < n; ++i) appendHalf(*bytes, uniform(random_) + (i == n - 1 ? lastShift : 0.0));
        return bytes;
    }

    MilFunction& f_;
    std::mt19937& random_;
    ProgramWeightPrecision precision_;
    int64_t blockSize_;
    bool countOnly_;
    std::string prefix_;
    double layerNormEpsilon_;
    int64_t parameters_ = 0;
    int counter_ = 0;
    std::vector<WeightRecord> records_;
};

// A bundle's single "main" function and a builder of its statements, for programs that draw no
// weights.
struct WeightlessProgram {
    ProgramBundleWriter writer;
    MilFunction* f = nullptr;
    std::mt19937 unused;
    std::unique_ptr<ProgramBuilder> p;

    WeightlessProgram() {
        f = &writer.function("main", "ios18");
        p = std::make_unique<ProgramBuilder>(*f, unused, ProgramWeightPrecision::fp16, 1, false);
    }
};

}  // namespace programkit
