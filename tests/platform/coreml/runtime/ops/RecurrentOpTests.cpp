// lstm, gru and rnn against loops written here in double precision from their definitions: each
// direction, the sequence or the last step, peepholes, clip, every activation name, gru's reset before
// and after the recurrent product; and the arguments they refuse.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <cmath>
#include <functional>

namespace {

using namespace coreml::runtime;
using namespace optest;
using kerneltest::within;

using RnnVector = std::vector<double>;

double rnnActivate(const std::string& name, double v) {
    if (name == "sigmoid") return 1.0 / (1.0 + std::exp(-v));
    if (name == "tanh" || name == "scaled_tanh") return std::tanh(v);
    if (name == "relu") return std::max(v, 0.0);
    if (name == "linear") return v;
    if (name == "hard_sigmoid") return std::min(std::max(0.2 * v + 0.5, 0.0), 1.0);
    ADD_FAILURE() << "no activation " << name;
    return 0;
}

RnnVector rnnValues(const Tensor& t) {
    RnnVector v;
    for (int64_t i = 0; i < t.count(); ++i) v.push_back(t.number(i));
    return v;
}

// Row `row` of a [rows, cols] matrix times v (cols entries), plus `bias[row]` when given.
double rnnRowDot(const RnnVector& m, int64_t row, int64_t cols, const double* v) {
    double sum = 0;
    for (int64_t k = 0; k < cols; ++k) sum += m[static_cast<size_t>(row * cols + k)] * v[k];
    return sum;
}

// What a layer's reference yields: the outputs of every step at their time index [S, B, D·H], the final
// h and c [B, D·H].
struct RnnReference {
    RnnVector sequence, h, c;
};

// The weights of one direction as the op takes them (empty bias, peephole, input bias: absent).
struct RnnDirectionWeights {
    RnnVector input, recurrent, bias, peephole, inputBias;
};

struct RnnSizes {
    int64_t steps, batch, input, hidden, directions;
};

// A layer's step: from x_t [I] and the direction's h and c [H] to the new h and c.
using RnnStep = std::function<void(const RnnDirectionWeights&, const double* x, RnnVector& h, RnnVector& c)>;

// Runs each direction over time (the second, or a reverse single one, from the last step to the first) and
// places each step's h at its own time index.
RnnReference rnnRun(const RnnSizes& s, const RnnVector& x, const RnnVector& h0, const RnnVector& c0,
                    const std::vector<RnnDirectionWeights>& weights, bool reverse, const RnnStep& step) {
    const int64_t width = s.directions * s.hidden;
    RnnReference r{RnnVector(static_cast<size_t>(s.steps * s.batch * width)), RnnVector(h0.size()),
                   RnnVector(c0.size())};
    for (int64_t d = 0; d < s.directions; ++d)
        for (int64_t b = 0; b < s.batch; ++b) {
            RnnVector h(static_cast<size_t>(s.hidden)), c(static_cast<size_t>(s.hidden));
            for (int64_t j = 0; j < s.hidden; ++j) {
                h[j] = h0[static_cast<size_t>(b * width + d * s.hidden + j)];
                if (!c0.empty()) c[j] = c0[static_cast<size_t>(b * width + d * s.hidden + j)];
            }
            const bool backwards = reverse || d == 1;
            for (int64_t n = 0; n < s.steps; ++n) {
                const int64_t t = backwards ? s.steps - 1 - n : n;
                step(weights[static_cast<size_t>(d)], &x[static_cast<size_t>((t * s.batch + b) * s.input)], h, c);
                for (int64_t j = 0; j < s.hidden; ++j)
                    r.sequence[static_cast<size_t>((t * s.batch + b) * width + d * s.hidden + j)] = h[j];
            }
            for (int64_t j = 0; j < s.hidden; ++j) {
                r.h[static_cast<size_t>(b * width + d * s.hidden + j)] = h[j];
                if (!c0.empty()) r.c[static_cast<size_t>(b * width + d * s.hidden + j)] = c[j];
            }
        }
    return r;
}

// Gate rows input, forget, output, cell; i and f see the old c through the peephole, o the new one.
RnnStep lstmStep(const RnnSizes& s, const std::string& recurrent, const std::string& cell, const std::string& output,
                 std::optional<double> clip) {
    return [=](const RnnDirectionWeights& w, const double* x, RnnVector& h, RnnVector& c) {
        const int64_t H = s.hidden;
        RnnVector pre(static_cast<size_t>(4 * H));
        for (int64_t g = 0; g < 4 * H; ++g)
            pre[g] = rnnRowDot(w.input, g, s.input, x) + rnnRowDot(w.recurrent, g, H, h.data()) +
                     (w.bias.empty() ? 0.0 : w.bias[g]);
        RnnVector newH(h.size()), newC(c.size());
        for (int64_t j = 0; j < H; ++j) {
            const auto peep = [&](int64_t gate) { return w.peephole.empty() ? 0.0 : w.peephole[gate * H + j]; };
            const double i = rnnActivate(recurrent, pre[j] + peep(0) * c[j]);
            const double f = rnnActivate(recurrent, pre[H + j] + peep(1) * c[j]);
            const double z = rnnActivate(cell, pre[3 * H + j]);
            double next = f * c[j] + i * z;
            if (clip) next = std::min(std::max(next, -*clip), *clip);
            const double o = rnnActivate(recurrent, pre[2 * H + j] + peep(2) * next);
            newC[j] = next;
            newH[j] = o * rnnActivate(output, next);
        }
        h = newH;
        c = newC;
    };
}

// Gate rows reset, output (the candidate), update; the input bias on the input side, the bias on the
// recurrent side. Without reset_after the reset scales h before the candidate's product.
RnnStep gruStep(const RnnSizes& s, const std::string& recurrent, const std::string& output, bool resetAfter) {
    return [=](const RnnDirectionWeights& w, const double* x, RnnVector& h, RnnVector&) {
        const int64_t H = s.hidden;
        const auto bias = [&](int64_t g) { return w.bias.empty() ? 0.0 : w.bias[g]; };
        const auto inputBias = [&](int64_t g) { return w.inputBias.empty() ? 0.0 : w.inputBias[g]; };
        RnnVector r(static_cast<size_t>(H)), resetH(static_cast<size_t>(H));
        for (int64_t j = 0; j < H; ++j) {
            r[j] = rnnActivate(recurrent, rnnRowDot(w.input, j, s.input, x) + inputBias(j) +
                                              rnnRowDot(w.recurrent, j, H, h.data()) + bias(j));
            resetH[j] = r[j] * h[j];
        }
        RnnVector newH(h.size());
        for (int64_t j = 0; j < H; ++j) {
            const int64_t og = H + j, zg = 2 * H + j;
            const double z = rnnActivate(recurrent, rnnRowDot(w.input, zg, s.input, x) + inputBias(zg) +
                                                        rnnRowDot(w.recurrent, zg, H, h.data()) + bias(zg));
            const double fromX = rnnRowDot(w.input, og, s.input, x) + inputBias(og);
            const double o =
                resetAfter ? rnnActivate(output, fromX + r[j] * (rnnRowDot(w.recurrent, og, H, h.data()) + bias(og)))
                           : rnnActivate(output, fromX + rnnRowDot(w.recurrent, og, H, resetH.data()) + bias(og));
            newH[j] = (1 - z) * o + z * h[j];
        }
        h = newH;
    };
}

RnnStep rnnStep(const RnnSizes& s, const std::string& activation) {
    return [=](const RnnDirectionWeights& w, const double* x, RnnVector& h, RnnVector&) {
        RnnVector newH(h.size());
        for (int64_t j = 0; j < s.hidden; ++j)
            newH[j] = rnnActivate(activation, rnnRowDot(w.input, j, s.input, x) +
                                                  rnnRowDot(w.recurrent, j, s.hidden, h.data()) +
                                                  (w.bias.empty() ? 0.0 : w.bias[j]));
        h = newH;
    };
}

// A layer's case: sizes, the direction, which optional parts it has, its types.
struct RnnCase {
    const char* label;
    RnnSizes sizes;
    std::string direction;
    bool outputSequence;
    bool bias = true, peephole = false, inputBias = false;
    std::optional<double> clip = std::nullopt;
    std::string recurrent = "sigmoid", cell = "tanh", output = "tanh";  // gru: recurrent, output; rnn: output
    bool resetAfter = false;
    int opset = 15;
    ElementType data = ElementType::fp32, weights = ElementType::fp32;
};

// Builds the op's inputs from deterministic values, runs it, and compares every result with the reference.
// `gates` is 4 (lstm), 3 (gru) or 1 (rnn).
void rnnCheck(const std::string& op, int64_t gates, const RnnCase& c, uint32_t seed, const RnnStep& step) {
    SCOPED_TRACE(c.label);
    const RnnSizes& s = c.sizes;
    const int64_t H = s.hidden, width = s.directions * H;
    const bool lstm = op == "lstm";
    const Tensor x =
        floats(c.data, {s.steps, s.batch, s.input}, kerneltest::valuesFor({s.steps, s.batch, s.input}, seed++, -1, 1));
    const Tensor h0 = floats(c.data, {s.batch, width}, kerneltest::valuesFor({s.batch, width}, seed++, -1, 1));
    const Tensor c0 = floats(c.data, {s.batch, width}, kerneltest::valuesFor({s.batch, width}, seed++, -1, 1));
    std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("initial_h", h0)};
    if (lstm) inputs.push_back(tensorInput("initial_c", c0));
    std::vector<RnnDirectionWeights> weights;
    for (int64_t d = 0; d < s.directions; ++d) {
        const std::string suffix = d == 1 ? "_back" : "";
        const auto add = [&](const std::string& name, Shape shape, float lo, float hi) {
            const Tensor t = floats(c.weights, shape, kerneltest::valuesFor(shape, seed++, lo, hi));
            inputs.push_back(constantInput(name + suffix, t));
            return rnnValues(t);
        };
        RnnDirectionWeights w;
        w.input = add("weight_ih", {gates * H, s.input}, -0.6f, 0.6f);
        w.recurrent = add("weight_hh", {gates * H, H}, -0.6f, 0.6f);
        if (c.bias) w.bias = add("bias", {gates * H}, -0.5f, 0.5f);
        if (c.peephole) w.peephole = add("peephole", {3 * H}, -0.8f, 0.8f);
        if (c.inputBias) w.inputBias = add("input_bias", {gates * H}, -0.5f, 0.5f);
        weights.push_back(std::move(w));
    }
    const auto text = [&](const char* name, const std::string& value) {
        inputs.push_back(constantInput(name, Value(value)));
    };
    text("direction", c.direction);
    inputs.push_back(constantInput("output_sequence", flag(c.outputSequence)));
    if (op != "rnn") text("recurrent_activation", c.recurrent);
    if (lstm) text("cell_activation", c.cell);
    text("activation", c.output);
    if (c.clip) inputs.push_back(constantInput("clip", scalar(c.weights, *c.clip)));
    if (c.resetAfter) inputs.push_back(constantInput("reset_after", flag(true)));
    std::vector<ValueType> results{declared(c.data, {c.outputSequence ? s.steps : 1, s.batch, width}),
                                   declared(c.data, {s.batch, width})};
    if (lstm) results.push_back(declared(c.data, {s.batch, width}));
    const std::vector<Value> got = evaluateOp(op, c.opset, inputs, results);
    const RnnReference want = rnnRun(s, rnnValues(x), rnnValues(h0), lstm ? rnnValues(c0) : RnnVector{}, weights,
                                     c.direction == "reverse", step);
    RnnVector first = want.sequence;
    if (!c.outputSequence) first = want.h;  // every direction's last computed step is its final h
    // Tolerance: 2e-6 absolute plus 2e-5 relative (fp32 sums of at most 8 terms through at most 5 steps).
    const kerneltest::Tolerance tolerance{2e-6, 2e-5};
    const std::pair<const char*, const RnnVector*> expected[] = {{"output", &first}, {"h", &want.h}, {"c", &want.c}};
    ASSERT_EQ(got.size(), lstm ? 3u : 2u);
    for (size_t r = 0; r < got.size(); ++r) {
        const Tensor& t = got[r].tensor();
        ASSERT_EQ(static_cast<size_t>(t.count()), expected[r].second->size()) << expected[r].first;
        EXPECT_EQ(t.type(), c.data) << expected[r].first;
        for (int64_t i = 0; i < t.count(); ++i)
            ASSERT_TRUE(within(t.number(i), (*expected[r].second)[static_cast<size_t>(i)], tolerance))
                << expected[r].first << " element " << i;
    }
}

