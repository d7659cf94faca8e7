/*
 * Checks the declared arguments and results of an op through a LoadContext, and turns its
 * constants and index tensors into plain C++ values. What is known at load (element types, ranks,
 * constant parameters) is checked there and reported through ctx.fail; the entries of a computed
 * index tensor are checked later, through a RunContext. Ops that only move elements pair a type
 * check at load with access by storage, so one routine can serve several element types. The
 * functions share no state of their own.
 */
#include "platform/coreml/runtime/ops/OpSupport.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <limits>

namespace coreml::runtime::opsupport {

std::string typeName(ElementType type) { return std::string(elementTypeName(type)); }

void expectResultElement(const LoadContext& ctx, size_t index, ElementType element) {
    // The declared type is tested for being a tensor first, so a result of another kind gets the
    // same message as a wrong element type.
    const ValueType& declared = ctx.result(index);
    if (!declared.isTensor() || declared.element != element)
        ctx.fail("it yields " + typeName(element) + " but declares " + declared.text());
}

void expectSameElement(const LoadContext& ctx, std::string_view name, const ValueType& x) {
    const ValueType& other = ctx.tensorType(name);
    if (other.element != x.element)
        ctx.fail("the argument \"" + std::string(name) + "\" is " + typeName(other.element) + " while x is " +
                 typeName(x.element));
}

namespace {

// From opset 17 the data's type is not consulted: an fp16 parameter passes beside fp32 data, which
// opset 16 rejects because it asks for equality.
void checkParameterType(const LoadContext& ctx, std::string_view name, ElementType data) {
    const ValueType& type = ctx.tensorType(name);
    const bool fits = ctx.opset() >= 17 ? (type.element == ElementType::fp16 || type.element == ElementType::fp32)
                                        : type.element == data;
    if (!fits)
        ctx.fail("the argument \"" + std::string(name) + "\" is " + typeName(type.element) + ", which " +
                 (ctx.opset() >= 17 ? std::string("is no float type") : "differs from x's " + typeName(data)));
}

}  // namespace

float floatParameter(const LoadContext& ctx, std::string_view name, ElementType data, std::optional<double> fallback) {
    // The fallback is taken before any type check, so it applies whatever the data's type. A
    // parameter that is present is checked even when a fallback was given.
    if (!ctx.has(name) && fallback) return static_cast<float>(*fallback);
    checkParameterType(ctx, name, data);
    return static_cast<float>(ctx.constNumber(name));
}

std::optional<std::vector<float>> floatTensorParameter(const LoadContext& ctx, std::string_view name, ElementType data,
                                                       std::vector<int64_t>* shape) {
    if (!ctx.has(name)) return std::nullopt;
    checkParameterType(ctx, name, data);
    // Elements are read through f32() for fp16 and fp32 parameters alike. The values are copied,
    // so the result does not depend on the tensor's lifetime.
    const Tensor& tensor = ctx.requireConstant(name).tensor();
    if (shape != nullptr) *shape = std::vector<int64_t>(tensor.shape());
    return std::vector<float>(tensor.f32(), tensor.f32() + tensor.count());
}

// The switch is on storage, not on the declared element type, because the size has to match what
// memory holds. It accepts the same three storages as rawElements, so element i lies i *
// elementBytes(tensor) bytes past the pointer returned there.
int elementBytes(const Tensor& tensor) {
    switch (tensor.storage()) {
        case Storage::float32:
        case Storage::int32: return 4;
        case Storage::boolean: return 1;
        default: failUnsupported("this op does not move " + typeName(tensor.type()) + " elements");
    }
}

const void* rawElements(const Tensor& tensor) {
    switch (tensor.storage()) {
        case Storage::float32: return tensor.f32();
        case Storage::int32: return tensor.i32();
        case Storage::boolean: return tensor.b8();
        default: failUnsupported("this op does not move " + typeName(tensor.type()) + " elements");
    }
}

void* rawElements(Tensor& tensor) {
    switch (tensor.storage()) {
        case Storage::float32: return tensor.f32();
        case Storage::int32: return tensor.i32();
        case Storage::boolean: return tensor.b8();
        default: failUnsupported("this op does not move " + typeName(tensor.type()) + " elements");
    }
}

const ValueType& layoutData(LoadContext& ctx, std::string_view name) {
    return ctx.tensorType(name, {ElementType::fp16, ElementType::fp32, ElementType::int32, ElementType::int8,
                                 ElementType::uint8, ElementType::int16, ElementType::uint16, ElementType::boolean});
}

const ValueType& layoutInput(LoadContext& ctx, std::initializer_list<std::string_view> arguments) {
    // The result count is checked before result 0 is looked up, and x before the result, whose
    // expected element type comes from x.
    ctx.allowOnly(arguments);
    ctx.expectResults(1);
    const ValueType& x = layoutData(ctx);
    expectResultElement(ctx, 0, x.element);
    return x;
}

void expectResultRank(const LoadContext& ctx, size_t index, int64_t rank) {
    if (ctx.result(index).rank() != rank)
        ctx.fail("it yields rank " + std::to_string(rank) + " but declares " + ctx.result(index).text());
}

// Only type and rank are checked here, not the length; int32Entries bounds the number of entries
// once the tensor is at hand.
void expectIndexVector(const LoadContext& ctx, std::string_view name) {
    const ValueType& type = ctx.tensorType(name, {ElementType::int32, ElementType::int16, ElementType::int8,
                                                  ElementType::uint8, ElementType::uint16, ElementType::int64});
    if (type.rank() != 1) ctx.fail("the argument \"" + std::string(name) + "\" must have rank 1, not " + type.text());
}

IndexEntries int32Entries(const RunContext& run, const Tensor& tensor, std::string_view name) {
    // This must come before the loop: IndexEntries::push_back writes into an array of kMaxRank
    // entries without a bounds check.
    if (tensor.count() > kMaxRank)
        run.fail("the argument \"" + std::string(name) + "\" holds " + std::to_string(tensor.count()) +
                 " entries, more than the rank limit of " + std::to_string(kMaxRank));
    IndexEntries entries;
    for (int64_t i = 0; i < tensor.count(); ++i) {
        int64_t v = 0;
        // The storage is examined per entry, so an empty tensor gives empty entries whatever its
        // storage. Booleans become 0 or 1.
        switch (tensor.storage()) {
            case Storage::int32: v = tensor.i32()[i]; break;
            case Storage::int64: v = tensor.i64()[i]; break;
            case Storage::boolean: v = tensor.b8()[i]; break;
            default: run.fail("the argument \"" + std::string(name) + "\" is not an integer tensor");
        }
        // The value is held as int64 until it is known to fit: 2147483648 fails here, where the
        // cast below would change it.
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            run.fail("the argument \"" + std::string(name) + "\" holds " + std::to_string(v));
        entries.push_back(static_cast<int32_t>(v));
    }
    return entries;
}

namespace {

// A constant per-dimension parameter of rank 1 (stride, masks), or empty when absent.
std::vector<int64_t> sliceParameter(const LoadContext& ctx, std::string_view name, bool isMask, int64_t rank) {
    if (!ctx.has(name)) return {};
    const Value& value = ctx.requireConstant(name);
    // isTensor() is tested first so that tensor() is reached only for a tensor. Masks must be
    // boolean and the stride an integer type; neither is converted to the other.
    if (!value.isTensor() || value.tensor().rank() != 1 ||
        (isMask ? value.tensor().type() != ElementType::boolean : !isInteger(value.tensor().type())))
        ctx.fail("the argument \"" + std::string(name) + "\" must be a constant " + (isMask ? "bool" : "integer") +
                 " vector");
    // One entry per dimension is required, so for x of rank 4 a stride of 3 entries fails rather
    // than being padded.
    if (value.tensor().count() != rank)
        ctx.fail("the argument \"" + std::string(name) + "\" has " + std::to_string(value.tensor().count()) +
                 " entries for x of rank " + std::to_string(rank));
    return value.tensor().integers();
}

}  // namespace

int64_t SliceSettings::squeezed() const {
    int64_t count = 0;
    // Adding the entries counts the squeezed dimensions only because sliceSettings stores each as
    // 0 or 1: {1, 0, 1} gives 2, and an absent mask gives 0.
    for (uint8_t bit : squeezeMask) count += bit;
    return count;
}

SliceSettings sliceSettings(const LoadContext& ctx, int64_t rank) {
    SliceSettings settings;
    for (int64_t s : sliceParameter(ctx, "stride", false, rank)) {
        // Zero is refused but negative strides pass, so -1 is kept as it is. The range test
        // precedes the narrowing to int32.
        if (s == 0 || s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max())
            ctx.fail("a stride of " + std::to_string(s) + " cannot be");
        settings.stride.push_back(static_cast<int32_t>(s));
    }
    const auto mask = [&](std::string_view name) {
        std::vector<uint8_t> bits;
        // Any nonzero value is stored as 1, which squeezed() relies on. An absent mask runs no
        // iterations and stays empty, unlike a mask of zeros, which keeps its rank entries.
        for (int64_t v : sliceParameter(ctx, name, true, rank)) bits.push_back(v != 0 ? 1 : 0);
        return bits;
    };
    settings.beginMask = mask("begin_mask");
    settings.endMask = mask("end_mask");
    settings.squeezeMask = mask("squeeze_mask");
    return settings;
}

}  // namespace coreml::runtime::opsupport
