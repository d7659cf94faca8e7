// Recurrent programs through MLModel against loops written here in double precision: a two-layer LSTM
// step with its states in and out, run three times feeding the states back, in fp32 and fp16; a
// bidirectional layer over a sequence whose length arrives with the prediction; and hostile layers,
// refused naming the model, the op and its line.
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <cmath>

namespace coreml::testing {
namespace {

using testsupport::arg;
using testsupport::constantStatement;
using testsupport::literalArg;
using testsupport::MilArgument;
using testsupport::MilSpelling;
using testsupport::MilStatement;
using testsupport::multiStatement;
using testsupport::opStatement;
using testsupport::ProgramBundleWriter;
using testsupport::scalarLiteral;
using testsupport::tensorLiteral;
using testsupport::tensorType;
using testsupport::textLiteral;
using LstmProgramValues = std::vector<double>;

// Deterministic values k/64 in [−span/2, span/2), exact in fp16.
LstmProgramValues lstmProgramWeights(size_t n, int seed, double span = 1.0) {
    // Since 29 is odd, 64 consecutive entries take 64 different values before the pattern repeats,
    // and the seed shifts where it starts. With seed 1 and span 1 the first three are 17/64 - 0.5
    // = -0.234375, 46/64 - 0.5 = 0.21875 and, as 75 wraps to 11, -0.328125. Being exact in fp16,
    // the weights are the same numbers in the reference and in the model.
    LstmProgramValues w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = span * (static_cast<double>((i * 29 + static_cast<size_t>(seed) * 17) % 64) / 64.0 - 0.5);
    return w;
}

// For a very negative v the exponential overflows to infinity and the quotient is 0, so the
// function saturates at both ends.
double lstmProgramSigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One direction of an lstm with sigmoid, tanh, tanh, no peephole, gate rows input, forget, output, cell:
// x [S, I] for one batch row, h and c [H] updated in place; each step's h stored at its time index into
// `sequence` [S, width] at `offset`.
void lstmProgramDirection(const LstmProgramValues& x, size_t steps, size_t in, const LstmProgramValues& wi,
                          const LstmProgramValues& wh, const LstmProgramValues& bias, bool backwards,
                          LstmProgramValues& h, LstmProgramValues& c, LstmProgramValues* sequence, size_t width,
                          size_t offset) {
    // The hidden size comes from h alone. Nothing is checked here: c must be as long as h, bias
    // must hold 4H values, wi 4H rows of `in`, and wh 4H rows of H.
    const size_t H = h.size();
    for (size_t n = 0; n < steps; ++n) {
        // n counts steps in the order they are processed, t is the time index read and written.
        // Backwards over 3 steps, t runs 2, 1, 0, so h and c end as the states of time 0.
        const size_t t = backwards ? steps - 1 - n : n;
        // The sums of the four gates are finished before h changes. Updating h inside the same
        // loop would feed later rows a mix of old and new states.
        LstmProgramValues pre(4 * H);
        // Row j of a gate sits at gate * H + j. With H = 8, rows 0 to 7 are input, 8 to 15 forget,
        // 16 to 23 output and 24 to 31 cell.
        for (size_t g = 0; g < 4 * H; ++g) {
            double sum = bias[g];
            for (size_t i = 0; i < in; ++i) sum += wi[g * in + i] * x[t * in + i];
            for (size_t k = 0; k < H; ++k) sum += wh[g * H + k] * h[k];
            pre[g] = sum;
        }
        for (size_t j = 0; j < H; ++j) {
            // The right side still reads the previous c[j], scaled by the forget gate, and h[j]
            // below needs the new one, so these two lines must keep their order.
            c[j] = lstmProgramSigmoid(pre[H + j]) * c[j] + lstmProgramSigmoid(pre[j]) * std::tanh(pre[3 * H + j]);
            h[j] = lstmProgramSigmoid(pre[2 * H + j]) * std::tanh(c[j]);
            // A null `sequence` means the caller wants the final states alone. With width 6 and
            // offset 3, step 2 and j = 1 land at 2 * 6 + 3 + 1 = 16, in the half of the row that
            // the other direction leaves alone.
            if (sequence != nullptr) (*sequence)[t * width + offset + j] = h[j];
        }
    }
}

void lstmProgramExpectNear(const LstmProgramValues& got, const LstmProgramValues& want, double tolerance) {
    // The sizes are compared first because the loop indexes both vectors by got's length. A
    // failing ASSERT leaves this helper, not the test that called it, so the caller goes on to its
    // next output.
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is absolute for expected values up to 1 and relative above: at 1e-5, a value
    // of 0.01 may be off by 1e-5 and a value of 4 by 4e-5.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "element " << i;
}

// An lstm statement of three results over constants named `<prefix>_ih`, `_hh`, `_b`.
MilStatement lstmProgramStatement(const std::string& prefix, const std::string& dtype, std::vector<int64_t> sequence,
                                  int64_t width, std::vector<std::pair<std::string, MilArgument>> arguments) {
    // The forward weights are added by name after the caller's arguments, so the program must
    // declare the three constants under this prefix, and the caller must not pass these arguments
    // itself.
    arguments.emplace_back("weight_ih", arg(prefix + "_ih"));
    arguments.emplace_back("weight_hh", arg(prefix + "_hh"));
    arguments.emplace_back("bias", arg(prefix + "_b"));
    // `width` is that of the returned states, so a bidirectional layer passes twice its hidden
    // size.
    MilStatement s = multiStatement({{prefix + "_y", tensorType(dtype, std::move(sequence))},
                                     {prefix + "_h", tensorType(dtype, {1, width})},
                                     {prefix + "_c", tensorType(dtype, {1, width})}},
                                    "lstm", std::move(arguments));
    // The statement gets a name apart from its results, whose names carry suffixes. The hostile
    // test looks for this bare name, in quotes, in the error message.
    s.name = prefix;
    return s;
}

// Adds nothing to the model fixture but a suite name of its own.
class RecurrentProgramTest : public CoreMLModelTest {};

// A prediction network's step: x [1, 1, 6] through two LSTM layers of 8 and a linear head of 5, h and c of
// both layers in and out; three steps, each fed the states the previous one returned. Tolerance: 1e-5
// relative in fp32 (sums of 14 terms, exp and tanh in fp32); in fp16 the outputs are rounded to fp16
// (2⁻¹¹ relative) and the states fed back are the rounded ones: 2e-3 relative.
TEST_F(RecurrentProgramTest, ATwoLayerLstmStepWithItsStatesInAndOut) {
    const size_t in = 6, H = 8, out = 5;
    // Several of these tensors have the same shape, so each gets its own seed: a mix-up between
    // layers or between input and recurrent weights then changes the outputs instead of passing
    // unseen.
    const auto w0i = lstmProgramWeights(4 * H * in, 1), w0h = lstmProgramWeights(4 * H * H, 2),
               b0 = lstmProgramWeights(4 * H, 3);
    // The second layer reads the first one's output, so its input weights are H wide rather than
    // `in` wide.
    const auto w1i = lstmProgramWeights(4 * H * H, 4), w1h = lstmProgramWeights(4 * H * H, 5),
               b1 = lstmProgramWeights(4 * H, 6);
    const auto wo = lstmProgramWeights(out * H, 7, 2.0), bo = lstmProgramWeights(out, 8);
    const auto h = static_cast<int64_t>(H);
    // `dtype` types the program's tensors and `arrays` the multi-arrays handed in and expected
    // back, so the two must name the same type.
    struct Variant {
        const char* name;
        std::string opset, dtype;
        MLMultiArrayDataType arrays;
        MilSpelling spelling;
        double tolerance;
    };
    // The first two rows differ in spelling alone and must meet the same reference within the same
    // tolerance.
    const Variant variants[] = {
        {"Fp32v10", "ios15", "fp32", MLMultiArrayDataType::float32, MilSpelling::v1_0, 1e-5},
        {"Fp32v13", "ios15", "fp32", MLMultiArrayDataType::float32, MilSpelling::v1_3, 1e-5},
        {"Fp16", "ios17", "fp16", MLMultiArrayDataType::float16, MilSpelling::v1_3, 2e-3},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        ProgramBundleWriter writer;
        // f refers into the writer, so what is assigned to it below is what writer.write later
        // puts in the bundle.
        auto& f = writer.function("main", v.opset);
        const std::string& t = v.dtype;
        f.parameters = {{"x", tensorType(t, {1, 1, 6})},
                        {"h0", tensorType(t, {1, h})},
                        {"c0", tensorType(t, {1, h})},
                        {"h1", tensorType(t, {1, h})},
                        {"c1", tensorType(t, {1, h})}};
        // Constants come before the statements that name them. The first lstm leaves direction and
        // recurrent activation out and the second spells them out, yet both are held to the same
        // forward, sigmoid reference, which pins the defaults. The second also leaves out
        // output_sequence: with one time step its output has the same shape either way.
        f.statements = {
            constantStatement("l0_ih", tensorLiteral(t, {4 * h, 6}, w0i, true)),
            constantStatement("l0_hh", tensorLiteral(t, {4 * h, h}, w0h, true)),
            constantStatement("l0_b", tensorLiteral(t, {4 * h}, b0, true)),
            constantStatement("l1_ih", tensorLiteral(t, {4 * h, h}, w1i, true)),
            constantStatement("l1_hh", tensorLiteral(t, {4 * h, h}, w1h, true)),
            constantStatement("l1_b", tensorLiteral(t, {4 * h}, b1, true)),
            constantStatement("head_w", tensorLiteral(t, {5, h}, wo, true)),
            constantStatement("head_b", tensorLiteral(t, {5}, bo)),
            lstmProgramStatement("l0", t, {1, 1, h}, h,
                                 {{"x", arg("x")},
                                  {"initial_h", arg("h0")},
                                  {"initial_c", arg("c0")},
                                  {"output_sequence", literalArg(scalarLiteral("bool", 1))}}),
            lstmProgramStatement("l1", t, {1, 1, h}, h,
                                 {{"x", arg("l0_y")},
                                  {"initial_h", arg("h1")},
                                  {"initial_c", arg("c1")},
                                  {"direction", literalArg(textLiteral("forward"))},
                                  {"recurrent_activation", literalArg(textLiteral("sigmoid"))}}),
            opStatement("logits", tensorType(t, {1, 1, 5}), "linear",
                        {{"bias", arg("head_b")}, {"weight", arg("head_w")}, {"x", arg("l1_y")}}),
        };
        f.outputs = {"logits", "l0_h", "l0_c", "l1_h", "l1_c"};
        // The variant's name goes into the path, so the three bundles do not overwrite one another
        // under root_.
        const auto model = MLModel::load(writer.write(root_ / (std::string(v.name) + ".mlmodelc"), v.spelling));
        // The order is h0, c0, h1, c1. The list of output names at the end of the step loop must
        // keep the same order.
        std::vector<LstmProgramValues> states(4, LstmProgramValues(H, 0.0));
        // With every state at zero, the recurrent weights would add nothing to the first layer's
        // first step, and a model ignoring initial_h would still match there.
        states[0] = lstmProgramWeights(H, 9);  // a non-zero first h0
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            LstmProgramValues x(in);
            // The arguments run 0 to 5, 7 to 12 and 14 to 19 over the three steps, so no step
            // repeats another's input.
            for (size_t i = 0; i < in; ++i) x[i] = std::sin(static_cast<double>(step * 7 + static_cast<int>(i)));
            const auto array = [&](const LstmProgramValues& values, std::vector<int64_t> shape) {
                return arrayValue(floats(std::move(shape), values, v.arrays));
            };
            const auto result = model->prediction(inputs({{"x", array(x, {1, 1, 6})},
                                                          {"h0", array(states[0], {1, h})},
                                                          {"c0", array(states[1], {1, h})},
                                                          {"h1", array(states[2], {1, h})},
                                                          {"c1", array(states[3], {1, h})}}));
            // The reference starts from the inputs as the model received them (fp16 ones rounded).
            const auto received = [&](const LstmProgramValues& values) {
                // Taking the same route as the model's inputs gives the same rounding. For example
                // sin(1) = 0.84147 has 1723/2048 = 0.84131 as its nearest fp16 value, a gap the
                // reference would otherwise count as model error.
                return valuesOf(*floats({static_cast<int64_t>(values.size())}, values, v.arrays));
            };
            const LstmProgramValues xs = received(x);
            // These start as the received states and are updated in place, so after the two calls
            // below they hold the expected outputs.
            LstmProgramValues wantH0 = received(states[0]), wantC0 = received(states[1]);
            LstmProgramValues wantH1 = received(states[2]), wantC1 = received(states[3]);
            lstmProgramDirection(xs, 1, in, w0i, w0h, b0, false, wantH0, wantC0, nullptr, H, 0);
            // Must follow the first layer's call, since wantH0 is by now that layer's new output
            // and serves as this one's x. With a single step the final h is the whole sequence,
            // hence the null pointer.
            lstmProgramDirection(wantH0, 1, H, w1i, w1h, b1, false, wantH1, wantC1, nullptr, H, 0);
            LstmProgramValues logits(out);
            // The head is a plain matrix product plus bias, with one row of H weights per output.
            for (size_t o = 0; o < out; ++o) {
                logits[o] = bo[o];
                for (size_t k = 0; k < H; ++k) logits[o] += wo[o * H + k] * wantH1[k];
            }
            const std::pair<const char*, const LstmProgramValues*> outputs[] = {
                {"logits", &logits}, {"l0_h", &wantH0}, {"l0_c", &wantC0}, {"l1_h", &wantH1}, {"l1_c", &wantC1}};
            for (const auto& [name, want] : outputs) {
                SCOPED_TRACE(name);
                const auto got = result->featureValue(name)->multiArrayValue();
                // The outputs must come back in the variant's own type: an fp16 program returning
                // fp32 arrays fails here even if its values are right.
                EXPECT_EQ(got->dataType(), v.arrays);
                lstmProgramExpectNear(valuesOf(*got), *want, v.tolerance);
            }
            // The next step starts from the states this one returned.
            const char* names[] = {"l0_h", "l0_c", "l1_h", "l1_c"};
            // The model's own states are fed back, not the expected ones. As the reference also
            // restarts from them, the tolerance covers one step's error and not a sum over three.
            for (size_t k = 0; k < 4; ++k) states[k] = valuesOf(*result->featureValue(names[k])->multiArrayValue());
        }
    }
}

// x [?, 1, 4] through a bidirectional layer of 3: each half's outputs sit at their own time step, the
// final h holds the forward half's last step and the backward half's first. Tolerance as above (fp32).
TEST_F(RecurrentProgramTest, ABidirectionalLayerOverASequenceGivenAtPrediction) {
    const size_t in = 4, H = 3;
    const auto h = static_cast<int64_t>(H);
    // The two directions use different seeds, so swapped halves cannot give the same result.
    const auto wi = lstmProgramWeights(4 * H * in, 11), wh = lstmProgramWeights(4 * H * H, 12),
               b = lstmProgramWeights(4 * H, 13);
    const auto wib = lstmProgramWeights(4 * H * in, 14), whb = lstmProgramWeights(4 * H * H, 15),
               bb = lstmProgramWeights(4 * H, 16);
    ProgramBundleWriter writer;
    // One pair per dimension of x: 1 to 16 time steps, a batch of 1 and 4 features. The lengths
    // tried below, 1, 3 and 6, lie inside.
    writer.inputMetadata["x"] = {{1, 1, 4}, {}, {{1, 16}, {1, 1}, {4, 4}}};
    auto& f = writer.function("main", "ios15");
    // The -1 leaves the sequence length open until prediction. h0 is 2h wide, with the forward
    // half first and the backward half after it.
    f.parameters = {{"x", tensorType("fp32", {-1, 1, 4})}, {"h0", tensorType("fp32", {1, 2 * h})}};
    // The helper adds the forward weights by prefix, while the backward ones are passed here by
    // hand. h0 serves as both initial_h and initial_c, and output_sequence is on because the test
    // compares every time step.
    f.statements = {
        constantStatement("fw_ih", tensorLiteral("fp32", {4 * h, 4}, wi, true)),
        constantStatement("fw_hh", tensorLiteral("fp32", {4 * h, h}, wh, true)),
        constantStatement("fw_b", tensorLiteral("fp32", {4 * h}, b, true)),
        constantStatement("bw_ih", tensorLiteral("fp32", {4 * h, 4}, wib, true)),
        constantStatement("bw_hh", tensorLiteral("fp32", {4 * h, h}, whb, true)),
        constantStatement("bw_b", tensorLiteral("fp32", {4 * h}, bb, true)),
        lstmProgramStatement("fw", "fp32", {-1, 1, 2 * h}, 2 * h,
                             {{"x", arg("x")},
                              {"initial_h", arg("h0")},
                              {"initial_c", arg("h0")},
                              {"direction", literalArg(textLiteral("bidirectional"))},
                              {"output_sequence", literalArg(scalarLiteral("bool", 1))},
                              {"weight_ih_back", arg("bw_ih")},
                              {"weight_hh_back", arg("bw_hh")},
                              {"bias_back", arg("bw_b")}}),
    };
    f.outputs = {"fw_y", "fw_h", "fw_c"};
    const auto model = MLModel::load(writer.write(root_ / "Bidirectional.mlmodelc", MilSpelling::v1_3));
    // One loaded model serves three lengths in turn, so nothing sized for one prediction may carry
    // over to the next. At length 1 the first and last steps coincide.
    for (size_t steps : {size_t{1}, size_t{3}, size_t{6}}) {
        SCOPED_TRACE(std::to_string(steps) + " steps");
        LstmProgramValues x(steps * in);
        // The reference reads these doubles unrounded. Values within 1.5 move by less than 1e-7
        // when stored as fp32, far below the 1e-5 allowed.
        for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(static_cast<double>(i) * 0.9) * 1.5;
        const LstmProgramValues h0 = {0.5, -0.25, 0.125, -0.5, 0.75, 0.25};
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({static_cast<int64_t>(steps), 1, 4}, x))},
                                                      {"h0", arrayValue(floats({1, 6}, h0))}}));
        LstmProgramValues sequence(steps * 2 * H), finalH(2 * H), finalC(2 * H);
        for (size_t d = 0; d < 2; ++d) {
            // Cuts out one direction's initial state: elements 0 to 2 for d = 0, and 3 to 5, that
            // is -0.5, 0.75, 0.25, for d = 1.
            LstmProgramValues hd(h0.begin() + static_cast<long>(d * H), h0.begin() + static_cast<long>((d + 1) * H));
            // The program passes h0 as initial_c too, so c starts as a copy, taken before the call
            // below changes hd.
            LstmProgramValues cd = hd;
            // Both directions write into the same `sequence`, forward into columns 0 to 2 of each
            // row and backward into 3 to 5, so neither overwrites the other.
            lstmProgramDirection(x, steps, in, d == 0 ? wi : wib, d == 0 ? wh : whb, d == 0 ? b : bb, d == 1, hd, cd,
                                 &sequence, 2 * H, d * H);
            // For 3 steps, the forward half of finalH equals row 2 of the sequence and the
            // backward half equals row 0.
            for (size_t j = 0; j < H; ++j) {
                finalH[d * H + j] = hd[j];
                finalC[d * H + j] = cd[j];
            }
        }
        // The value comparison sees just the element count, so a transposed shape such as [1,
        // steps, 6] has to be caught here.
        EXPECT_EQ(result->featureValue("fw_y")->multiArrayValue()->shape(),
                  (std::vector<int64_t>{static_cast<int64_t>(steps), 1, 6}));
        lstmProgramExpectNear(valuesOf(*result->featureValue("fw_y")->multiArrayValue()), sequence, 1e-5);
        lstmProgramExpectNear(valuesOf(*result->featureValue("fw_h")->multiArrayValue()), finalH, 1e-5);
        lstmProgramExpectNear(valuesOf(*result->featureValue("fw_c")->multiArrayValue()), finalC, 1e-5);
    }
}

