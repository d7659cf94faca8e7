#include "tests/support/standin/KitSupport.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <cstdlib>
#include <new>

namespace coreml::standin {

const MLMultiArray& requiredArray(const Invocation& invocation, const std::string& name) {
    const auto it = invocation.inputs.find(name);
    if (it == invocation.inputs.end() || !it->second.multiArrayValue())
        throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + name + "\" was not given");
    return *it->second.multiArrayValue();
}

const MLMultiArrayConstraint& declaredArray(const JsonReader& reader,
                                            const std::map<std::string, MLFeatureDescription>& features,
                                            const std::string& name, const std::string& what) {
    const auto it = features.find(name);
    if (it == features.end() || it->second.type != MLFeatureType::multiArray || !it->second.multiArrayConstraint)
        reader.fail("needs the " + what + " \"" + name + "\"");
    return *it->second.multiArrayConstraint;
}

MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

MLFeatureValue filledArray(const std::vector<int64_t>& shape, MLMultiArrayDataType type,
                           const std::vector<float>& values) {
    auto array = MLMultiArray::make(shape, type);
    // The cursor follows the storage offset while i counts elements in row-major order, so the
    // array's strides need not be known here.
    LinearCursor cursor(*array);
    for (int64_t i = 0; i < array->count(); ++i, cursor.advance())
        array->setValueAtStorageOffset(cursor.offset(), values[static_cast<std::size_t>(i)]);
    return arrayValue(std::move(array));
}

MLFeatureValue generatedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType type, int64_t rowGap,
                              const std::function<double(int64_t)>& value) {
    std::shared_ptr<MLMultiArray> array;
    if (rowGap <= 0) {
        array = MLMultiArray::make(shape, type);
    } else {
        std::vector<int64_t> strides(shape.size(), 1);
        int64_t extent = 1;
        // Built from the last dimension outwards. Shape {1, 8, 5} with a gap of 3 gives strides
        // 67, 8, 1 and an extent of 70, since 5 + 3 = 8, 8 · 8 + 3 = 67 and 67 + 3 = 70.
        for (size_t i = shape.size(); i-- > 0;) {
            strides[i] = extent;
            extent = extent * shape[i] + rowGap;
        }
        const size_t bytes = static_cast<size_t>(extent) * elementSize(type);
        // Zeroed memory gives the gap elements a defined value, as the loop below writes only real
        // elements. The array takes the deleter, so the block is freed with it.
        void* data = std::calloc(bytes, 1);
        if (data == nullptr) throw std::bad_alloc();
        array = MLMultiArray::make(
            data, shape, type, strides, [](void* p) { std::free(p); }, bytes);
    }
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
    return arrayValue(std::move(array));
}

bool carriedStateMismatch(const float* mel, int64_t mels, int64_t frames, int64_t melLength, int64_t cacheLen,
                          int64_t preEncodeCache, const MLMultiArray* timeCache) {
    const auto at = [&](int64_t band, int64_t frame) { return mel[band * frames + frame]; };
    // A missing cache or one too short reads as 0, which makes the call count as a first call.
    const auto timeAt = [&](int64_t i) { return timeCache && i < timeCache->count() ? timeCache->valueAt(i) : 0.0; };
    // A frame as the cache holds it: a state keeps fp16.
    const bool half = timeCache && timeCache->dataType() == MLMultiArrayDataType::float16;
    // The mel is rounded the way the cache rounded it, or equal frames would differ: 0.1 is kept
    // in fp16 as 0.0999755859375.
    const auto held = [half](float value) {
        return static_cast<double>(half ? platform::halfBitsToFloat(platform::floatToHalfBits(value)) : value);
    };
    // Slot 1 holds the cache length the previous call left for this one. A first call has length 1
    // and leaves 2, so the second must arrive with 2.
    const auto expected = static_cast<int64_t>(timeAt(1));
    if (melLength != frames) return true;
    if (expected == 0) {
        if (cacheLen != 1) return true;
        for (int64_t b = 0; b < mels; ++b)
            for (int64_t f = 0; f < preEncodeCache && f < frames; ++f)
                if (at(b, f) != 0.0f) return true;
        return false;
    }
    if (cacheLen != expected) return true;
    // Only preEncodeCache − 1 frames per band were kept, so the loop stops one frame earlier than
    // the zero test above. With preEncodeCache 9, band 1 starts at slot 2 + 8 = 10.
    for (int64_t b = 0; b < mels; ++b)
        for (int64_t f = 0; f + 1 < preEncodeCache && f < frames; ++f)
            if (held(at(b, f)) != timeAt(2 + b * (preEncodeCache - 1) + f)) return true;
    return false;
}

void writeCarriedState(MLMultiArray& timeCache, int64_t previous, int64_t cacheLen, const float* mel, int64_t mels,
                       int64_t frames, int64_t preEncodeCache) {
    timeCache.setValue(int64_t{0}, static_cast<double>(previous + 1));
    timeCache.setValue(int64_t{1}, static_cast<double>(cacheLen + 1));
    const int64_t keep = preEncodeCache - 1;
    for (int64_t b = 0; b < mels; ++b)
        for (int64_t f = 0; f < keep; ++f) {
            // Negative when the mel is shorter than what is kept: 5 frames with keep 8 give three
            // zeros, then frames 0 to 4.
            const int64_t frame = frames - keep + f;
            timeCache.setValue(2 + b * keep + f, frame >= 0 ? mel[b * frames + frame] : 0.0);
        }
}

double scalarValue(const MLFeatureValue& value) {
    return value.multiArrayValue() ? value.multiArrayValue()->valueAt(0) : static_cast<double>(value.int64Value());
}

// The result counts steps, not storage: first 10, stride 4 and result 2 mean element 18. The
// strict comparison keeps the lowest of equals, and a count of 0 or 1 gives 0.
int64_t argMax(const MLMultiArray& array, int64_t first, int64_t count, int64_t stride) {
    int64_t best = 0;
    for (int64_t i = 1; i < count; ++i)
        if (array.valueAt(first + i * stride) > array.valueAt(first + best * stride)) best = i;
    return best;
}

int64_t argMax(const MLMultiArray& array) { return argMax(array, 0, array.count(), 1); }

int64_t blankParam(const nlohmann::json& params, const JsonReader& reader, int64_t fallback) {
    // Parameters that are not an object, such as null, also give the fallback, which is returned
    // unchecked.
    if (!params.is_object() || !params.contains("blank")) return fallback;
    const int64_t blank = reader.integer(params.at("blank"), "\"blank\"");
    if (blank < 0) reader.fail("\"blank\" must not be negative");
    return blank;
}

}  // namespace coreml::standin
