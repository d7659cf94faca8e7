#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/coreml/Half.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vocalith::Supertonic3MultiArray {
namespace {

// Elements of one array the engine hands its models; the largest, the vocoder's latent, holds some
// hundreds of thousands. A shape beyond this matches no values held.
constexpr std::int64_t kMaxArrayElements = std::int64_t{1} << 32;

template <class T>
std::shared_ptr<coreml::MLMultiArray> multiArrayMake(const std::vector<T>& values,
                                                     const std::vector<std::int64_t>& shape,
                                                     coreml::MLMultiArrayDataType type, const char* stage) {
    // -1 for a shape of no count: negative or beyond the cap.
    const std::int64_t count = checkedSize(shape, kMaxArrayElements).value_or(-1);
    if (count != static_cast<std::int64_t>(values.size()))
        throw Supertonic3Error::invalidTensorShape(
            stage, std::to_string(count) + " (shape " + supertonic3ShapeText(shape) + ")",
            std::to_string(values.size()));
    auto array = coreml::MLMultiArray::make(shape, type);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                  const std::vector<std::int64_t>& shape) {
    return multiArrayMake(values, shape, coreml::MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                const std::vector<std::int64_t>& shape) {
    return multiArrayMake(values, shape, coreml::MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> extractFloats(const coreml::MLMultiArray& array) {
    // As many elements as the array holds, read from its data pointer on (storage order): the
    // arrays the models hand back are dense.
    const auto count = static_cast<std::size_t>(std::min(array.count(), array.storageCapacity()));
    std::vector<float> out(count);
    switch (array.dataType()) {
        case coreml::MLMultiArrayDataType::float32:
            if (count > 0) std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
            break;
        case coreml::MLMultiArrayDataType::float16: {
            const auto* half = array.dataAs<const std::uint16_t>();
            for (std::size_t i = 0; i < count; ++i) out[i] = platform::halfBitsToFloat(half[i]);
            break;
        }
        case coreml::MLMultiArrayDataType::float64: {
            const auto* wide = array.dataAs<const double>();
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(wide[i]);
            break;
        }
        case coreml::MLMultiArrayDataType::int32: {
            const auto* ints = array.dataAs<const std::int32_t>();
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(ints[i]);
            break;
        }
        default:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = static_cast<float>(array.valueAt(static_cast<std::int64_t>(i)));
    }
    return out;
}

}  // namespace vocalith::Supertonic3MultiArray
