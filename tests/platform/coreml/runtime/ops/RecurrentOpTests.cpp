// lstm, gru and rnn against loops written here in double precision from their definitions: each
// direction, the sequence or the last step, peepholes, clip, every activation name, gru's reset before
// and after the recurrent product; and the arguments they refuse.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace optest;

using RnnVector = std::vector<double>;

// An activation by its name, looked up once per layer rather than once per value.
using RnnActivation = double (*)(double);

// The lambdas capture nothing, so they convert to plain function pointers. scaled_tanh takes the
// tanh branch, with no factor of its own. An unknown name records a test failure and yields a
// function returning zero, so the caller still gets something it can call and the run goes on to
// report.
RnnActivation rnnActivation(const std::string& name) {
    if (name == "sigmoid") return [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    if (name == "tanh" || name == "scaled_tanh") return [](double v) { return std::tanh(v); };
    if (name == "relu") return [](double v) { return std::max(v, 0.0); };
    if (name == "linear") return [](double v) { return v; };
    // A line of slope 0.2 through 0.5, cut to [0, 1]: v = 1 gives 0.7, while v = -2.5 and below
    // give 0 and v = 2.5 and above give 1.
    if (name == "hard_sigmoid") return [](double v) { return std::min(std::max(0.2 * v + 0.5, 0.0), 1.0); };
    ADD_FAILURE() << "no activation " << name;
    return [](double) { return 0.0; };
}

// Compares the name again on every call, which the small gru and rnn cases can afford; lstmStep
// looks its functions up once instead.
double rnnActivate(const std::string& name, double v) { return rnnActivation(name)(v); }

// Reads the values back out of the tensor, so the reference starts from the same numbers the op is
// given and not from the generator's output.
RnnVector rnnValues(const Tensor& t) {
    RnnVector v;
    v.reserve(static_cast<size_t>(t.count()));
    for (int64_t i = 0; i < t.count(); ++i) v.push_back(t.number(i));
    return v;
}

// Row `row` of a [rows, cols] matrix times v (cols entries), plus `bias[row]` when given.
double rnnRowDot(const RnnVector& m, int64_t row, int64_t cols, const double* v) {
    // The matrix is flat and row-major: with 3 columns, row 2 starts at element 6. v must hold at
    // least `cols` entries. Only the product is summed here; the steps add their bias terms
    // themselves.
    double sum = 0;
    for (int64_t k = 0; k < cols; ++k) sum += m[static_cast<size_t>(row * cols + k)] * v[k];
    return sum;
}

// What a layer's reference yields: the outputs of every step at their time index [S, B, D·H], the final
// h and c [B, D·H].
struct RnnReference {
    // c stays empty for a layer without a cell state, because rnnRun sizes it from the c0 it is
    // given.
    RnnVector sequence, h, c;
};

// The weights of one direction as the op takes them (empty bias, peephole, input bias: absent).
struct RnnDirectionWeights {
    // Gates are stacked by rows, so unit j of gate g is row g·H + j of both matrices and entry g·H
    // + j of the biases and the peephole. An empty vector makes the steps add 0 for that part.
    RnnVector input, recurrent, bias, peephole, inputBias;
};

// Written by position in the cases, in this order. directions is 1 or 2, and it must agree with
// the case's direction text, since the result widths and the _back weights follow from this
// number.
struct RnnSizes {
    int64_t steps, batch, input, hidden, directions;
};

// A layer's step: from x_t [I] and the direction's h and c [H] to the new h and c.
using RnnStep = std::function<void(const RnnDirectionWeights&, const double* x, RnnVector& h, RnnVector& c)>;

// Runs each direction over time (the second, or a reverse single one, from the last step to the first) and
// places each step's h at its own time index.
RnnReference rnnRun(const RnnSizes& s, const RnnVector& x, const RnnVector& h0, const RnnVector& c0,
                    const std::vector<RnnDirectionWeights>& weights, bool reverse, const RnnStep& step) {
    // One row of h or c holds the first direction's H entries and then the second's: with H = 3
    // and two directions it is 6 wide, and unit 0 of the second direction is column 3.
    const int64_t width = s.directions * s.hidden;
    RnnReference r{RnnVector(static_cast<size_t>(s.steps * s.batch * width)), RnnVector(h0.size()),
                   RnnVector(c0.size())};
    // Directions and batch rows are independent of each other: each pair starts from its own slice
    // of h0 and c0 and runs through all the steps before the next begins.
    for (int64_t d = 0; d < s.directions; ++d)
        for (int64_t b = 0; b < s.batch; ++b) {
            // c exists, zeroed, even without a c0, because every step takes one; the gru and rnn
            // steps leave it alone and it is then not copied to the result.
            RnnVector h(static_cast<size_t>(s.hidden)), c(static_cast<size_t>(s.hidden));
            for (int64_t j = 0; j < s.hidden; ++j) {
                h[j] = h0[static_cast<size_t>(b * width + d * s.hidden + j)];
                if (!c0.empty()) c[j] = c0[static_cast<size_t>(b * width + d * s.hidden + j)];
            }
            // A single direction goes backwards only when `reverse` is set, but the second of two
            // always does, so a bidirectional layer is run with `reverse` false.
            const bool backwards = reverse || d == 1;
            for (int64_t n = 0; n < s.steps; ++n) {
                // n counts computed steps and t is the place in time: over 4 steps a backwards
                // pass visits t = 3, 2, 1, 0.
                const int64_t t = backwards ? s.steps - 1 - n : n;
                step(weights[static_cast<size_t>(d)], &x[static_cast<size_t>((t * s.batch + b) * s.input)], h, c);
                // Stored under t and not n, so a backwards pass leaves its last computed h at time
                // 0 and both directions line up with the input's time order.
                for (int64_t j = 0; j < s.hidden; ++j)
                    r.sequence[static_cast<size_t>((t * s.batch + b) * width + d * s.hidden + j)] = h[j];
            }
            // h and c now hold the state after the last computed step, which for a backwards pass
            // is the one at time 0.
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
    // Resolved while the step is being built and captured as function pointers: the longest case
    // calls the step 600 · 2048 · 2 = 2,457,600 times, too often to compare names in each call.
    const RnnActivation recurrentOf = rnnActivation(recurrent), cellOf = rnnActivation(cell),
                        outputOf = rnnActivation(output);
    // The gates' sums are taken whole from the old h before any unit's h and c change in place; the
    // buffer for them lives with the step, which runs millions of times in the longest case.
    return [=, pre = RnnVector(static_cast<size_t>(4 * s.hidden))](const RnnDirectionWeights& w, const double* x,
                                                                   RnnVector& h, RnnVector& c) mutable {
        const int64_t H = s.hidden;
        // Fills pre gate by gate: input at j, forget at H + j, output at 2·H + j and cell at 3·H +
        // j. The loop must finish before the next one starts, since each row's recurrent product
        // reads the whole old h.
        for (int64_t g = 0; g < 4 * H; ++g)
            pre[g] = rnnRowDot(w.input, g, s.input, x) + rnnRowDot(w.recurrent, g, H, h.data()) +
                     (w.bias.empty() ? 0.0 : w.bias[g]);
        for (int64_t j = 0; j < H; ++j) {
            // The peephole has three rows of H, for gates 0 to 2; the cell input z has none. Each
            // unit looks only at its own c, so this is an elementwise product and not a matrix
            // one.
            const auto peep = [&](int64_t gate) { return w.peephole.empty() ? 0.0 : w.peephole[gate * H + j]; };
            const double i = recurrentOf(pre[j] + peep(0) * c[j]);
            const double f = recurrentOf(pre[H + j] + peep(1) * c[j]);
            const double z = cellOf(pre[3 * H + j]);
            double next = f * c[j] + i * z;
            // Clipping comes before the output gate and before h, so both see the limited value:
            // with a clip of 0.4, a next of 0.7 becomes 0.4 in the peephole term, in c and in the
            // output activation.
            if (clip) next = std::min(std::max(next, -*clip), *clip);
            const double o = recurrentOf(pre[2 * H + j] + peep(2) * next);
            // Writing in place is possible here because no later unit reads this c[j] or h[j]: the
            // products over h are already in pre.
            c[j] = next;
            h[j] = o * outputOf(next);
        }
    };
}

// Gate rows reset, output (the candidate), update; the input bias on the input side, the bias on the
// recurrent side. Without reset_after the reset scales h before the candidate's product.
RnnStep gruStep(const RnnSizes& s, const std::string& recurrent, const std::string& output, bool resetAfter) {
    // The sizes, names and flag are captured by value, so the step outlives the arguments it was
    // built from. The last parameter is the cell state, which a gru lacks; it stays unnamed and
    // untouched.
    return [=](const RnnDirectionWeights& w, const double* x, RnnVector& h, RnnVector&) {
        const int64_t H = s.hidden;
        const auto bias = [&](int64_t g) { return w.bias.empty() ? 0.0 : w.bias[g]; };
        const auto inputBias = [&](int64_t g) { return w.inputBias.empty() ? 0.0 : w.inputBias[g]; };
        // All the reset gates are worked out before any candidate, because without reset_after the
        // candidate's product runs over the whole of resetH, not just over unit j.
        RnnVector r(static_cast<size_t>(H)), resetH(static_cast<size_t>(H));
        for (int64_t j = 0; j < H; ++j) {
            r[j] = rnnActivate(recurrent, rnnRowDot(w.input, j, s.input, x) + inputBias(j) +
                                              rnnRowDot(w.recurrent, j, H, h.data()) + bias(j));
            resetH[j] = r[j] * h[j];
        }
        // The new state is collected apart from h: writing unit 0 into h at once would let the
        // products of unit 1 see a value of the next step.
        RnnVector newH(h.size());
        for (int64_t j = 0; j < H; ++j) {
            // Rows of the candidate and of the update gate: with H = 3, unit 1 uses rows 4 and 7.
            const int64_t og = H + j, zg = 2 * H + j;
            const double z = rnnActivate(recurrent, rnnRowDot(w.input, zg, s.input, x) + inputBias(zg) +
                                                        rnnRowDot(w.recurrent, zg, H, h.data()) + bias(zg));
            const double fromX = rnnRowDot(w.input, og, s.input, x) + inputBias(og);
            // The two forms differ in what the reset scales. With reset_after it scales the
            // finished product and its bias, otherwise only h. For H = 1, r = 0.5, h = 0.4, weight
            // 0.6 and bias 0.1, the recurrent part is 0.5 · (0.24 + 0.1) = 0.17 in the first form
            // and 0.6 · 0.2 + 0.1 = 0.22 in the second.
            const double o =
                resetAfter ? rnnActivate(output, fromX + r[j] * (rnnRowDot(w.recurrent, og, H, h.data()) + bias(og)))
                           : rnnActivate(output, fromX + rnnRowDot(w.recurrent, og, H, resetH.data()) + bias(og));
            // The update gate weighs the old state: z = 1 keeps h[j] as it was, z = 0 replaces it
            // with the candidate.
            newH[j] = (1 - z) * o + z * h[j];
        }
        h = newH;
    };
}

// A layer with a single gate: the activation of the input product, the recurrent product and the
// bias becomes the new h.
RnnStep rnnStep(const RnnSizes& s, const std::string& activation) {
    return [=](const RnnDirectionWeights& w, const double* x, RnnVector& h, RnnVector&) {
        // As in the gru, every unit must read the old h, so the results are gathered here and
        // assigned after the loop.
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
    // The cases fill these fields by position, so a field added or moved in the middle shifts
    // every value after it; new ones belong at the end, with a default.
    const char* label;
    RnnSizes sizes;
    std::string direction;
    bool outputSequence;
    bool bias = true, peephole = false, inputBias = false;
    // When empty, the op gets no clip argument and the lstm step does not limit the cell.
    std::optional<double> clip = std::nullopt;
    std::string recurrent = "sigmoid", cell = "tanh", output = "tanh";  // gru: recurrent, output; rnn: output
    bool resetAfter = false;
    int opset = 15;
    // data is the type of x, the states and the declared results; weights is that of the matrices,
    // biases, peephole and clip.
    ElementType data = ElementType::fp32, weights = ElementType::fp32;
};

// Builds the op's inputs from deterministic values, runs it, and compares every result with the reference.
// `gates` is 4 (lstm), 3 (gru) or 1 (rnn).
void rnnCheck(const std::string& op, int64_t gates, const RnnCase& c, uint32_t seed, const RnnStep& step) {
    SCOPED_TRACE(c.label);
    const RnnSizes& s = c.sizes;
    const int64_t H = s.hidden, width = s.directions * H;
    const bool lstm = op == "lstm";
    // Each tensor takes the next seed, so no two in a case share one. The order of these calls
    // fixes the values: adding or moving one changes the data of every tensor after it.
    const Tensor x =
        floats(c.data, {s.steps, s.batch, s.input}, kerneltest::valuesFor({s.steps, s.batch, s.input}, seed++, -1, 1));
    const Tensor h0 = floats(c.data, {s.batch, width}, kerneltest::valuesFor({s.batch, width}, seed++, -1, 1));
    // Made for every op, which keeps the seeds of the weights at the same offset, but handed over
    // and used in the reference only for lstm.
    const Tensor c0 = floats(c.data, {s.batch, width}, kerneltest::valuesFor({s.batch, width}, seed++, -1, 1));
    std::vector<OpInput> inputs{tensorInput("x", x), tensorInput("initial_h", h0)};
    if (lstm) inputs.push_back(tensorInput("initial_c", c0));
    std::vector<RnnDirectionWeights> weights;
    for (int64_t d = 0; d < s.directions; ++d) {
        const std::string suffix = d == 1 ? "_back" : "";
        // Creates one weight, appends it as a constant input under its name with the direction's
        // suffix, and returns the same values for the reference, so the op and the reference
        // cannot be given different weights.
        const auto add = [&](const std::string& name, Shape shape, float lo, float hi) {
            const Tensor t = floats(c.weights, shape, kerneltest::valuesFor(shape, seed++, lo, hi));
            inputs.push_back(constantInput(name + suffix, t));
            return rnnValues(t);
        };
        RnnDirectionWeights w;
        w.input = add("weight_ih", {gates * H, s.input}, -0.6f, 0.6f);
        w.recurrent = add("weight_hh", {gates * H, H}, -0.6f, 0.6f);
        if (c.bias) w.bias = add("bias", {gates * H}, -0.5f, 0.5f);
        // Three rows whatever the gate count, as the cell input has no peephole.
        if (c.peephole) w.peephole = add("peephole", {3 * H}, -0.8f, 0.8f);
        if (c.inputBias) w.inputBias = add("input_bias", {gates * H}, -0.5f, 0.5f);
        weights.push_back(std::move(w));
    }
    const auto text = [&](const char* name, const std::string& value) {
        inputs.push_back(constantInput(name, Value(value)));
    };
    text("direction", c.direction);
    inputs.push_back(constantInput("output_sequence", flag(c.outputSequence)));
    // The rnn has just the one activation, passed below as `activation`; cell_activation likewise
    // goes to lstm alone, so the cell name in a gru or rnn case is never read.
    if (op != "rnn") text("recurrent_activation", c.recurrent);
    if (lstm) text("cell_activation", c.cell);
    text("activation", c.output);
    // The step was built by the caller from the same case, so the reference limits the cell by
    // this same number.
    if (c.clip) inputs.push_back(constantInput("clip", scalar(c.weights, *c.clip)));
    // Given only when true: the other gru cases leave the argument out and so also check that its
    // default is the reset before the product.
    if (c.resetAfter) inputs.push_back(constantInput("reset_after", flag(true)));
    // The last step alone keeps its time dimension, with size 1: [1, B, D·H] and not [B, D·H].
    std::vector<ValueType> results{declared(c.data, {c.outputSequence ? s.steps : 1, s.batch, width}),
                                   declared(c.data, {s.batch, width})};
    if (lstm) results.push_back(declared(c.data, {s.batch, width}));
    const std::vector<Value> got = evaluateOp(op, c.opset, inputs, results);
    // Only "reverse" sets the flag; for "bidirectional", rnnRun turns the second direction round
    // by itself.
    const RnnReference want = rnnRun(s, rnnValues(x), rnnValues(h0), lstm ? rnnValues(c0) : RnnVector{}, weights,
                                     c.direction == "reverse", step);
    // The last time index would be wrong for a backwards pass: over 4 steps, a bidirectional
    // layer's last output joins the forward h of time 3 and the backward h of time 0, which is
    // what want.h holds.
    RnnVector first = want.sequence;
    if (!c.outputSequence) first = want.h;  // every direction's last computed step is its final h
    // Tolerance: 2e-6 absolute plus 2e-5 relative (fp32 sums of at most 8 terms through at most 5 steps).
    const kerneltest::Tolerance tolerance{2e-6, 2e-5};
    // In the order the op returns its results. The third entry is reached only by lstm, as the
    // loop runs over the results received.
    const std::pair<const char*, const RnnVector*> expected[] = {{"output", &first}, {"h", &want.h}, {"c", &want.c}};
    // This bounds the index into `expected` below. A fatal failure here leaves rnnCheck alone, so
    // the remaining cases of the test still run.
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
    // In the order steps, batch, input, hidden, directions. `two` differs from `one` only in
    // having both directions, and goes with "bidirectional".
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
        // The input products of more steps than one run of them holds, walked both ways.
        {"input products in several runs", {600, 2048, 2, 1, 2}, "bidirectional", true},
    };
    // A case here uses at most 11 seeds, 3 for x and the states and 4 for each of two directions,
    // so steps of 20 keep the cases of this test apart.
    uint32_t seed = 7100;
    for (const RnnCase& c : cases) {
        // The step is built anew for each case, because its buffer is sized to that case's hidden
        // width and it holds that case's activations and clip.
        rnnCheck("lstm", 4, c, seed, lstmStep(c.sizes, c.recurrent, c.cell, c.output, c.clip));
        seed += 20;
    }
}

TEST(CoremlRecurrentOps, GruMatchesItsDefinition) {
    // One direction throughout, since the op refuses a bidirectional gru, as the refusals below
    // check.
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
        // Three gates, so the matrices have 3·H = 9 rows here; the case's cell name and clip do
        // not reach the step.
        rnnCheck("gru", 3, c, seed, gruStep(c.sizes, c.recurrent, c.output, c.resetAfter));
        seed += 20;
    }
}

TEST(CoremlRecurrentOps, RnnMatchesItsDefinition) {
    // Hidden and input sizes differ, 4 against 2, so a mix-up of the two matrices' column counts
    // would show.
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
        // One gate, so weight_ih is [4, 2] and weight_hh is [4, 4].
        rnnCheck("rnn", 1, c, seed, rnnStep(c.sizes, c.output));
        seed += 20;
    }
}