// A hostile lstm fails to load with MLModelError naming the bundle, the function, the op, its name and line.
TEST_F(RecurrentProgramTest, HostileLayersNameTheModelOpAndLine) {
    // `extra` joins the arguments common to the cases, and `fragment` is the text this case's
    // message must hold besides the shared ones.
    struct Case {
        const char* label;
        std::vector<int64_t> inputWeight;
        int64_t width;  // of the states
        std::vector<std::pair<std::string, MilArgument>> extra;
        std::string fragment;
    };
    // With 4 input features and a hidden size of 2, the right input weights are [8, 4]. Each case
    // breaks one thing: 5 columns for 4 features; 6 rows, which is 3 * 2 and not 4 * 2; no
    // backward weights, with states 4 wide so that they do fit two directions; or the activation
    // name, with the shapes right.
    const Case cases[] = {
        {"weights of the wrong shape", {8, 5}, 2, {}, "weight_ih"},
        {"weights of three gates", {6, 4}, 2, {}, "weight_ih"},
        {"bidirectional without the _back weights",
         {8, 4},
         4,
         {{"direction", literalArg(textLiteral("bidirectional"))}},
         "weight_ih_back"},
        {"an unknown activation name", {8, 4}, 2, {{"activation", literalArg(textLiteral("swish"))}}, "swish"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", tensorType("fp32", {2, 1, 4})}, {"h0", tensorType("fp32", {1, c.width})}};
        // Handles two dimensions, which is what the input weights have: {8, 5} gives 40 values, so
        // the literal is filled to match even a wrong shape.
        const auto count = [](const std::vector<int64_t>& d) { return static_cast<size_t>(d[0] * d[1]); };
        std::vector<std::pair<std::string, MilArgument>> arguments = {
            {"x", arg("x")}, {"initial_h", arg("h0")}, {"initial_c", arg("h0")}};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        // The recurrent weights and bias fit a hidden size of 2 throughout, and the results leave
        // their width open with -1, so the declared types do not add a second conflict.
        f.statements = {
            constantStatement("bad_ih",
                              tensorLiteral("fp32", c.inputWeight, lstmProgramWeights(count(c.inputWeight), 1), true)),
            constantStatement("bad_hh", tensorLiteral("fp32", {8, 2}, lstmProgramWeights(16, 2), true)),
            constantStatement("bad_b", tensorLiteral("fp32", {8}, lstmProgramWeights(8, 3))),
            lstmProgramStatement("bad", "fp32", {1, 1, -1}, -1, arguments),
        };
        f.outputs = {"bad_h"};
        // Written outside the checked call below, so a failure to write the bundle cannot pass for
        // the refusal under test. The counter keeps the bundle names distinct.
        const auto bundle =
            writer.write(root_ / ("HostileLstm" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        std::string message;
        EXPECT_EQ(errorKind([&] { MLModel::load(bundle); }, &message), MLModelError::Kind::generic);
        // The quotes around the op's name matter: a bare bad would also be found inside bad_ih or
        // bad_h.
        for (const std::string& fragment : {bundle.filename().string(), std::string("\"main\""), std::string("`lstm`"),
                                            std::string("\"bad\""), std::string("line"), c.fragment})
            EXPECT_NE(message.find(fragment), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace coreml::testing
