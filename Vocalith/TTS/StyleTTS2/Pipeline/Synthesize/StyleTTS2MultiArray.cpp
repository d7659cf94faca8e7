/*
 * Copies flat value lists into newly made Core ML arrays and reads such arrays back as flat float
 * vectors. Both makers go through one template, which compares the shape's product with the number
 * of values before it allocates, and the array's own count with that product before it copies.
 * Reading chooses its path by layout first and by element type second, so that a block read
 * happens only on dense arrays. Nothing is kept between calls.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/coreml/Half.hpp"

#include <cstring>
#include <span>
#include <string>

namespace vocalith::StyleTTS2MultiArray {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// T has to be the C++ type that `type` names, because the values are copied as bytes; the two
// callers pair float with float32 and int32_t with int32. Shape [2, 3] has product 6: five values
// raise invalidTensorShape with "[2, 3] (6 values)" expected and "5 values" got.
template <class T>
std::shared_ptr<MLMultiArray> makeFilled(const std::vector<T>& values, const std::vector<int64_t>& shape,
                                         MLMultiArrayDataType type, const char* stage) {
    // Some dimensions are sizes a model gave. A negative one or a product beyond int64 fails as the
    // array constructor's count does.
    const int64_t product =
        shape.empty() ? 1 : checkedSize(shape, StyleTTS2Constants::maxTensorElements, [&shape, stage] {
            return StyleTTS2Error::invalidTensorShape(
                stage, "at most " + std::to_string(StyleTTS2Constants::maxTensorElements) + " values",
                StyleTTS2GlueOps::shapeText(shape) + " (" + std::to_string(coreml::elementCount(shape)) + " values)");
        });
    if (product != static_cast<int64_t>(values.size())) {
        throw StyleTTS2Error::invalidTensorShape(
            stage, StyleTTS2GlueOps::shapeText(shape) + " (" + std::to_string(product) + " values)",
            std::to_string(values.size()) + " values");
    }
    auto array = MLMultiArray::make(shape, type);
    // The runtime gives an empty shape no element; one value would not fit in it.
    if (array->count() != product) {
        throw StyleTTS2Error::invalidTensorShape(stage, StyleTTS2GlueOps::shapeText(shape),
                                                 std::to_string(array->count()) + " elements");
    }
    // A zero dimension with no values gets this far, and an empty vector's data() may be null,
    // which memcpy does not allow even for zero bytes.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

// Compares the strides with those of a packed row-major array: for shape [2, 3] these are [3, 1],
// which puts element i at offset i of the storage. The block reads in extractFloats rest on this.
bool isDense(const MLMultiArray& array) { return array.strides() == MLMultiArray::denseStrides(array.shape()); }

}  // namespace

std::shared_ptr<MLMultiArray> makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
    return makeFilled(values, shape, MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<MLMultiArray> makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
    return makeFilled(values, shape, MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> extractFloats(const MLMultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> values(count);
    // Returns before the storage pointer is asked for, as there is nothing to read.
    if (count == 0) return values;
    // Arrays with gaps or shared elements between their rows are read through their strides: a
    // block read would take the wrong elements or run past the storage.
    if (!isDense(array)) {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = coreml::narrowToFloat(array.valueAt(static_cast<int64_t>(i)));
        return values;
    }
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16: {
            // Half floats are read as their raw 16 bits and widened one by one.
            const auto* half = array.dataAs<const std::uint16_t>();
            for (std::size_t i = 0; i < count; ++i) values[i] = platform::halfBitsToFloat(half[i]);
            break;
        }
        case MLMultiArrayDataType::float32:
            std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
            break;
        case MLMultiArrayDataType::float64: {
            const auto* wide = array.dataAs<const double>();
            for (std::size_t i = 0; i < count; ++i) values[i] = coreml::narrowToFloat(wide[i]);
            break;
        }
        case MLMultiArrayDataType::int32: {
            const auto* ints = array.dataAs<const std::int32_t>();
            // Floats hold whole numbers exactly up to 2^24; beyond that the conversion rounds, so
            // 16777217 comes out as 16777216.
            for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(ints[i]);
            break;
        }
        default:
            // Element types without a block read of their own go through valueAt, as arrays with
            // gaps do.
            for (std::size_t i = 0; i < count; ++i)
                values[i] = coreml::narrowToFloat(array.valueAt(static_cast<int64_t>(i)));
            break;
    }
    return values;
}

std::vector<int64_t> shape(const MLMultiArray& array) { return array.shape(); }

}  // namespace vocalith::StyleTTS2MultiArray
