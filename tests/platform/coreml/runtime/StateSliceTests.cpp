// A prediction converts a state's content from its fp16 buffer only where an op reads it, and writes
// back only what a slice_update replaced: every case here must give what converting each whole state
// in and writing each written state whole back gives, bit for bit, over dense and strided buffers,
// twice in a row (the second time over buffers the caller changed in between, so that a value left
// from the first prediction shows).
#include "platform/coreml/Half.hpp"
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"

#include <algorithm>
#include <cmath>

namespace coreml::testing {
namespace {

using StateSliceArguments = std::vector<std::pair<std::string, programkit::MilArgument>>;

// Both states are [2, 3, 4]; a slice_update writes x/3 (computed in fp32, so that the state rounds it)
// at [0, at, 1:3].
const std::vector<int64_t> kStateSliceDims{2, 3, 4};
// The product of the dims, 2 * 3 * 4; the buffers, the fill loops and the generated contents all
// take their length from it.
constexpr int64_t kStateSliceCount = 24;

// Rounds through the same Half.hpp conversions that the bit comparisons use, so expected values
// carry a half's rounding while staying in double. Applying it to a value that is already a half
// changes nothing.
double stateSliceHalf(double value) {
    return platform::halfBitsToFloat(platform::floatToHalfBits(static_cast<float>(value)));
}
// The half nearest 1/3 is 0.333251953125, not 0.333..., so expected values must multiply by this
// constant to match the mul in the prelude.
const double kStateSliceThird = stateSliceHalf(1.0 / 3.0);

// Row-major position in the dense layout: (0, 1, 2) gives (0 * 3 + 1) * 4 + 2 = 6 and the last
// element (1, 2, 3) gives 23. There is no bounds check, so callers keep i < 2, j < 3 and k < 4.
int64_t stateSliceIndex(int64_t i, int64_t j, int64_t k) { return (i * 3 + j) * 4 + k; }

// The statement has no result, hence the empty first field; later statements see the write by
// reading the state again.
MilStatement stateSliceWrite(const std::string& state, const std::string& data, const std::string& name) {
    return MilStatement{{}, "write_state", {{"data", arg(data)}, {"input", arg(state)}}, name, std::nullopt};
}

// The result is declared fp16 with the full state shape, so it fits s and t alike but no state of
// another shape.
MilStatement stateSliceRead(const std::string& name, const std::string& state) {
    return opStatement(name, tensorType("fp16", kStateSliceDims), "read_state", {{"input", arg(state)}});
}

// begin, end and update are names of values defined earlier in the function, not literals, which
// lets the box depend on the run-time input at.
MilStatement stateSliceUpdate(const std::string& name, const std::string& x, const std::string& begin,
                              const std::string& end, const std::string& update) {
    return opStatement(name, tensorType("fp16", kStateSliceDims), "slice_update",
                       {{"begin", arg(begin)}, {"end", arg(end)}, {"update", arg(update)}, {"x", arg(x)}});
}

// Refers to the constant to32, so it can only follow the prelude. Casting to fp32 before output
// keeps digits that an fp16 output would round away.
MilStatement stateSliceFp32(const std::string& name, const std::string& x, std::vector<int64_t> dims) {
    return opStatement(name, tensorType("fp32", std::move(dims)), "cast", {{"dtype", arg("to32")}, {"x", arg(x)}});
}

// The caller gives dims itself, and they must agree with the box and stride: 1:4 with stride 1 is
// 3 elements, 5 down to 0 (exclusive) with stride -2 is also 3 (5, 3, 1).
MilStatement stateSliceOf(const std::string& name, const std::string& x, std::vector<int64_t> dims,
                          const std::string& begin, const std::string& end, const std::string& stride = "") {
    StateSliceArguments arguments{{"begin", arg(begin)}, {"end", arg(end)}, {"x", arg(x)}};
    // An empty name leaves the stride argument out altogether, which exercises the op's default
    // stride.
    if (!stride.empty()) arguments.emplace_back("stride", arg(stride));
    return opStatement(name, tensorType("fp16", std::move(dims)), "slice_by_index", std::move(arguments));
}

// The statements every case starts with: u = x/3 [1, 1, 2], begin/end of [0, at, 1:3], the same box
// one further along (2:4) as begin2/end2, and constants.
std::vector<MilStatement> stateSlicePrelude() {
    // Statements stand in definition order, since later ones name the results of earlier ones.
    // With at = 2, begin is [0, 2, 1] and end is begin + [1, 1, 2] = [1, 3, 3]; begin2 is [0, 2,
    // 2] and end2 is [1, 3, 4]. The two boxes share column 2, which the overlap cases depend on.
    return {
        constantStatement("to32", textLiteral("fp32")),
        constantStatement("third", scalarLiteral("fp16", kStateSliceThird)),
        opStatement("u", tensorType("fp16", {1, 1, 2}), "mul", {{"x", arg("x")}, {"y", arg("third")}}),
        opStatement("minus", tensorType("fp16", {1, 1, 2}), "sub", {{"x", arg("x")}, {"y", arg("u")}}),
        constantStatement("zero", tensorLiteral("int32", {1}, {0})),
        constantStatement("one", tensorLiteral("int32", {1}, {1})),
        constantStatement("two", tensorLiteral("int32", {1}, {2})),
        constantStatement("axis", scalarLiteral("int32", 0)),
        constantStatement("interleave", scalarLiteral("bool", 0)),
        opStatement(
            "begin", tensorType("int32", {3}), "concat",
            {{"axis", arg("axis")}, {"interleave", arg("interleave")}, {"values", tupleArg({"zero", "at", "one"})}}),
        opStatement(
            "begin2", tensorType("int32", {3}), "concat",
            {{"axis", arg("axis")}, {"interleave", arg("interleave")}, {"values", tupleArg({"zero", "at", "two"})}}),
        constantStatement("extent", tensorLiteral("int32", {3}, {1, 1, 2})),
        opStatement("end", tensorType("int32", {3}), "add", {{"x", arg("begin")}, {"y", arg("extent")}}),
        opStatement("end2", tensorType("int32", {3}), "add", {{"x", arg("begin2")}, {"y", arg("extent")}}),
    };
}

using StateSliceValues = std::vector<double>;

// What one prediction starts from: both states, the two values of x and the position.
struct StateSliceStart {
    StateSliceValues s, t;
    std::vector<double> x;
    // Index into the middle dimension, so it must stay within 0 to 2 for the boxes to fit the
    // state.
    int64_t at = 0;