TEST(CoremlRecurrentOps, LstmMatchesItsDefinition) {
    const RnnSizes one{4, 2, 3, 3, 1}, two{4, 2, 3, 3, 2}, single{1, 1, 2, 2, 1};
    const RnnCase cases[] = {
        {"forward sequence", one, "forward", true},
        {"forward last step with peepholes and clip", one, "forward", false, true, true, false, 0.4},
        {"reverse sequence with peepholes", one, "reverse", true, true, true},
        {"reverse last step, no bias", one, "reverse", false, false},
        {"bidirectional sequence with peepholes", two, "bidirectional", true, true, true},
        {"bidirectional last step with clip", two, "bidirectional", false, true, false, false, 0.3},
        {"one step", single, "forward", true, true, true},
        {"hard_sigmoid, relu, linear", one, "forward", true, true, true, false, std::nullopt, "hard_sigmoid", "relu",
         "linear"},
        {"scaled_tanh, sigmoid, relu", two, "bidirectional", true, true, false, false, 1.5, "scaled_tanh", "sigmoid",
         "relu"},
        {"linear, hard_sigmoid, scaled_tanh", one, "reverse", true, true, true, false, std::nullopt, "linear",
         "hard_sigmoid", "scaled_tanh"},
        {"relu, scaled_tanh, hard_sigmoid", one, "forward", false, true, false, false, std::nullopt, "relu",
         "scaled_tanh", "hard_sigmoid"},
        {"tanh, linear, sigmoid", one, "forward", true, true, false, false, std::nullopt, "tanh", "linear", "sigmoid"},
        {"fp16 from iOS 17", two, "bidirectional", true, true, true, false, 0.5, "sigmoid", "tanh", "tanh", false, 17,
         ElementType::fp16, ElementType::fp16},
        {"fp32 data, fp16 weights", one, "forward", false, true, true, false, std::nullopt, "sigmoid", "tanh", "tanh",
         false, 17, ElementType::fp32, ElementType::fp16},
        {"fp16 data, fp32 weights", one, "reverse", true, true, false, false, 0.6, "sigmoid", "tanh", "tanh", false, 18,
         ElementType::fp16, ElementType::fp32},
    };
    uint32_t seed = 7100;
    for (const RnnCase& c : cases) {
        rnnCheck("lstm", 4, c, seed, lstmStep(c.sizes, c.recurrent, c.cell, c.output, c.clip));
        seed += 20;
    }
}

