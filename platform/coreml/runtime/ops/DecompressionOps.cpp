// The constant-producing ops that expand compressed weights: affine and blockwise dequantisation,
// palettes (look-up tables), sparse masks and their combinations. The interpreter runs each once at
// load, on constants, and keeps the results as constants; so every size is checked here, in the
// Prepare, against the op's declared result before the kernel allocates anything.
#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Shapes.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace coreml::runtime {
// A namespace of its own keeps the file-local names apart in unity builds.
namespace decompression {
namespace {

// Where these ops find their parameters: iOS 16 and 17 programs carry them as attributes, iOS 18
// ones as inputs (names or literals, which must be constants). An iOS 18 function may still use an
// op whose definition dates from iOS 16 and so keeps attributes, so both places are looked in; a
// parameter given in both is ambiguous and refused.
class Parameters {
public:
    Parameters(const LoadContext& ctx, std::initializer_list<std::string_view> names) : ctx_(ctx) {
        ctx.allowOnly(names);
        for (std::string_view name : names)
            if (ctx.has(name) && ctx.operation().attribute(name))
                ctx.fail("\"" + std::string(name) + "\" is given both as an input and as an attribute");
    }

    const Value* find(std::string_view name) const {
        if (ctx_.has(name)) return &ctx_.requireConstant(name);
        return ctx_.operation().attribute(name);
    }

    const Tensor* optionalTensor(std::string_view name) const {
        const Value* value = find(name);
        if (!value) return nullptr;
        if (!value->isTensor()) ctx_.fail(quoted(name) + " must be a tensor, not a " + kindName(value->kind()));
        return &value->tensor();
    }

    const Tensor& tensor(std::string_view name) const {
        const Tensor* tensor = optionalTensor(name);
        if (!tensor) ctx_.fail(quoted(name) + " is missing");
        return *tensor;
    }

    const Tensor& tensor(std::string_view name, std::initializer_list<ElementType> allowed) const {
        const Tensor& t = tensor(name);
        if (std::find(allowed.begin(), allowed.end(), t.type()) == allowed.end())
            ctx_.fail(quoted(name) + " may not be " + opsupport::typeName(t.type()));
        return t;
    }

    std::string text(std::string_view name) const {
        const Value* value = find(name);
        if (!value) ctx_.fail(quoted(name) + " is missing");
        if (value->kind() != Value::Kind::text) ctx_.fail(quoted(name) + " must be a string");
        return value->text();
    }

    std::optional<int64_t> integer(std::string_view name) const {
        const Tensor* t = optionalTensor(name);
        if (!t) return std::nullopt;
        if (t->count() != 1 || !isInteger(t->type())) ctx_.fail(quoted(name) + " must be an integer scalar");
        return t->integers()[0];
    }

