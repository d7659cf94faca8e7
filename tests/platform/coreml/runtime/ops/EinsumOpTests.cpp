// einsum in its two forms, against the double-precision sum of its definition, and the equations and
// shapes it refuses.
#include "tests/platform/coreml/runtime/ops/OpTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/ProductPathTest.hpp"

namespace {

using namespace optest;

// einsum runs as products: on the packed product and on the matrix library.
class CoremlEinsumProducts : public kerneltest::ProductPathTest {};
// Value-parameterized tests run only for the parameters their suite is instantiated with, so the
// TEST_P below depends on this line.
INSTANTIATE_PRODUCT_PATHS(CoremlEinsumProducts);

// Out[b, c, h, u] = Σ_w a[b, c, h, w]·y[b, w, h, u] over rank-4 shapes, B and H taken at 0 where 1.
std::vector<double> einsumReference(const Tensor& a, const Shape& aShape, const Tensor& y, const Shape& yShape,
                                    const Shape& outShape) {
    std::vector<double> out;
    for (int64_t i = 0; i < kerneltest::countOf(outShape); ++i) {
        const auto c = kerneltest::coordinates(i, outShape);
        double sum = 0;
        // The sum runs over the last dimension of `a`, which must equal dimension 1 of `y`. A
        // width of 0 skips the loop and leaves the sum at 0.
        for (int64_t w = 0; w < aShape[3]; ++w) {
            // Row-major position of a[b, c, h, w], where a batch or height of 1 is read at 0
            // whatever the output coordinate. For shape {2, 3, 4, 5}, b = 1, c = 2, h = 3, w = 4
            // gives ((1·3 + 2)·4 + 3)·5 + 4 = 119, the last of 120 elements.
            const int64_t ai =
                (((aShape[0] == 1 ? 0 : c[0]) * aShape[1] + c[1]) * aShape[2] + (aShape[2] == 1 ? 0 : c[2])) *
                    aShape[3] +
                w;
            // The same for y[b, w, h, u], where the summed index takes the second place and u is
            // the output's last coordinate. In {2, 5, 4, 6}, b = 1, w = 4, h = 3, u = 5 gives
            // ((1·5 + 4)·4 + 3)·6 + 5 = 239, the last of 240.
            const int64_t yi =
                (((yShape[0] == 1 ? 0 : c[0]) * yShape[1] + w) * yShape[2] + (yShape[2] == 1 ? 0 : c[2])) * yShape[3] +
                c[3];
            sum += a.number(ai) * y.number(yi);
        }
        out.push_back(sum);
    }
    return out;
}

// Lets one reference serve both forms: {3, 4, 5} becomes {1, 3, 4, 5}, a batch of one. A leading 1
// does not move any element, so flat indices into the rank 3 tensors stay valid. Rank 4 shapes
// pass through unchanged.
Shape einsumRank4(Shape shape) {
    if (shape.size() == 3) shape.insert(shape.begin(), 1);
    return shape;
}

// Both forms under renamed letters, B and H broadcast from either side, fp16 and fp32 at both ends of
// the opsets: within 1e-6·W·4 absolute (values in [−2, 2]) of the double reference.
TEST_P(CoremlEinsumProducts, BothFormsSumOverTheSharedWidth) {
    struct EinsumCase {
        std::string equation;
        ElementType type;
        Shape a, y, out;
        int opset;
    };
    // Batches of 1 meet 3 and 2, and heights of 1 meet 4, with the size of 1 on either operand.
    // One equation is in capitals and one has spaces, and both must be read as the same form.
    const EinsumCase cases[] = {
        {"nchw,nwhu->nchu", ElementType::fp32, {2, 3, 4, 5}, {2, 5, 4, 6}, {2, 3, 4, 6}, 15},
        {"abcd,adce->abce", ElementType::fp16, {1, 2, 3, 4}, {3, 4, 3, 2}, {3, 2, 3, 2}, 18},
        {"nchw,nwhu->nchu", ElementType::fp32, {2, 2, 1, 3}, {2, 3, 4, 2}, {2, 2, 4, 2}, 16},
        {"NCHW,NWHU->NCHU", ElementType::fp32, {2, 2, 4, 3}, {1, 3, 1, 2}, {2, 2, 4, 2}, 17},
        {"nchw, nwhu -> nchu", ElementType::fp32, {1, 1, 1, 33}, {1, 33, 1, 1}, {1, 1, 1, 1}, 15},
        {"chw,whr->chr", ElementType::fp32, {3, 4, 5}, {5, 4, 2}, {3, 4, 2}, 15},
        {"ijk,kjl->ijl", ElementType::fp16, {2, 1, 3}, {3, 4, 2}, {2, 4, 2}, 18},
        {"chw,whr->chr", ElementType::fp32, {2, 3, 0}, {0, 3, 2}, {2, 3, 2}, 17},  // an empty sum is 0
    };
    for (const EinsumCase& c : cases) {
        SCOPED_TRACE(c.equation + " " + kerneltest::shapeName(c.a) + " " + kerneltest::shapeName(c.y));
        const Tensor a = floats(c.type, c.a, kerneltest::valuesFor(c.a, 91, -2, 2));
        const Tensor y = floats(c.type, c.y, kerneltest::valuesFor(c.y, 92, -2, 2));
        const Tensor out =
            evaluateOp("einsum", c.opset, {tupleInput("values", {a, y}), constantInput("equation", Value(c.equation))},
                       {declared(c.type, c.out)})[0]
                .tensor();
        ASSERT_EQ(out.shape(), c.out);
        Shape out4 = einsumRank4(c.out);
        // The reference reads the same two tensors the op was given, so both sides start from
        // identical inputs.
        const std::vector<double> want = einsumReference(a, einsumRank4(c.a), y, einsumRank4(c.y), out4);
        // Both forms write the summed letter last in the first operand, so its last dimension is W
        // for rank 3 and rank 4 alike.
        const double width = static_cast<double>(c.a.back());
        // The allowed error grows with the number of terms: for W = 5 it is 4e-6·5 + 1e-7 =
        // 2.01e-5. The constant part keeps it above zero when W is 0.
        for (int64_t i = 0; i < out.count(); ++i)
            ASSERT_TRUE(kerneltest::within(out.number(i), want[static_cast<size_t>(i)], {4e-6 * width + 1e-7, 0})) << i;
    }
}

// Other equations are not run here (backendUnavailable); values that do not fit their equation, or
// each other, are malformed: at load where their types say so, else at prediction.
TEST(CoremlEinsumOp, OtherEquationsAndShapesThatDoNotFitAreRefused) {
    // These two fit nchw,nwhu->nchu, with a width of 4, a height of 3 and a result of {1, 2, 3,
    // 2}. A refusal that uses both can therefore be put down to whatever else it changes.
    const Tensor a4 = floats(ElementType::fp32, {1, 2, 3, 4}, kerneltest::valuesFor({1, 2, 3, 4}, 93));
    const Tensor y4 = floats(ElementType::fp32, {1, 4, 3, 2}, kerneltest::valuesFor({1, 4, 3, 2}, 94));
    // Returns the error, or nothing if the op ran. The values are taken by copy because the
    // equation is appended to them.
    const auto run = [](const std::string& equation, std::vector<OpInput> values, Shape out,
                        ElementType type = ElementType::fp32) {
        return failureOf([&] {
            std::vector<OpInput> inputs = std::move(values);
            inputs.push_back(constantInput("equation", Value(equation)));
            evaluateOp("einsum", 15, inputs, {declared(type, std::move(out))});
        });
    };
    const auto pair = [](const Tensor& a, const Tensor& y) {
        return std::vector<OpInput>{tupleInput("values", {a, y})};
    };
    // They break the form by a wrong output, swapped or repeated letters, a missing arrow, a
    // digit, or one or three operands. Some, such as ij,jk->ik, do not even match the rank of the
    // values, yet the expected kind stays backendUnavailable: the equation is judged before the
    // shapes.
    for (const char* equation :
         {"nchw,nwhu->nchw", "nchw,nhwu->nchu", "nchw,nwhu->ncuh", "nnhw,nwhu->nnhu", "chw,whr->rhc", "ij,jk->ik",
          "nchw,nwhu", "nchw->nchw", "nc1w,nw1u->nc1u", "nchw,nwhu,nchu->nchu"}) {
        const auto error = run(equation, pair(a4, y4), {1, 2, 3, 2});
        ASSERT_TRUE(error) << equation;
        EXPECT_EQ(error->kind(), MLModelError::Kind::backendUnavailable) << equation;
        EXPECT_NE(std::string(error->what()).find("`einsum`"), std::string::npos) << error->what();
    }
    // Replaces the declared types with unknown dimensions, so the types give nothing to refuse and
    // the widths of 4 and 5 only meet at prediction. The batches of 1 and 2 would broadcast on
    // their own.
    OpInput flexibleA = tupleInput("values", {a4, floats(ElementType::fp32, {2, 5, 3, 2}, {})});
    flexibleA.types = {declared(ElementType::fp32, {-1, -1, -1, -1}), declared(ElementType::fp32, {-1, -1, -1, -1})};
    // The equations here are supported ones, so it is the values or the declared result that must
    // be refused. Batches of 2 and 3, or heights of 2 and 3, fail because neither side is 1 and so
    // neither can broadcast.
    const struct {
        const char* what;
        std::string equation;
        std::vector<OpInput> values;
        Shape out;
        ElementType type;
    } refusals[] = {
        {"another width",
         "nchw,nwhu->nchu",
         pair(a4, floats(ElementType::fp32, {1, 5, 3, 2}, {})),
         {1, 2, 3, 2},
         ElementType::fp32},
        {"another width and batch at prediction", "nchw,nwhu->nchu", {flexibleA}, {-1, -1, -1, -1}, ElementType::fp32},
        {"batches of 2 and 3",
         "nchw,nwhu->nchu",
         pair(floats(ElementType::fp32, {2, 2, 3, 4}, {}), floats(ElementType::fp32, {3, 4, 3, 2}, {})),
         {3, 2, 3, 2},
         ElementType::fp32},
        {"heights of 2 and 3",
         "chw,whr->chr",
         pair(floats(ElementType::fp32, {2, 2, 4}, {}), floats(ElementType::fp32, {4, 3, 2}, {})),
         {2, 3, 2},
         ElementType::fp32},
        {"rank 3 values for the rank-4 form",
         "nchw,nwhu->nchu",
         pair(floats(ElementType::fp32, {2, 3, 4}, {}), floats(ElementType::fp32, {4, 3, 2}, {})),
         {2, 3, 2},
         ElementType::fp32},
        {"fp16 beside fp32",
         "nchw,nwhu->nchu",
         pair(a4, floats(ElementType::fp16, {1, 4, 3, 2}, {})),
         {1, 2, 3, 2},
         ElementType::fp32},
        {"int32 values",
         "nchw,nwhu->nchu",
         pair(ints(ElementType::int32, {1, 2, 3, 4}, {}), ints(ElementType::int32, {1, 4, 3, 2}, {})),
         {1, 2, 3, 2},
         ElementType::int32},
        {"three values", "nchw,nwhu->nchu", {tupleInput("values", {a4, y4, y4})}, {1, 2, 3, 2}, ElementType::fp32},
        {"a declared result of another rank", "nchw,nwhu->nchu", pair(a4, y4), {2, 3, 2}, ElementType::fp32},
    };
    for (const auto& r : refusals) {
        const auto error = run(r.equation, r.values, r.out, r.type);
        ASSERT_TRUE(error) << r.what;
        // The counterpart of the kind checked above: generic marks input that contradicts itself,
        // backendUnavailable an equation that is not run here.
        EXPECT_EQ(error->kind(), MLModelError::Kind::generic) << r.what;
        EXPECT_NE(std::string(error->what()).find("`einsum`"), std::string::npos) << error->what();
    }
    // The equation and both values would be accepted as they are; the input is built by hand
    // instead of through constantInput, so only its not being constant is left to refuse.
    EXPECT_TRUE(failureOf([&] {  // the equation must be constant
        evaluateOp("einsum", 15,
                   {tupleInput("values", {a4, y4}),
                    OpInput{"equation", {Value(std::string("nchw,nwhu->nchu"))}, false, false, {}}},
                   {declared(ElementType::fp32, {1, 2, 3, 2})});
    }));
}

}  // namespace
