#pragma once
// The arrays that the program twins' tests feed their models and read back, keyed by feature name:
// predictions over them, arrays filled by value, by list or by formula, the element-for-element
// comparison of a twin's answers with its stand-in's, mono PCM buffers of samples and the committed
// float64 references. Header only: it asserts through GoogleTest, which only the test executables
// link.
#include "platform/audio/PcmBuffer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/TempFolder.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

using NamedArrays = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// One prediction on `inputs`; every output the model gives is read back as a multi-array.
inline NamedArrays predictArrays(const coreml::MLModel& model, const NamedArrays& inputs) {
    std::map<std::string, coreml::MLFeatureValue> values;
    for (const auto& [name, array] : inputs)
        values.emplace(name, coreml::MLFeatureValue::featureValueWithMultiArray(array));
    const auto result = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(values)));
    NamedArrays out;
    for (const auto& name : result->featureNames()) out[name] = result->featureValue(name)->multiArrayValue();
    return out;
}

// Every element `value`.
inline std::shared_ptr<coreml::MLMultiArray> filledArray(std::vector<int64_t> shape, coreml::MLMultiArrayDataType type,
                                                         double value = 0) {
    auto array = coreml::MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

// Element i is `value(i)`.
inline std::shared_ptr<coreml::MLMultiArray> formulaArray(std::vector<int64_t> shape, coreml::MLMultiArrayDataType type,
                                                          const std::function<double(int64_t)>& value) {
    auto array = coreml::MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
    return array;
}

// `values` in logical order, zeros after them (a braced list is read as doubles).
template <typename Value = double>
std::shared_ptr<coreml::MLMultiArray> listArray(std::vector<int64_t> shape, coreml::MLMultiArrayDataType type,
                                                const std::vector<Value>& values) {
    return formulaArray(std::move(shape), type, [&values](int64_t i) {
        return i < static_cast<int64_t>(values.size()) ? static_cast<double>(values[static_cast<size_t>(i)]) : 0.0;
    });
}

// The twin answers exactly what the stand-in answers: the same outputs, each of the same shape and
// element type, element for element.
inline void expectSameOutputs(const NamedArrays& twin, const NamedArrays& standIn) {
    ASSERT_EQ(twin.size(), standIn.size());
    for (const auto& [name, expected] : standIn) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(twin.contains(name));
        const coreml::MLMultiArray& got = *twin.at(name);
        ASSERT_EQ(got.shape(), expected->shape());
        EXPECT_EQ(got.dataType(), expected->dataType());
        for (int64_t i = 0; i < got.count(); ++i) ASSERT_EQ(got.valueAt(i), expected->valueAt(i)) << "element " << i;
    }
}

// A 16 kHz mono float buffer holding `samples` (room for one frame when there are none).
inline std::unique_ptr<platform::PcmBuffer> monoPcm(std::span<const float> samples) {
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, 16000, 1, false);
    auto buffer = platform::PcmBuffer::make(*format, static_cast<uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    return buffer;
}

// A committed reference file of `fixtures` (what a make_*_reference.py script wrote), parsed.
inline nlohmann::json readReference(const std::filesystem::path& fixtures, const std::string& name) {
    const std::filesystem::path file = fixtures / name;
    if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("no reference " + file.string());
    return nlohmann::json::parse(TempFolder::read(file));
}

}  // namespace testsupport