    std::string quoted(std::string_view name) const { return "the parameter \"" + std::string(name) + "\""; }

private:
    const LoadContext& ctx_;
};

// Writes values computed in double into a tensor of the declared type, each rounded once to it.
class Sink {
public:
    explicit Sink(Tensor& out) : type_(out.type()), storage_(out.storage()) {
        if (storage_ == Storage::float32)
            f_ = out.f32();
        else if (storage_ == Storage::int32)
            i_ = out.i32();
        else
            failUnsupported("a decompressed weight of type " + std::string(elementTypeName(type_)));
    }
    void put(int64_t at, double value) const {
        if (f_)
            f_[at] = type_ == ElementType::fp16 ? platform::halfBitsToFloat(platform::doubleToHalfBits(value))
                                                : static_cast<float>(value);
        else
            i_[at] = static_cast<int32_t>(toIntegerClamped(value, type_));
    }

private:
    ElementType type_;
    Storage storage_;
    float* f_ = nullptr;
    int32_t* i_ = nullptr;
};

// Any numeric constant's elements read in place as doubles (a weight-sized copy would add to the
// memory a decoding needs); an absent one reads as zeros.
class Elements {
public:
    Elements() = default;
    explicit Elements(const Tensor& t) {
        switch (t.storage()) {
            case Storage::float32: f_ = t.f32(); break;
            case Storage::int32: i_ = t.i32(); break;
            case Storage::int64: l_ = t.i64(); break;
            default: failUnsupported("a compressed weight of type " + std::string(elementTypeName(t.type())));
        }
    }
    double operator[](int64_t at) const {
        if (f_) return f_[at];
        if (i_) return i_[at];
        if (l_) return static_cast<double>(l_[at]);
        return 0;
    }

private:
    const float* f_ = nullptr;
    const int32_t* i_ = nullptr;
    const int64_t* l_ = nullptr;
};

// The elements of an integer tensor held as int32 (the index and mask types all are).
const int32_t* heldIntegers(const Tensor& t) { return t.i32(); }

// Field `index` of `bits` bits in a byte stream held one byte per int32: least significant bit
// first, a field crossing a byte boundary continuing in the low bits of the next byte.
uint32_t packedField(const int32_t* bytes, int64_t index, int bits) {
    const uint64_t first = static_cast<uint64_t>(index) * static_cast<uint64_t>(bits);
    uint32_t value = 0;
    for (int b = 0; b < bits; ++b) {
        const uint64_t bit = first + static_cast<uint64_t>(b);
        value |= static_cast<uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1) << b;
    }
    return value;
}

// Packed bytes for `count` fields of `bits` bits: exactly ⌈count·bits/8⌉, so fewer than 8 bits of padding.
void checkPackedBytes(const LoadContext& ctx, const std::string& what, int64_t bytes, int64_t count, int bits) {
    const int64_t needed = (count * bits + 7) / 8;
    if (bytes < needed)
        ctx.fail(what + " holds " + std::to_string(bytes) + " bytes, " + std::to_string(count) + " fields of " +
                 std::to_string(bits) + " bits need " + std::to_string(needed));
    if (bytes > needed)
        ctx.fail(what + " holds " + std::to_string(bytes) + " bytes: " + std::to_string(bytes * 8 - count * bits) +
                 " padding bits after " + std::to_string(count) + " fields of " + std::to_string(bits) +
                 " bits, where fewer than 8 are allowed");
}

void expectResult(const LoadContext& ctx, size_t index, ElementType element, const Shape& shape) {
    const ValueType& declared = ctx.result(index);
    if (!declared.isTensor() || declared.element != element || declared.dimensions != shape)
        ctx.fail("it makes tensor<" + opsupport::typeName(element) + ", " + shapeText(shape) + "> as result " +
                 std::to_string(index) + ", not the declared " + declared.text());
}

void expectFloatResult(const LoadContext& ctx, const Shape& shape) {
    const ElementType element = ctx.result(0).element;
    if (element != ElementType::fp16 && element != ElementType::fp32)
        ctx.fail("its result must be fp16 or fp32, not " + ctx.result(0).text());
    expectResult(ctx, 0, element, shape);
}

// A shape given as a constant integer vector (the iOS 16 forms), each dimension within the caps.
Shape shapeParameter(const LoadContext& ctx, const Parameters& p, std::string_view name) {
    const Tensor& t = p.tensor(name);
    if (t.rank() != 1 || !isInteger(t.type())) ctx.fail(p.quoted(name) + " must be a rank-1 integer tensor");
    Shape shape = t.integers();
    checkedElementCount(shape);
    return shape;
}

int64_t setBits(const int32_t* mask, int64_t count) {
    int64_t set = 0;
    for (int64_t i = 0; i < count; ++i) set += mask[i] != 0;
    return set;
}

// Coordinates of the elements of a shape in row-major order.
class Walk {
public:
    explicit Walk(const Shape& shape) : shape_(shape), at_(shape.size(), 0) {}
    const Shape& at() const { return at_; }
    void next() {
        for (size_t d = shape_.size(); d-- > 0;) {
            if (++at_[d] < shape_[d]) return;
            at_[d] = 0;
        }
    }

private:
    const Shape& shape_;
    Shape at_;
};

// Blocks of a shape cut into `blocks[d]` equal parts along each dimension (per-block scales and
// palettes): the offset of an element's block in a dense tensor of `blocks` (times `inner`).
class Blocks {
public:
    Blocks(const Shape& shape, const Shape& blocks) : strides_(denseStrides(blocks)), size_(shape.size()) {
        for (size_t d = 0; d < shape.size(); ++d) size_[d] = shape[d] / blocks[d];
    }
    int64_t of(const Shape& at) const {
        int64_t offset = 0;
        for (size_t d = 0; d < size_.size(); ++d) offset += at[d] / size_[d] * strides_[d];
        return offset;
    }

private:
    Shape strides_;
    Shape size_;
};

// Fails unless each dimension of `blocks` (same rank as `shape`) divides the shape's.
void checkBlocks(const LoadContext& ctx, const std::string& what, const Shape& shape, const Shape& blocks) {
    bool fits = blocks.size() == shape.size();
    for (size_t d = 0; fits && d < shape.size(); ++d) fits = blocks[d] >= 1 && shape[d] % blocks[d] == 0;
    if (!fits)
        ctx.fail(what + " of shape " + shapeText(blocks) + " does not cut " + shapeText(shape) + " into equal blocks");
}

// ---- constexpr_affine_dequantize ----

// scale·(q − zero point), the parameters scalars or vectors along `axis`.
Kernel prepareAffineDequantize(LoadContext& ctx) {
    const Parameters p(ctx, {"quantized_data", "zero_point", "scale", "axis"});
    ctx.expectResults(1);
    const Tensor& q = p.tensor("quantized_data", {ElementType::int8, ElementType::uint8});
    const Tensor& zero =
        p.tensor("zero_point", {ElementType::int8, ElementType::uint8, ElementType::fp16, ElementType::fp32});
    const Tensor& scale = p.tensor("scale", {ElementType::fp16, ElementType::fp32});
    const int64_t axis = q.rank() == 0 ? 0 : normalisedAxis(p.integer("axis").value_or(0), q.rank());
    const int64_t channels = q.rank() == 0 ? 1 : q.shape()[static_cast<size_t>(axis)];
    for (const Tensor* t : {&zero, &scale})
        if (t->rank() > 1 || (t->rank() == 1 && t->count() != 1 && t->count() != channels))
            ctx.fail("a zero point or scale of shape " + shapeText(t->shape()) + " does not fit " +
                     std::to_string(channels) + " channels along axis " + std::to_string(axis));
    expectFloatResult(ctx, q.shape());
    int64_t inner = 1;
    for (size_t d = static_cast<size_t>(axis) + 1; d < q.shape().size(); ++d) inner *= q.shape()[d];
    return [=](RunContext& run) {
        const Elements zeros(zero), scales(scale);
        Tensor out = Tensor::make(run.result(0).element, q.shape());
        const Sink sink(out);
        const int32_t* qs = heldIntegers(q);
        for (int64_t i = 0; i < q.count(); ++i) {
            const auto c = static_cast<size_t>(i / inner % channels);
            const double zp = zero.count() == 1 ? zeros[0] : zeros[c];
            sink.put(i, (scale.count() == 1 ? scales[0] : scales[c]) * (qs[i] - zp));
        }
        run.setOutput(0, std::move(out));
    };
}

// ---- constexpr_cast ----

Kernel prepareConstexprCast(LoadContext& ctx) {
    const Parameters p(ctx, {"source_val", "output_dtype"});
    ctx.expectResults(1);
    const Tensor& source = p.tensor("source_val", {ElementType::fp16});
    const std::string dtype = p.text("output_dtype");
    if (dtype != "fp32") ctx.fail("it casts fp16 to fp32 only, not to \"" + dtype + "\"");
    expectResult(ctx, 0, ElementType::fp32, source.shape());
    // fp16 is held as fp32 already: the cast only changes the declared type.
    return [source](RunContext& run) { run.setOutput(0, source.retyped(ElementType::fp32)); };
}

// ---- palettes ----

// A palette of the newest form: for indices of shape S (rank K) a table [G₀ … G_{K−1}, P, V], each
// dimension of S cut into G_d groups with a table each; every index yields V values along `axis`.
struct Palette {
    Tensor table;
    Shape groups;
    int64_t entries = 0;  // P
    int64_t vector = 1;   // V
    int64_t axis = 0;
};

Palette paletteOf(const LoadContext& ctx, const Parameters& p, const Shape& indexShape, int bits) {
    Palette palette;
    palette.table = p.tensor("lut", {ElementType::int8, ElementType::uint8, ElementType::fp16, ElementType::fp32});
    const Shape& lut = palette.table.shape();
    const size_t rank = indexShape.size();
    if (lut.size() != rank + 2)
        ctx.fail("the table of shape " + shapeText(lut) + " must have rank " + std::to_string(rank + 2) +
                 " for indices of rank " + std::to_string(rank));
    palette.groups.assign(lut.begin(), lut.begin() + static_cast<std::ptrdiff_t>(rank));
    palette.entries = lut[rank];
    palette.vector = lut[rank + 1];
    if (palette.entries != (int64_t{1} << bits))
        ctx.fail("the table has " + std::to_string(palette.entries) + " entries, " + std::to_string(bits) +
                 "-bit indices need " + std::to_string(int64_t{1} << bits));
    if (palette.vector < 1) ctx.fail("the table's vectors are empty");
    checkBlocks(ctx, "the table's groups", indexShape, palette.groups);
    const std::optional<int64_t> axis = p.integer("vector_axis");
    if (palette.vector > 1 && !axis) ctx.fail("a table of vectors needs " + p.quoted("vector_axis"));
    palette.axis = axis && rank > 0 ? normalisedAxis(*axis, static_cast<int64_t>(rank)) : 0;
    return palette;
}

Shape expandedShape(const Shape& shape, const Palette& palette) {
    Shape out = shape;
    if (palette.vector > 1) out[static_cast<size_t>(palette.axis)] *= palette.vector;
    checkedElementCount(out);
    return out;
}

// For each element of the expanded (dense) shape in row-major order: `visit(outOffset, indexAt,
// v)` with the coordinates of the index it comes from and the position within its vector.
template <class Visit>
void forEachExpanded(const Shape& indexShape, const Palette& palette, Visit visit) {
    const Shape out = expandedShape(indexShape, palette);
    const auto axis = static_cast<size_t>(palette.axis);
    Shape source(indexShape.size());
    Walk walk(out);
    const int64_t count = checkedElementCount(out);
    for (int64_t o = 0; o < count; ++o, walk.next()) {
        source = walk.at();
        int64_t v = 0;
        if (palette.vector > 1) {
            v = source[axis] % palette.vector;
            source[axis] /= palette.vector;
        }
        visit(o, source, v);
    }
}

// iOS 16: indices packed into uint8 bytes, one flat table of 2, 4, 16, 64 or 256 entries.
Kernel prepareLutToDense16(LoadContext& ctx) {
    const Parameters p(ctx, {"indices", "lut", "shape"});
    ctx.expectResults(1);
    const Tensor& indices = p.tensor("indices", {ElementType::uint8});
    const Tensor& lut = p.tensor("lut", {ElementType::int8, ElementType::uint8, ElementType::fp16, ElementType::fp32});
    const Shape shape = shapeParameter(ctx, p, "shape");
    if (indices.rank() != 1 || lut.rank() != 1) ctx.fail("the packed indices and the table must have rank 1");
    int bits = 0;
    while (bits < 8 && (int64_t{1} << bits) < lut.count()) ++bits;
    if (lut.count() != (int64_t{1} << bits) || bits == 3 || bits == 5 || bits == 7 || bits == 0)
        ctx.fail("a table of " + std::to_string(lut.count()) + " entries; it must hold 2, 4, 16, 64 or 256");
    const int64_t count = checkedElementCount(shape);
    checkPackedBytes(ctx, "the packed indices", indices.count(), count, bits);
    expectResult(ctx, 0, lut.type(), shape);
    return [=](RunContext& run) {
        const Elements table(lut);
        Tensor out = Tensor::make(lut.type(), shape);
        const Sink sink(out);
        const int32_t* bytes = heldIntegers(indices);
        for (int64_t i = 0; i < count; ++i) sink.put(i, table[packedField(bytes, i, bits)]);
        run.setOutput(0, std::move(out));
    };
}

constexpr std::initializer_list<ElementType> kIndexTypes = {ElementType::uint1, ElementType::uint2, ElementType::uint3,
                                                            ElementType::uint4, ElementType::uint6, ElementType::uint8};

// iOS 18: indices of a sub-byte type shaped as the weight, grouped and vector tables.
Kernel prepareLutToDense18(LoadContext& ctx) {
    const Parameters p(ctx, {"indices", "lut", "vector_axis"});
    ctx.expectResults(1);
    const Tensor& indices = p.tensor("indices", kIndexTypes);
    if (indices.rank() < 1) ctx.fail("the indices must have rank 1 or more");
    const Palette palette = paletteOf(ctx, p, indices.shape(), bitsOf(indices.type()));
    const Shape shape = expandedShape(indices.shape(), palette);
    expectResult(ctx, 0, palette.table.type(), shape);
    return [=](RunContext& run) {
        const Elements table(palette.table);
        Tensor out = Tensor::make(palette.table.type(), shape);
        const Sink sink(out);
        const int32_t* idx = heldIntegers(indices);
        const Shape strides = denseStrides(indices.shape());
        const Blocks groups(indices.shape(), palette.groups);
        forEachExpanded(indices.shape(), palette, [&](int64_t o, const Shape& at, int64_t v) {
            int64_t i = 0;
            for (size_t d = 0; d < at.size(); ++d) i += at[d] * strides[d];
            if (idx[i] < 0 || idx[i] >= palette.entries) run.fail("an index beyond the table");
            const int64_t entry = groups.of(at) * palette.entries + idx[i];
            sink.put(o, table[static_cast<size_t>(entry * palette.vector + v)]);
        });
        run.setOutput(0, std::move(out));
    };
}

// ---- sparse weights ----

constexpr std::initializer_list<ElementType> kSparse16Types = {ElementType::fp16, ElementType::fp32, ElementType::int8,
                                                               ElementType::uint8};
constexpr std::initializer_list<ElementType> kSparse18Types = {
    ElementType::fp16, ElementType::fp32, ElementType::int8, ElementType::uint8, ElementType::int4, ElementType::uint4};

// Set mask bits take the next value in row-major order, clear ones are 0. `bit(i)` reads mask bit i.
template <class Bit>
void scatterSparse(Tensor& out, const Tensor& values, Bit bit) {
    const Elements data(values);
    const Sink sink(out);
    size_t next = 0;
    for (int64_t i = 0; i < out.count(); ++i) sink.put(i, bit(i) ? data[next++] : 0.0);
}

void checkSetBits(const LoadContext& ctx, int64_t set, const Tensor& values, int64_t expand = 1) {
    if (values.rank() != 1) ctx.fail("the non-zero values must have rank 1");
    if (set * expand != values.count())
        ctx.fail("the mask sets " + std::to_string(set) + " bits" +
                 (expand > 1 ? " (" + std::to_string(set * expand) + " values with their vectors)" : std::string()) +
                 " for " + std::to_string(values.count()) + " non-zero values");
}

// iOS 16: the mask packed into uint8 bytes, the shape given.
Kernel prepareSparseToDense16(LoadContext& ctx) {
    const Parameters p(ctx, {"nonzero_data", "mask", "shape"});
    ctx.expectResults(1);
    const Tensor& values = p.tensor("nonzero_data", kSparse16Types);
    const Tensor& mask = p.tensor("mask", {ElementType::uint8});
    const Shape shape = shapeParameter(ctx, p, "shape");
    if (mask.rank() != 1) ctx.fail("the packed mask must have rank 1");
    const int64_t count = checkedElementCount(shape);
    checkPackedBytes(ctx, "the packed mask", mask.count(), count, 1);
    const int32_t* bytes = heldIntegers(mask);
    int64_t set = 0;
    for (int64_t i = 0; i < count; ++i) set += packedField(bytes, i, 1);
    if (count % 8 != 0 && (bytes[count / 8] >> (count % 8)) != 0)
        ctx.fail("the packed mask sets padding bits after its " + std::to_string(count) + " elements");
    checkSetBits(ctx, set, values);
    expectResult(ctx, 0, values.type(), shape);
    return [=](RunContext& run) {
        Tensor out = Tensor::make(values.type(), shape);
        const int32_t* packed = heldIntegers(mask);
        scatterSparse(out, values, [&](int64_t i) { return packedField(packed, i, 1) != 0; });
        run.setOutput(0, std::move(out));
    };
}

// iOS 18: a uint1 mask shaped as the weight.
Kernel prepareSparseToDense18(LoadContext& ctx) {
    const Parameters p(ctx, {"nonzero_data", "mask"});
    ctx.expectResults(1);
    const Tensor& values = p.tensor("nonzero_data", kSparse18Types);
    const Tensor& mask = p.tensor("mask", {ElementType::uint1});
    checkSetBits(ctx, setBits(heldIntegers(mask), mask.count()), values);
    expectResult(ctx, 0, values.type(), mask.shape());
    return [=](RunContext& run) {
        Tensor out = Tensor::make(values.type(), mask.shape());
        const int32_t* bits = heldIntegers(mask);
        scatterSparse(out, values, [&](int64_t i) { return bits[i] != 0; });
        run.setOutput(0, std::move(out));
    };
}

// ---- blockwise scales ----

constexpr std::initializer_list<ElementType> kBlockwiseDataTypes = {
    ElementType::int4, ElementType::uint4, ElementType::int8, ElementType::uint8, ElementType::fp16, ElementType::fp32};

// Scales (and offsets) with the data's rank, each dimension dividing the data's.
struct BlockScales {
    Tensor scale;
    std::optional<Tensor> offset;
};

BlockScales blockScalesOf(const LoadContext& ctx, const Parameters& p, const Shape& data) {
    BlockScales blocks;
    blocks.scale = p.tensor("scale", {ElementType::fp16, ElementType::fp32});
    if (const Tensor* offset = p.optionalTensor("offset")) blocks.offset = *offset;
    checkBlocks(ctx, "the scale", data, blocks.scale.shape());
    if (blocks.offset) {
        if (blocks.offset->type() == ElementType::string || blocks.offset->type() == ElementType::boolean)
            ctx.fail("the offset must be numeric");
        if (blocks.offset->shape() != blocks.scale.shape())
            ctx.fail("the offset of shape " + shapeText(blocks.offset->shape()) + " differs from the scale's " +
                     shapeText(blocks.scale.shape()));
    }
    return blocks;
}

Kernel prepareBlockwiseShiftScale(LoadContext& ctx) {
    const Parameters p(ctx, {"data", "scale", "offset"});
    ctx.expectResults(1);
    const Tensor& data = p.tensor("data", kBlockwiseDataTypes);
    const BlockScales blocks = blockScalesOf(ctx, p, data.shape());
    expectFloatResult(ctx, data.shape());
    return [=](RunContext& run) {
        const Elements values(data), scales(blocks.scale);
        const Elements offsets = blocks.offset ? Elements(*blocks.offset) : Elements();
        Tensor out = Tensor::make(run.result(0).element, data.shape());
        const Sink sink(out);
        const Blocks of(data.shape(), blocks.scale.shape());
        Walk walk(data.shape());
        for (int64_t i = 0; i < data.count(); ++i, walk.next()) {
            const auto b = static_cast<size_t>(of.of(walk.at()));
            sink.put(i, scales[b] * (values[static_cast<size_t>(i)] - offsets[b]));
        }
        run.setOutput(0, std::move(out));
    };
}

// The codes a weight kept compressed may hold (CompressedMatrix.hpp).
constexpr std::initializer_list<ElementType> kKeptCodeTypes = {ElementType::int8, ElementType::uint8, ElementType::int4,
                                                               ElementType::uint4};

// ---- sparse and compressed together: (mask, values) pairs for constexpr_sparse_to_dense ----

// Ordinals of the set elements of a mask in row-major order (-1 for clear ones).
std::vector<int32_t> ordinalsOf(const Tensor& mask) {
    std::vector<int32_t> ordinals(static_cast<size_t>(mask.count()), -1);
    int32_t next = 0;
    for (int64_t i = 0; i < mask.count(); ++i)
        if (mask.i32()[i] != 0) ordinals[static_cast<size_t>(i)] = next++;
    return ordinals;
}

Kernel prepareLutToSparse(LoadContext& ctx) {
    const Parameters p(ctx, {"indices_mask", "indices_nonzero_data", "lut", "vector_axis"});
    ctx.expectResults(2);
    const Tensor& mask = p.tensor("indices_mask", {ElementType::uint1});
    const Tensor& indices = p.tensor("indices_nonzero_data", kIndexTypes);
    if (mask.rank() < 1) ctx.fail("the mask must have rank 1 or more");
    const Palette palette = paletteOf(ctx, p, mask.shape(), bitsOf(indices.type()));
    checkSetBits(ctx, setBits(heldIntegers(mask), mask.count()), indices);
    const Shape shape = expandedShape(mask.shape(), palette);
    const int64_t valueCount = indices.count() * palette.vector;
    expectResult(ctx, 0, ElementType::uint1, shape);
    expectResult(ctx, 1, palette.table.type(), {valueCount});
    return [=](RunContext& run) {
        const Elements table(palette.table);
        const std::vector<int32_t> ordinals = ordinalsOf(mask);
        Tensor outMask = Tensor::make(ElementType::uint1, shape);
        Tensor outValues = Tensor::make(palette.table.type(), {valueCount});
        const Sink sink(outValues);
        const Shape strides = denseStrides(mask.shape());
        const Blocks groups(mask.shape(), palette.groups);
        const int32_t* idx = heldIntegers(indices);
        int64_t next = 0;
        // Values follow the expanded mask's set bits in row-major order, as the dense expansion reads them.
        forEachExpanded(mask.shape(), palette, [&](int64_t o, const Shape& at, int64_t v) {
            int64_t i = 0;
            for (size_t d = 0; d < at.size(); ++d) i += at[d] * strides[d];
            const int32_t k = ordinals[static_cast<size_t>(i)];
            if (k < 0) return;
            outMask.i32()[o] = 1;
            if (idx[k] < 0 || idx[k] >= palette.entries) run.fail("an index beyond the table");
            const int64_t entry = groups.of(at) * palette.entries + idx[k];
            sink.put(next++, table[static_cast<size_t>(entry * palette.vector + v)]);
        });
        run.setOutput(0, std::move(outMask));
        run.setOutput(1, std::move(outValues));
    };
}

Kernel prepareSparseBlockwiseShiftScale(LoadContext& ctx) {
    const Parameters p(ctx, {"data_mask", "nonzero_data", "scale", "offset"});
    ctx.expectResults(2);
    const Tensor& mask = p.tensor("data_mask", {ElementType::uint1});
    const Tensor& data = p.tensor("nonzero_data", kBlockwiseDataTypes);
    checkSetBits(ctx, setBits(heldIntegers(mask), mask.count()), data);
    const BlockScales blocks = blockScalesOf(ctx, p, mask.shape());
    expectResult(ctx, 0, ElementType::uint1, mask.shape());
    const ElementType element = ctx.result(1).element;
    if (element != ElementType::fp16 && element != ElementType::fp32)
        ctx.fail("its values must be fp16 or fp32, not " + ctx.result(1).text());
    expectResult(ctx, 1, element, {data.count()});
    return [=](RunContext& run) {
        const Elements values(data), scales(blocks.scale);
        const Elements offsets = blocks.offset ? Elements(*blocks.offset) : Elements();
        Tensor outValues = Tensor::make(element, {data.count()});
        const Sink sink(outValues);
        const Blocks of(mask.shape(), blocks.scale.shape());
        Walk walk(mask.shape());
        size_t next = 0;
        for (int64_t i = 0; i < mask.count(); ++i, walk.next()) {
            if (mask.i32()[i] == 0) continue;
            const auto b = static_cast<size_t>(of.of(walk.at()));
            sink.put(static_cast<int64_t>(next), scales[b] * (values[next] - offsets[b]));
            ++next;
        }
        run.setOutput(0, mask);
        run.setOutput(1, std::move(outValues));
    };
}

}  // namespace
}  // namespace decompression