// A valid layer of H = 2 over x [2, 1, 3] whose arguments a case replaces or removes one by one.
struct RnnArguments {
    std::string op = "lstm";
    int opset = 15;
    std::vector<OpInput> inputs;
    std::vector<ValueType> results;

    // Gives only the required inputs and leaves direction, activations and output_sequence to
    // their defaults; the output declared with one time step for an x of two is the last step
    // alone. With H = 2, weight_ih is [8, 3] for lstm, [6, 3] for gru and [2, 3] for rnn.
    static RnnArguments of(const std::string& op, int64_t gates) {
        RnnArguments a;
        a.op = op;
        const auto f32 = [](Shape shape) { return Tensor::make(ElementType::fp32, std::move(shape)); };
        a.inputs = {tensorInput("x", f32({2, 1, 3})), tensorInput("initial_h", f32({1, 2})),
                    constantInput("weight_ih", f32({gates * 2, 3})), constantInput("weight_hh", f32({gates * 2, 2}))};
        if (op == "lstm") a.inputs.push_back(tensorInput("initial_c", f32({1, 2})));
        a.results = {declared(ElementType::fp32, {1, 1, 2}), declared(ElementType::fp32, {1, 2})};
        if (op == "lstm") a.results.push_back(declared(ElementType::fp32, {1, 2}));
        return a;
    }
    // Replaces the input of that name or adds it if there is none. The new input always ends up
    // last, and the test relies on this when it edits inputs.back() straight after a set. The name
    // is used before the input is moved from.
    RnnArguments& set(OpInput input) {
        drop(input.name);
        inputs.push_back(std::move(input));
        return *this;
    }
    // Does nothing when no input has that name, which is what lets set add new ones.
    RnnArguments& drop(const std::string& name) {
        std::erase_if(inputs, [&](const OpInput& i) { return i.name == name; });
        return *this;
    }
    RnnArguments& text(const std::string& name, const std::string& value) {
        return set(constantInput(name, Value(value)));
    }
    // Declares every result (and the states) 2·H wide, as a bidirectional layer has them.
    RnnArguments& wide() {
        // The width is the last dimension of every result, and two directions of H = 2 make it 4.
        for (ValueType& r : results) r.dimensions.back() = 4;
        // Only states that are present are widened, so a layer without initial_c does not gain
        // one.
        for (const char* state : {"initial_h", "initial_c"})
            if (std::any_of(inputs.begin(), inputs.end(), [&](const OpInput& i) { return i.name == state; }))
                set(tensorInput(state, Tensor::make(ElementType::fp32, {1, 4})));
        return *this;
    }
    void run() const { evaluateOp(op, opset, inputs, results); }
};

