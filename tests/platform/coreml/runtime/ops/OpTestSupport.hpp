#pragma once
// Builders for op tests run through the op harness: typed tensors, declared types and the failure
// an op reports. An op test opens with `using namespace optest;`, which brings the runtime's names and
// the kernels' test helpers too.
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/OpHarness.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"

#include <optional>
#include <string>
#include <vector>

namespace optest {

using coreml::MLModelError;
using coreml::runtime::ElementType;
using coreml::runtime::Shape;
using coreml::runtime::Tensor;
using coreml::runtime::Value;
using coreml::runtime::ValueType;
using namespace coreml::runtime;
using kerneltest::broadcastIndex;
using kerneltest::coordinates;
using kerneltest::countOf;
using kerneltest::intsFor;
using kerneltest::Tolerance;
using kerneltest::valuesFor;
using kerneltest::within;

inline Tensor floats(ElementType type, Shape shape, const std::vector<float>& values) {
    Tensor t = Tensor::make(type, std::move(shape));
    for (size_t i = 0; i < values.size(); ++i) t.f32()[i] = values[i];
    return t;
}

inline Tensor ints(ElementType type, Shape shape, const std::vector<int32_t>& values) {
    Tensor t = Tensor::make(type, std::move(shape));
    for (size_t i = 0; i < values.size(); ++i) t.i32()[i] = values[i];
    return t;
}

inline Tensor bools(Shape shape, const std::vector<uint8_t>& values) {
    Tensor t = Tensor::make(ElementType::boolean, std::move(shape));
    for (size_t i = 0; i < values.size(); ++i) t.b8()[i] = values[i];
    return t;
}

inline Value scalar(ElementType type, double v) {
    Tensor t = Tensor::make(type, {});
    if (t.storage() == coreml::runtime::Storage::float32)
        t.f32()[0] = static_cast<float>(v);
    else if (t.storage() == coreml::runtime::Storage::boolean)
        t.b8()[0] = v != 0;
    else
        t.i32()[0] = static_cast<int32_t>(v);
    return t;
}

inline Value flag(bool v) { return scalar(ElementType::boolean, v ? 1 : 0); }
inline Value int32s(std::vector<int32_t> v) { return ints(ElementType::int32, {static_cast<int64_t>(v.size())}, v); }

inline ValueType declared(ElementType type, Shape shape) { return ValueType::tensor(type, std::move(shape)); }

inline std::vector<float> elements(const Value& v) {
    const Tensor& t = v.tensor();
    std::vector<float> out;
    for (int64_t i = 0; i < t.count(); ++i) out.push_back(static_cast<float>(t.number(i)));
    return out;
}

// The failure of an op run, or none when it succeeds.
template <class Body>
std::optional<MLModelError> failureOf(Body&& body) {
    try {
        body();
    } catch (const MLModelError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace optest