std::optional<Value> keepBlockwiseCompressed(const LoadContext& ctx, std::shared_ptr<const void> owner,
                                             const uint8_t* bytes) {
    using namespace decompression;
    const Parameters p(ctx, {"data", "scale", "offset"});
    ctx.expectResults(1);
    if (!ctx.has("data") || ctx.count("data") != 1) return std::nullopt;
    // Other types and ranks are left to the fold, which checks them with its own messages.
    const ValueType& data = ctx.type("data");
    if (!data.isTensor() || data.rank() != 2 ||
        std::find(kKeptCodeTypes.begin(), kKeptCodeTypes.end(), data.element) == kKeptCodeTypes.end())
        return std::nullopt;
    const BlockScales blocks = blockScalesOf(ctx, p, data.dimensions);
    expectFloatResult(ctx, data.dimensions);
    if (!kernels::compressedProductFits(data.dimensions[0], data.dimensions[1])) return std::nullopt;
    std::vector<float> offsets;
    if (blocks.offset) {
        const Elements values(*blocks.offset);
        offsets.reserve(static_cast<size_t>(blocks.offset->count()));
        for (int64_t i = 0; i < blocks.offset->count(); ++i) {
            const double value = values[i];
            const auto held = static_cast<float>(value);
            if (held != value && !std::isnan(value)) return std::nullopt;
            offsets.push_back(held);
        }
    }
    const CompressedMatrix::Codes codes{data.element, std::move(owner), bytes};
    return Value::compressed(std::make_shared<const CompressedMatrix>(ctx.result(0).element, data.dimensions, codes,
                                                                      blocks.scale, std::move(offsets)));
}

void registerDecompressionOps(OpRegistry& registry) {
    registry.add("constexpr_affine_dequantize", 16, decompression::prepareAffineDequantize);
    registry.add("constexpr_cast", 16, decompression::prepareConstexprCast);
    registry.add("constexpr_lut_to_dense", 16, decompression::prepareLutToDense16);
    registry.add("constexpr_lut_to_dense", 18, decompression::prepareLutToDense18);
    registry.add("constexpr_sparse_to_dense", 16, decompression::prepareSparseToDense16);
    registry.add("constexpr_sparse_to_dense", 18, decompression::prepareSparseToDense18);
    registry.add("constexpr_blockwise_shift_scale", 18, decompression::prepareBlockwiseShiftScale);
    registry.add("constexpr_lut_to_sparse", 18, decompression::prepareLutToSparse);
    registry.add("constexpr_sparse_blockwise_shift_scale", 18, decompression::prepareSparseBlockwiseShiftScale);
}

}  // namespace coreml::runtime
