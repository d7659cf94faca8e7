#pragma once
// Load-time checks and raw element access shared by the op families built on the kernels.
#include "platform/coreml/runtime/OpRegistry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::runtime::opsupport {

std::string typeName(ElementType type);

// Fails unless result `index` is declared with `element`.
void expectResultElement(const LoadContext& ctx, size_t index, ElementType element);
// Fails unless argument `name` has the element type of x.
void expectSameElement(const LoadContext& ctx, std::string_view name, const ValueType& x);

// A constant float parameter (alpha, beta, epsilon) of an op on data of type `data`: before iOS 17 it
// has the data's type, from iOS 17 on any float type. `fallback` when absent; required without one.
float floatParameter(const LoadContext& ctx, std::string_view name, ElementType data,
                     std::optional<double> fallback = std::nullopt);
// A constant float tensor parameter (per-channel alpha, gamma, weights) under the same type rule, as
// float; `nullopt` when absent.
std::optional<std::vector<float>> floatTensorParameter(const LoadContext& ctx, std::string_view name, ElementType data,
                                                       std::vector<int64_t>* shape = nullptr);

// Elements of a tensor as bytes: 4 for fp32 and int32 storage, 1 for bool; other storage fails.
int elementBytes(const Tensor& tensor);
const void* rawElements(const Tensor& tensor);
void* rawElements(Tensor& tensor);

// The data of an op that moves elements without reading them (layout ops): any type held in 1 or 4 bytes.
const ValueType& layoutData(LoadContext& ctx, std::string_view name = "x");
// The head of an op with data x and one result of x's element type, in the order its faults are told.
const ValueType& layoutInput(LoadContext& ctx, std::initializer_list<std::string_view> arguments);
void expectResultRank(const LoadContext& ctx, size_t index, int64_t rank);
// An integer index tensor of rank 1 (begin, end, shape, size), constant or computed.
void expectIndexVector(const LoadContext& ctx, std::string_view name);
// The entries of an integer tensor computed at prediction (a shape, a slice's begin or end: one per
// dimension at most), held in place so that a prediction reading them allocates nothing.
class IndexEntries {
public:
    void push_back(int32_t value) { values_[size_++] = value; }
    size_t size() const { return size_; }
    const int32_t* data() const { return values_; }
    const int32_t* begin() const { return values_; }
    const int32_t* end() const { return values_ + size_; }
    int32_t operator[](size_t i) const { return values_[i]; }
    operator std::span<const int32_t>() const { return {values_, size_}; }

private:
    size_t size_ = 0;
    int32_t values_[kMaxRank] = {};
};
// Each entry within int32; fails beyond kMaxRank entries.
IndexEntries int32Entries(const RunContext& run, const Tensor& tensor, std::string_view name);

// The constant parameters of an index slice (slice_by_index, slice_update) of x of rank `rank`: each
// empty when absent, else one entry per dimension.
struct SliceSettings {
    std::vector<int32_t> stride;
    std::vector<uint8_t> beginMask, endMask, squeezeMask;

    int64_t squeezed() const;
};
SliceSettings sliceSettings(const LoadContext& ctx, int64_t rank);

}  // namespace coreml::runtime::opsupport