TEST(CoremlRecurrentOps, GruMatchesItsDefinition) {
    const RnnSizes sizes{5, 2, 3, 3, 1};
    const RnnCase cases[] = {
        {"forward sequence, reset before the product", sizes, "forward", true},
        {"reverse last step", sizes, "reverse", false},
        {"no bias", sizes, "forward", true, false},
        {"hard_sigmoid and relu", sizes, "forward", true, true, false, false, std::nullopt, "hard_sigmoid", "", "relu"},
        {"scaled_tanh and linear", sizes, "reverse", true, true, false, false, std::nullopt, "scaled_tanh", "",
         "linear"},
        {"linear and hard_sigmoid", sizes, "forward", false, true, false, false, std::nullopt, "linear", "",
         "hard_sigmoid"},
        {"relu and scaled_tanh", sizes, "forward", true, true, false, false, std::nullopt, "relu", "", "scaled_tanh"},
        {"tanh and sigmoid", sizes, "forward", true, true, false, false, std::nullopt, "tanh", "", "sigmoid"},
        {"fp16 from iOS 17", sizes, "forward", true, true, false, false, std::nullopt, "sigmoid", "", "tanh", false, 17,
         ElementType::fp16, ElementType::fp32},
        {"iOS 18 reset after the product (PyTorch's)", sizes, "forward", true, true, false, true, std::nullopt,
         "sigmoid", "", "tanh", true, 18},
        {"iOS 18 reset after, reverse, fp16", sizes, "reverse", false, true, false, true, std::nullopt, "sigmoid", "",
         "tanh", true, 18, ElementType::fp16, ElementType::fp16},
        {"iOS 18 input bias with the reset before", sizes, "forward", true, true, false, true, std::nullopt, "sigmoid",
         "", "tanh", false, 18},
    };
    uint32_t seed = 7400;
    for (const RnnCase& c : cases) {
        rnnCheck("gru", 3, c, seed, gruStep(c.sizes, c.recurrent, c.output, c.resetAfter));
        seed += 20;
    }
}

TEST(CoremlRecurrentOps, RnnMatchesItsDefinition) {
    const RnnSizes sizes{4, 3, 2, 4, 1};
    const RnnCase cases[] = {
        {"forward sequence", sizes, "forward", true},
        {"reverse last step", sizes, "reverse", false},
        {"reverse sequence, relu, no bias", sizes, "reverse", true, false, false, false, std::nullopt, "", "", "relu"},
        {"hard_sigmoid", sizes, "forward", true, true, false, false, std::nullopt, "", "", "hard_sigmoid"},
        {"linear", sizes, "forward", false, true, false, false, std::nullopt, "", "", "linear"},
        {"sigmoid", sizes, "forward", true, true, false, false, std::nullopt, "", "", "sigmoid"},
        {"scaled_tanh, fp16 from iOS 17", sizes, "forward", true, true, false, false, std::nullopt, "", "",
         "scaled_tanh", false, 17, ElementType::fp16, ElementType::fp16},
    };
    uint32_t seed = 7700;
    for (const RnnCase& c : cases) {
        rnnCheck("rnn", 1, c, seed, rnnStep(c.sizes, c.output));
        seed += 20;
    }
}

}  // namespace