    // The fp32 values u = x/3 and x - u as the function computes them.
    double u(size_t i) const { return static_cast<float>(stateSliceHalf(x[i]) * kStateSliceThird); }
    // Subtracts the unrounded u. For x = 1000, u is 333.251953125 and the difference 666.748046875
    // rounds to the half 666.5; taking u as the half 333.25 would give 666.75, exactly midway
    // between two halves, and could round the other way.
    double minus(size_t i) const { return static_cast<float>(stateSliceHalf(x[i]) - u(i)); }
    // `content` with [0, at, first:first + 2] replaced by `values`, rounded as a state stores them.
    StateSliceValues updated(StateSliceValues content, int64_t first, double a, double b) const {
        // content is a by-value copy, so the caller's start values stay intact for later
        // expectations. first + 1 must be at most 3: the cases use 1 and 2.
        content[static_cast<size_t>(stateSliceIndex(0, at, first))] = stateSliceHalf(a);
        content[static_cast<size_t>(stateSliceIndex(0, at, first + 1))] = stateSliceHalf(b);
        return content;
    }
    // For x = 7, u is 2.332763671875 but the state holds the half 2.33203125; this gives the
    // second number, withUnroundedU the first.
    StateSliceValues withU(const StateSliceValues& content) const { return updated(content, 1, u(0), u(1)); }
    // As withU, u left in fp32 (the slice_update's own result, before a state rounds it).
    StateSliceValues withUnroundedU(StateSliceValues content) const {
        content[static_cast<size_t>(stateSliceIndex(0, at, 1))] = u(0);
        content[static_cast<size_t>(stateSliceIndex(0, at, 2))] = u(1);
        return content;
    }
};

// What the prediction gives: its outputs (fp32) and the states after it.
struct StateSliceEnd {
    // Keyed by output name. The test walks this map, so an output left out here is not compared.
    std::map<std::string, StateSliceValues> outputs;
    // Both must be set in every expectation, even for a state the case doesn't touch or a run that
    // fails, because the test compares both buffers after each run.
    StateSliceValues s, t;
};

// One program body with a function that computes its result from the start values alone. The
// expectation is called anew for each start, so it must not depend on a particular at or x.
struct StateSliceCase {
    // Shown in the trace of a failing check, together with the layout and the position.
    std::string label;
    std::vector<MilStatement> statements;  // after the prelude
    std::vector<std::pair<std::string, std::vector<int64_t>>> outputs;
    std::function<StateSliceEnd(const StateSliceStart&)> expected;
    // When true, run must raise a generic error; the outputs are then not looked at, but the
    // states still are.
    bool fails = false;
};

// Elements [i0:i1, j0:j1, k0:k1] in row-major order.
StateSliceValues stateSliceBox(const StateSliceValues& content, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                               int64_t k0, int64_t k1) {
    // The upper bounds are exclusive, as in slice_by_index, so 1, 2, 0, 3, 1, 4 yields 1 * 3 * 3 =
    // 9 values.
    StateSliceValues out;
    for (int64_t i = i0; i < i1; ++i)
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t k = k0; k < k1; ++k) out.push_back(content[static_cast<size_t>(stateSliceIndex(i, j, k))]);
    return out;
}

// The statements may use the prelude's names and the parameters x, at, s and t, and must not
// define those names again. A new case should leave its states' expected content exact, since it
// is compared bit for bit.
std::vector<StateSliceCase> stateSliceCases() {
    const auto whole = [](const std::string& name, const std::string& x) {
        return stateSliceFp32(name, x, kStateSliceDims);
    };
    std::vector<StateSliceCase> cases;
    // Three partial reads of one state, two of them through a view of another shape, so positions
    // must be mapped back to the state's own dimensions. No write follows, so both states must
    // keep their bits.
    cases.push_back(
        {"slices of a read, through a reshape, with negative and wide strides",
         {stateSliceRead("r", "s"), constantStatement("b1", tensorLiteral("int32", {3}, {1, 0, 1})),
          constantStatement("e1", tensorLiteral("int32", {3}, {2, 3, 4})),
          stateSliceOf("o1", "r", {1, 3, 3}, "b1", "e1"),
          constantStatement("flatShape", tensorLiteral("int32", {2}, {6, 4})),
          opStatement("flat", tensorType("fp16", {6, 4}), "reshape", {{"shape", arg("flatShape")}, {"x", arg("r")}}),
          constantStatement("b2", tensorLiteral("int32", {2}, {5, 3})),
          constantStatement("e2", tensorLiteral("int32", {2}, {0, 0})),
          constantStatement("s2", tensorLiteral("int32", {2}, {-2, -1})),
          stateSliceOf("o2", "flat", {3, 3}, "b2", "e2", "s2"),
          constantStatement("b3", tensorLiteral("int32", {2}, {0, 0})),
          constantStatement("e3", tensorLiteral("int32", {2}, {6, 4})),
          constantStatement("s3", tensorLiteral("int32", {2}, {5, 2})),
          stateSliceOf("o3", "flat", {2, 2}, "b3", "e3", "s3"), stateSliceFp32("p1", "o1", {1, 3, 3}),
          stateSliceFp32("p2", "o2", {3, 3}), stateSliceFp32("p3", "o3", {2, 2})},
         {{"p1", {1, 3, 3}}, {"p2", {3, 3}}, {"p3", {2, 2}}},
         [](const StateSliceStart& a) {
             const auto& s = a.s;
             StateSliceValues p2;
             // Begin 5, 3 with strides -2, -1 and exclusive ends 0, 0 visits rows 5, 3, 1 and
             // columns 3, 2, 1, in that order. Row 0 and column 0 are left out because the end is
             // exclusive.
             for (int64_t row : {5, 3, 1})
                 for (int64_t column : {3, 2, 1}) p2.push_back(s[static_cast<size_t>(row * 4 + column)]);
             // Strides 5 and 2 from 0, 0 pick rows 0 and 5 and columns 0 and 2: elements 0, 2, 5 *
             // 4 = 20 and 22, the last being the infinity in the generated content.
             return StateSliceEnd{
                 {{"p1", stateSliceBox(s, 1, 2, 0, 3, 1, 4)}, {"p2", p2}, {"p3", {s[0], s[2], s[20], s[22]}}},
                 a.s,
                 a.t};
         }});
    // r is cast after the write, yet must still show the content from before it: a read is a
    // snapshot, not a view of the state. n keeps its fp32 digits while the state gets the rounded
    // ones.
    cases.push_back({"a slice written back",
                     {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"),
                      stateSliceWrite("s", "n", "w"), whole("before", "r"), whole("unrounded", "n")},
                     {{"before", kStateSliceDims}, {"unrounded", kStateSliceDims}},
                     [](const StateSliceStart& a) {
                         const StateSliceValues unrounded = a.withUnroundedU(a.s);
                         return StateSliceEnd{{{"before", a.s}, {"unrounded", unrounded}}, a.withU(a.s), a.t};
                     }});
    // The slice_update makes a new value and nothing writes it, so the second read has to give the
    // old content and the buffer must come out unchanged.
    cases.push_back({"a slice replaced in the content read, the state read again and never written",
                     {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"),
                      stateSliceRead("again", "s"), whole("again32", "again"), whole("unrounded", "n")},
                     {{"again32", kStateSliceDims}, {"unrounded", kStateSliceDims}},
                     [](const StateSliceStart& a) {
                         const StateSliceValues unrounded = a.withUnroundedU(a.s);
                         return StateSliceEnd{{{"again32", a.s}, {"unrounded", unrounded}}, a.s, a.t};
                     }});
    // n and the read after its write differ in precision: the state's copy is rounded to halves,
    // while n still has to show the fp32 values. Handing n itself to the second read would
    // therefore fail this case.
    cases.push_back(
        {"a slice written back, the state read while what was written is still read",
         {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"), stateSliceWrite("s", "n", "w"),
          stateSliceRead("after", "s"), whole("after32", "after"), whole("unrounded", "n")},
         {{"after32", kStateSliceDims}, {"unrounded", kStateSliceDims}},
         [](const StateSliceStart& a) {
             const StateSliceValues unrounded = a.withUnroundedU(a.s);
             return StateSliceEnd{{{"after32", a.withU(a.s)}, {"unrounded", unrounded}}, a.withU(a.s), a.t};
         }});
    // The box [1:2, 1:3] of the [6, 4] shape is elements 5 and 6, which is (0, 1, 1:3) of the
    // state. Its position is constant, so it doesn't follow at. With no outputs of its own, the
    // case is judged by the state alone.
    cases.push_back(
        {"a slice replaced through a reshape of the content read, written back",
         {stateSliceRead("r", "s"), constantStatement("flatShape", tensorLiteral("int32", {2}, {6, 4})),
          opStatement("flat", tensorType("fp16", {6, 4}), "reshape", {{"shape", arg("flatShape")}, {"x", arg("r")}}),
          constantStatement("rowShape", tensorLiteral("int32", {2}, {1, 2})),
          opStatement("u2", tensorType("fp16", {1, 2}), "reshape", {{"shape", arg("rowShape")}, {"x", arg("u")}}),
          constantStatement("fb", tensorLiteral("int32", {2}, {1, 1})),
          constantStatement("fe", tensorLiteral("int32", {2}, {2, 3})),
          opStatement("fn", tensorType("fp16", {6, 4}), "slice_update",
                      {{"begin", arg("fb")}, {"end", arg("fe")}, {"update", arg("u2")}, {"x", arg("flat")}}),
          constantStatement("stateShape", tensorLiteral("int32", {3}, {2, 3, 4})),
          opStatement("back", tensorType("fp16", kStateSliceDims), "reshape",
                      {{"shape", arg("stateShape")}, {"x", arg("fn")}}),
          stateSliceWrite("s", "back", "w")},
         {},
         [](const StateSliceStart& a) {
             StateSliceValues s = a.s;
             // The middle index is the literal 1 rather than a.at, because the flat box is fixed;
             // for the start with at = 2 the two differ.
             s[static_cast<size_t>(stateSliceIndex(0, 1, 1))] = stateSliceHalf(a.u(0));
             s[static_cast<size_t>(stateSliceIndex(0, 1, 2))] = stateSliceHalf(a.u(1));
             return StateSliceEnd{{}, s, a.t};
         }});
    // The first write covers columns 1 and 2, the second 2 and 3, so column 2 must end with the
    // later value. r and r2 are sliced after both writes and must still show the content as of
    // their own reads.
    cases.push_back(
        {"written twice over overlapping slices, read in between",
         {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"), stateSliceWrite("s", "n", "w1"),
          stateSliceRead("r2", "s"), stateSliceUpdate("n2", "r2", "begin2", "end2", "minus"),
          stateSliceWrite("s", "n2", "w2"), constantStatement("b", tensorLiteral("int32", {3}, {0, 0, 0})),
          constantStatement("e", tensorLiteral("int32", {3}, {1, 3, 4})),
          stateSliceOf("seen", "r2", {1, 3, 4}, "b", "e"), stateSliceOf("old", "r", {1, 3, 4}, "b", "e"),
          stateSliceFp32("seen32", "seen", {1, 3, 4}), stateSliceFp32("old32", "old", {1, 3, 4})},
         {{"seen32", {1, 3, 4}}, {"old32", {1, 3, 4}}},
         [](const StateSliceStart& a) {
             const StateSliceValues first = a.withU(a.s);
             // Starts from the rounded first content, as r2 reads the state after w1. Row at ends
             // as: column 0 untouched, column 1 from u, columns 2 and 3 from x - u.
             const StateSliceValues second = a.updated(first, 2, a.minus(0), a.minus(1));
             return StateSliceEnd{
                 {{"seen32", stateSliceBox(first, 0, 1, 0, 3, 0, 4)}, {"old32", stateSliceBox(a.s, 0, 1, 0, 3, 0, 4)}},
                 second,
                 a.t};
         }});
    // No read precedes the write, and the written value is not built from the state, so the whole
    // buffer has to be replaced rather than a slice of it.
    cases.push_back(
        {"written without being read, then read",
         {constantStatement("reps", tensorLiteral("int32", {3}, {2, 3, 2})),
          opStatement("filled", tensorType("fp16", kStateSliceDims), "tile", {{"reps", arg("reps")}, {"x", arg("u")}}),
          stateSliceWrite("s", "filled", "w"), stateSliceRead("r", "s"), whole("after", "r")},
         {{"after", kStateSliceDims}},
         [](const StateSliceStart& a) {
             StateSliceValues filled;
             // Tiling [1, 1, 2] by 2, 3, 2 repeats the pair along the last dimension. That
             // dimension has 4 elements, an even number, so the parity of the flat index picks the
             // right half of the pair.
             for (int64_t i = 0; i < kStateSliceCount; ++i) filled.push_back(stateSliceHalf(a.u(i % 2)));
             return StateSliceEnd{{{"after", filled}}, filled, a.t};
         }});
    // Here y is the state's content after the update, so its fp32 cast shows rounded values,
    // unlike a cast of n. The second read goes out as fp16 without a cast, which needs the full
    // content converted.
    cases.push_back({"read whole after a slice was written, by coreml_update_state and as an fp16 output",
                     {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"),
                      opStatement("y", tensorType("fp16", kStateSliceDims), "coreml_update_state",
                                  {{"state", arg("s")}, {"value", arg("n")}}),
                      stateSliceRead("after", "s"), whole("y32", "y")},
                     {{"y32", kStateSliceDims}, {"after", kStateSliceDims}},
                     [](const StateSliceStart& a) {
                         return StateSliceEnd{{{"y32", a.withU(a.s)}, {"after", a.withU(a.s)}}, a.withU(a.s), a.t};
                     }});
    // t receives s's content plus a slice, so all of t changes; writing back only the replaced box
    // would leave t's old values elsewhere. Then s takes content read from t, which differs from
    // s's own in both boxes.
    cases.push_back({"one state's content with a slice replaced written into the other, which is written too",
                     {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"),
                      stateSliceWrite("t", "n", "wt"), stateSliceRead("rt", "t"),
                      stateSliceUpdate("nt", "rt", "begin2", "end2", "minus"), stateSliceWrite("s", "nt", "ws")},
                     {},
                     [](const StateSliceStart& a) {
                         const StateSliceValues t = a.withU(a.s);
                         // t stops at the first update, while s also gets the second, overlapping
                         // one.
                         return StateSliceEnd{{}, a.updated(t, 2, a.minus(0), a.minus(1)), t};
                     }});
    // One read needs a single element and the other the full state, so converting what the slice
    // needs must not leave the other read incomplete.
    cases.push_back(
        {"read twice, one read sliced, the other taken whole by another op",
         {stateSliceRead("r1", "t"), stateSliceRead("r2", "t"),
          constantStatement("b", tensorLiteral("int32", {3}, {1, 2, 3})),
          constantStatement("e", tensorLiteral("int32", {3}, {2, 3, 4})),
          stateSliceOf("corner", "r1", {1, 1, 1}, "b", "e"),
          opStatement("sum", tensorType("fp16", kStateSliceDims), "add", {{"x", arg("r2")}, {"y", arg("corner")}}),
          whole("sum32", "sum"), stateSliceFp32("corner32", "corner", {1, 1, 1})},
         {{"sum32", kStateSliceDims}, {"corner32", {1, 1, 1}}},
         [](const StateSliceStart& a) {
             const double corner = a.t[static_cast<size_t>(stateSliceIndex(1, 2, 3))];
             StateSliceValues sum;
             // The two halves add exactly in double, so the cast to float is the single rounding,
             // as in an fp32 addition.
             for (double v : a.t) sum.push_back(static_cast<float>(v + corner));
             return StateSliceEnd{{{"sum32", sum}, {"corner32", {corner}}}, a.s, a.t};
         }});
    // Adding 3 to the middle index gives row 4 for at = 1 and row 5 for at = 2, both outside the 3
    // rows. The fault comes after both write_state ops, so their effect must not reach the
    // caller's buffers.
    cases.push_back(
        {"a fault after both states took a slice leaves them as they were",
         {stateSliceRead("r", "s"), stateSliceUpdate("n", "r", "begin", "end", "u"), stateSliceWrite("s", "n", "w"),
          stateSliceWrite("t", "n", "wt"), constantStatement("past", tensorLiteral("int32", {3}, {0, 3, 0})),
          opStatement("far", tensorType("int32", {3}), "add", {{"x", arg("begin")}, {"y", arg("past")}}),
          opStatement("farEnd", tensorType("int32", {3}), "add", {{"x", arg("end")}, {"y", arg("past")}}),
          stateSliceUpdate("bad", "n", "far", "farEnd", "u"), whole("bad32", "bad")},
         {{"bad32", kStateSliceDims}},
         [](const StateSliceStart& a) {
             return StateSliceEnd{{}, a.s, a.t};
         },
         true});
    return cases;
}

// The state buffers a caller hands over: dense, or with the last two dimensions' strides swapped.
struct StateSliceBuffers {
    // Declared before arrays, so the vectors are destroyed after this struct's references to the
    // arrays made over them. They must not be resized, since make was given their data pointers.
    std::vector<uint16_t> sStorage = std::vector<uint16_t>(kStateSliceCount),
                          tStorage = std::vector<uint16_t>(kStateSliceCount);
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;