Tensor rnnFilled(ElementType type, Shape shape) { return Tensor::make(type, std::move(shape)); }

TEST(CoremlRecurrentOps, MalformedLayersAreRefusedSayingWhy) {
    using E = ElementType;
    // Each call builds a fresh layer, so no case sees another's changes. set and its like return a
    // reference into that temporary, which has to be copied within the same expression, as the
    // table and the variables below do.
    const auto lstm = [] { return RnnArguments::of("lstm", 4); };
    const auto gru = [] { return RnnArguments::of("gru", 3); };
    const auto rnn = [] { return RnnArguments::of("rnn", 1); };
    // The unchanged layers must run first; otherwise a refusal below could come from the base
    // layer and not from the argument the case changes.
    ASSERT_FALSE(failureOf([&] { lstm().run(); }));
    ASSERT_FALSE(failureOf([&] { gru().run(); }));
    ASSERT_FALSE(failureOf([&] { rnn().run(); }));
    struct Refusal {
        const char* label;
        RnnArguments arguments;
        // Text the message must contain besides the op's name: mostly the argument at fault, else
        // the refused value or a word of the reason.
        std::string fragment;
    };
    const auto withOpset = [](RnnArguments a, int opset) {
        a.opset = opset;
        return a;
    };
    // The value has 4 inputs where weight_ih takes 3, but the declared type is open in every
    // dimension, so the mismatch shows only in the value itself.
    RnnArguments openInputs = lstm().set(tensorInput("x", rnnFilled(E::fp32, {2, 1, 4})));
    openInputs.inputs.back().types = {declared(E::fp32, {-1, -1, -1})};
    // x has a batch of 3 and the states a batch of 1, with x's batch left open in its declared
    // type.
    RnnArguments openBatch = lstm().set(tensorInput("x", rnnFilled(E::fp32, {2, 3, 3})));
    openBatch.inputs.back().types = {declared(E::fp32, {-1, -1, 3})};
    // The batch is the dimension before the last, index 1 of the output and index 0 of the states.
    // It is opened so that the declared batch of 1 does not become the reason for the refusal.
    for (ValueType& r : openBatch.results) r.dimensions[r.rank() - 2] = -1;
    // A length of 0 under an open time dimension, with everything else matching the weights.
    RnnArguments noSteps = lstm().set(tensorInput("x", rnnFilled(E::fp32, {0, 1, 3})));
    noSteps.inputs.back().types = {declared(E::fp32, {-1, 1, 3})};
    // The sizes are read against H = 2: an lstm bias has 8 entries, so 6 is three gates; a
    // peephole has 6, so 8 is four; a gru's input_bias has 6, so 4 is two. Bidirectional cases
    // call wide() first, so that the results and states fit and the _back weights are what is left
    // to refuse.
    const Refusal refusals[] = {
        {"weight_ih for another input size", lstm().set(constantInput("weight_ih", rnnFilled(E::fp32, {8, 2}))),
         "weight_ih"},
        {"weight_ih of 3 gates", lstm().set(constantInput("weight_ih", rnnFilled(E::fp32, {6, 3}))), "weight_ih"},
        {"weight_hh of 3 gates", lstm().set(constantInput("weight_hh", rnnFilled(E::fp32, {6, 2}))), "weight_hh"},
        {"weight_hh of rank 3", lstm().set(constantInput("weight_hh", rnnFilled(E::fp32, {4, 2, 1}))), "weight_hh"},
        {"a bias of 3 gates", lstm().set(constantInput("bias", rnnFilled(E::fp32, {6}))), "bias"},
        {"a peephole of 4 gates", lstm().set(constantInput("peephole", rnnFilled(E::fp32, {8}))), "peephole"},
        {"bidirectional without the _back weights", lstm().text("direction", "bidirectional").wide(), "_back"},
        {"bidirectional without weight_hh_back",
         lstm()
             .text("direction", "bidirectional")
             .wide()
             .set(constantInput("weight_ih_back", rnnFilled(E::fp32, {8, 3}))),
         "weight_hh_back"},
        {"a weight_hh_back of another shape",
         lstm()
             .text("direction", "bidirectional")
             .wide()
             .set(constantInput("weight_ih_back", rnnFilled(E::fp32, {8, 3})))
             .set(constantInput("weight_hh_back", rnnFilled(E::fp32, {8, 3}))),
         "weight_hh_back"},
        {"_back weights on a forward lstm", lstm().set(constantInput("bias_back", rnnFilled(E::fp32, {8}))), "_back"},
        {"an unknown activation name", lstm().text("cell_activation", "softsign"), "softsign"},
        {"an unknown recurrent activation", gru().text("recurrent_activation", "Sigmoid"), "Sigmoid"},
        {"an unknown rnn activation", rnn().text("activation", "gelu"), "gelu"},
        {"an activation that is no string", lstm().set(constantInput("activation", scalar(E::fp32, 1))), "activation"},
        {"an unknown direction", lstm().text("direction", "backward"), "backward"},
        {"a bidirectional gru", gru().text("direction", "bidirectional"), "bidirectional"},
        {"a bidirectional rnn", rnn().text("direction", "bidirectional"), "bidirectional"},
        {"a computed weight", lstm().set(tensorInput("weight_hh", rnnFilled(E::fp32, {8, 2}))), "constant"},
        {"fp16 x before iOS 17",
         lstm()
             .set(tensorInput("x", rnnFilled(E::fp16, {2, 1, 3})))
             .set(tensorInput("initial_h", rnnFilled(E::fp16, {1, 2})))
             .set(tensorInput("initial_c", rnnFilled(E::fp16, {1, 2}))),
         "x"},
        {"fp16 weights before iOS 17", rnn().set(constantInput("weight_ih", rnnFilled(E::fp16, {2, 3}))), "weight_ih"},
        {"int32 weights from iOS 17", withOpset(rnn().set(constantInput("weight_ih", rnnFilled(E::int32, {2, 3}))), 17),
         "weight_ih"},
        {"states of another type than x",
         withOpset(lstm().set(tensorInput("initial_c", rnnFilled(E::fp16, {1, 2}))), 17), "initial_c"},
        {"a clip below 0", lstm().set(constantInput("clip", scalar(E::fp32, -1))), "clip"},
        {"a NaN clip", lstm().set(constantInput("clip", scalar(E::fp32, NAN))), "clip"},
        {"reset_after before iOS 18", withOpset(gru().set(constantInput("reset_after", flag(true))), 17),
         "reset_after"},
        {"input_bias before iOS 18", withOpset(gru().set(constantInput("input_bias", rnnFilled(E::fp32, {6}))), 17),
         "input_bias"},
        {"an input_bias of 2 gates", withOpset(gru().set(constantInput("input_bias", rnnFilled(E::fp32, {4}))), 18),
         "input_bias"},
        {"initial_h of another width", lstm().set(tensorInput("initial_h", rnnFilled(E::fp32, {1, 3}))), "initial_h"},
        {"x of rank 2", rnn().set(tensorInput("x", rnnFilled(E::fp32, {2, 3}))), "x"},
        {"x of other inputs than weight_ih", rnn().set(tensorInput("x", rnnFilled(E::fp32, {2, 1, 4}))), "weight_ih"},
        {"x of other inputs given at the prediction", openInputs, "inputs"},
        {"states of another batch than x at the prediction", openBatch, "initial_h"},
        {"no time steps", noSteps, "no time steps"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        // A case that is not refused ends the whole test at the assertion below, as there would be
        // no message to read; a wrong message is only recorded, and the next case runs.
        const std::optional<MLModelError> failure = failureOf([&] { r.arguments.run(); });
        ASSERT_TRUE(failure);
        const std::string message = failure->what();
        EXPECT_NE(message.find("`" + r.arguments.op + "`"), std::string::npos) << message;
        EXPECT_NE(message.find(r.fragment), std::string::npos) << message;
    }
    // Results declared against the layer: another width, the sequence where the last step is asked, a count.
    RnnArguments wideResult = lstm();
    // h declared 4 wide where a single direction of H = 2 gives 2.
    wideResult.results[1] = declared(ElementType::fp32, {1, 4});
    RnnArguments sequenceResult = lstm();
    sequenceResult.results[0] = declared(ElementType::fp32, {2, 1, 2});
    RnnArguments twoResults = lstm();
    twoResults.results.pop_back();
    RnnArguments halfResult = lstm();
    // Result 2 is c, declared here in another type than the fp32 of x and the states.
    halfResult.results[2] = declared(ElementType::fp16, {1, 2});
    // Only the refusal counts here, not its wording, and all four are tried even if one of them
    // runs.
    for (const RnnArguments* a : {&wideResult, &sequenceResult, &twoResults, &halfResult})
        EXPECT_TRUE(failureOf([&] { a->run(); }));
}

}  // namespace