    explicit StateSliceBuffers(bool strided) {
        // Strided, element (i, j, k) sits at 12i + j + 3k: (0, 1, 2) is at 7 instead of 6. Both
        // layouts fill offsets 0 to 23 without gaps, so 24 halves suffice for either.
        const std::vector<int64_t> strides = strided ? std::vector<int64_t>{12, 1, 3} : std::vector<int64_t>{12, 4, 1};
        arrays["s"] = MLMultiArray::make(sStorage.data(), kStateSliceDims, MLMultiArrayDataType::float16, strides, {});
        arrays["t"] = MLMultiArray::make(tStorage.data(), kStateSliceDims, MLMultiArrayDataType::float16, strides, {});
    }
    void fill(const std::string& name, const StateSliceValues& values) {
        // Goes through setValue with the element index instead of the storage, so one list of
        // values serves both layouts.
        for (int64_t i = 0; i < kStateSliceCount; ++i) arrays[name]->setValue(i, values[static_cast<size_t>(i)]);
    }
    // The stored halves in row-major order.
    std::vector<uint16_t> bits(const std::string& name) const {
        // Reads raw halves at storageOffset, with no conversion to float, so the comparison sees
        // the exact stored bits whichever the strides are.
        const MLMultiArray& array = *arrays.at(name);
        std::vector<uint16_t> out;
        for (int64_t i = 0; i < kStateSliceCount; ++i)
            out.push_back(array.dataAs<const uint16_t>()[array.storageOffset(i)]);
        return out;
    }
};

// Comparing bits tells -0.0 from 0.0, which compare equal as doubles. It also rounds, so an fp32
// value and its half give the same bits.
std::vector<uint16_t> stateSliceBits(const StateSliceValues& values) {
    std::vector<uint16_t> out;
    for (double v : values) out.push_back(platform::floatToHalfBits(static_cast<float>(v)));
    return out;
}

// Halves of many magnitudes and both signs, zeros of both signs and an infinity among them.
StateSliceValues stateSliceContent(double seed) {
    // i % 5 - 2 runs from -2 to 2, scaling the sine by 0.01 up to 100. Values are rounded here, so
    // what is stored and what is expected start out identical.
    StateSliceValues values;
    for (int64_t i = 0; i < kStateSliceCount; ++i)
        values.push_back(stateSliceHalf(std::sin(static_cast<double>(i) * 1.7 + seed) *
                                        std::pow(10.0, static_cast<double>(i % 5) - 2)));
    // Elements 3 and 22 lie outside the rows that the slice updates touch (block 0, rows 1 and 2),
    // so these special values must survive them. Element 7 falls in the 2:4 box when at is 1.
    values[3] = -0.0;
    values[7] = 0.0;
    values[22] = -INFINITY;
    return values;
}

class StateSliceTest : public CoreMLModelTest {};

TEST_F(StateSliceTest, APredictionGivesWhatWholeConversionGives) {
    // Gives each case its own bundle directory, so no case loads what another wrote.
    int bundleNumber = 0;
    for (const StateSliceCase& c : stateSliceCases()) {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"x", tensorType("fp16", {1, 1, 2})},
                        {"at", tensorType("int32", {1})},
                        {"s", MilType{"fp16", kStateSliceDims, true}},
                        {"t", MilType{"fp16", kStateSliceDims, true}}};
        // The prelude has to come first, because the case's statements refer to its results by
        // name.
        f.statements = stateSlicePrelude();
        f.statements.insert(f.statements.end(), c.statements.begin(), c.statements.end());
        // A function returns something: x/3 stands in where a case has no output of its own.
        f.statements.push_back(stateSliceFp32("u32", "u", {1, 1, 2}));
        // u32 comes first in the output list but is not in the expected map, so its value goes
        // unchecked.
        f.outputs = {"u32"};
        for (const auto& [name, dims] : c.outputs) f.outputs.push_back(name);
        const auto path =
            writer.write(root_ / ("Slices" + std::to_string(bundleNumber++) + ".mlmodelc"), MilSpelling::v1_3);
        const auto bundle = openBundle(path);
        const MLModelDescription description = bundle->describe("main");
        for (const bool strided : {false, true}) {
            // Made once per layout and kept for both starts, since a fresh executor for each run
            // could not show a value left over from the first.
            const auto executor = bundle->makeExecutor("main", description, MLModelConfiguration{});
            StateSliceBuffers buffers(strided);
            // The starts differ in contents, x and at, so stale data, a stale slice or a stale
            // position would each give a different result. Their x values make u inexact as a
            // half: 1000 gives 333.251953125, stored as 333.25.
            const StateSliceStart starts[] = {{stateSliceContent(0.4), stateSliceContent(2.9), {7, -0.1}, 1},
                                              {stateSliceContent(1.3), stateSliceContent(-0.6), {1000, 3}, 2}};
            for (const StateSliceStart& start : starts) {
                SCOPED_TRACE(c.label + (strided ? ", strided" : ", dense") + ", at " + std::to_string(start.at));
                // Overwrites the same buffers the previous run wrote into, so the next run must
                // take its content from them again.
                buffers.fill("s", start.s);
                buffers.fill("t", start.t);
                const std::map<std::string, MLFeatureValue> given{
                    {"x", arrayValue(floats({1, 1, 2}, start.x, MLMultiArrayDataType::float16))},
                    {"at", arrayValue(floats({1}, {static_cast<double>(start.at)}, MLMultiArrayDataType::int32))}};
                const std::string name = "main";
                const Invocation invocation{name, description, given, &buffers.arrays, nullptr};
                // Computed from the start values, not from the buffers, so the result of the
                // earlier run can't leak into the expectation.
                const StateSliceEnd want = c.expected(start);
                if (c.fails) {
                    EXPECT_EQ(errorKind([&] { executor->run(invocation); }), MLModelError::Kind::generic);
                } else {
                    const auto outputs = executor->run(invocation);
                    for (const auto& [output, values] : want.outputs) {
                        SCOPED_TRACE(output);
                        // An ASSERT, because the lookups below need the entry; a missing output
                        // ends the whole test here.
                        ASSERT_TRUE(outputs.contains(output));
                        // Catches a wrong sign of zero, which the comparison of doubles below
                        // would accept.
                        EXPECT_EQ(stateSliceBits(valuesOf(*outputs.at(output).multiArrayValue())),
                                  stateSliceBits(values));
                        // Catches lost or extra fp32 precision that the bits above hide:
                        // 2.332763671875 and 2.33203125 are the same half but different doubles.
                        EXPECT_EQ(valuesOf(*outputs.at(output).multiArrayValue()), values);
                    }
                }
                // Runs for failing cases too, where it shows that neither state was partly
                // updated.
                EXPECT_EQ(buffers.bits("s"), stateSliceBits(want.s));
                EXPECT_EQ(buffers.bits("t"), stateSliceBits(want.t));
            }
        }
    }
}

// Only the positions a slice_update replaced go back into the buffer: every other one keeps its bits,
// signalling NaNs (which a round trip through float would quiet) and their payloads included.
TEST_F(StateSliceTest, OnlyReplacedPositionsAreRoundedBack) {
    // A cache of four halves in which the update replaces position 1, leaving untouched neighbours
    // on both sides.
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"x", tensorType("fp16", {1})}, {"cache", programkit::MilType{"fp16", {4}, true}}};
    f.statements = {
        constantStatement("from", tensorLiteral("int32", {1}, {1})),
        constantStatement("to", tensorLiteral("int32", {1}, {2})),
        opStatement("held", tensorType("fp16", {4}), "read_state", {{"input", arg("cache")}}),
        opStatement("next", tensorType("fp16", {4}), "slice_update",
                    {{"begin", arg("from")}, {"end", arg("to")}, {"update", arg("x")}, {"x", arg("held")}}),
        stateSliceWrite("cache", "next", "write"),
        opStatement("y", tensorType("fp16", {1}), "identity", {{"x", arg("x")}}),
    };
    // The function must return something, so it passes x through; what is under test is the cache.
    f.outputs = {"y"};
    const auto model = MLModel::load(writer.write(root_ / "WriteBack.mlmodelc", MilSpelling::v1_3));
    const auto state = model->makeState();
    // Positions 0, 2 and 3 have a full exponent, a nonzero fraction and the quiet bit 0x0200
    // clear, so they are signalling NaNs. Quieting would turn 0x7C01 into 0x7E01 and show in the
    // comparison.
    const std::vector<uint16_t> before{0x7C01, 0x3C00, 0xFC05, 0x7D00};
    // Copies the patterns as integers; setting them as numbers would convert them and could
    // already quiet the NaNs.
    state->withMultiArray(
        "cache", [&](MLMultiArray& cache) { std::copy(before.begin(), before.end(), cache.dataAs<uint16_t>()); });
    model->prediction(inputs({{"x", arrayValue(floats({1}, {2}, MLMultiArrayDataType::float16))}}), *state);
    std::vector<uint16_t> after;
    state->withMultiArray(
        "cache", [&](MLMultiArray& cache) { after.assign(cache.dataAs<uint16_t>(), cache.dataAs<uint16_t>() + 4); });
    // Position 1 goes from 0x3C00 (1.0) to 0x4000 (2.0, the value of x). Comparing integers
    // matters, because a NaN does not equal itself as a number.
    EXPECT_EQ(after, (std::vector<uint16_t>{0x7C01, 0x4000, 0xFC05, 0x7D00}));
}

}  // namespace
}  // namespace coreml::testing
