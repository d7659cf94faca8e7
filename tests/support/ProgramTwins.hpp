#pragma once
// What the program twins' tests share: the arrays they feed their models and read back, keyed by
// feature name (predictions over them, arrays filled by value, by list or by formula, the
// element-for-element comparison of a twin's answers with its stand-in's), mono PCM buffers of
// samples, the committed float64 references, and the program folders a suite writes once and shares.
// Header only: it asserts through GoogleTest, which only the test executables link.
#include "platform/audio/PcmBuffer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The array as a feature value.
inline coreml::MLFeatureValue arrayFeatureValue(std::shared_ptr<coreml::MLMultiArray> array) {
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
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

// An array of a committed reference ({"shape", "dataType": "int32", "float16" or "float32", "values"}),
// its values in order; a count of values other than the array's fails the test.
inline coreml::MLFeatureValue referenceFeature(const nlohmann::json& feature) {
    const auto name = feature.at("dataType").get<std::string>();
    const auto type = name == "int32"     ? coreml::MLMultiArrayDataType::int32
                      : name == "float16" ? coreml::MLMultiArrayDataType::float16
                                          : coreml::MLMultiArrayDataType::float32;
    auto array = coreml::MLMultiArray::make(feature.at("shape").get<std::vector<int64_t>>(), type);
    const auto& values = feature.at("values");
    EXPECT_EQ(static_cast<int64_t>(values.size()), array->count());
    for (int64_t i = 0; i < array->count() && i < static_cast<int64_t>(values.size()); ++i)
        array->setValue(i, values.at(static_cast<size_t>(i)).get<double>());
    return arrayFeatureValue(std::move(array));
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
inline std::unique_ptr<platform::PcmBuffer> monoPcm(std::span<const float> samples) { return pcmBuffer(samples); }

// The values of a committed float64 file (little-endian, as the make_*_reference.py scripts write
// them through tests/support/float64_reference.py), in order.
inline std::vector<double> readFloat64Values(const std::filesystem::path& file) {
    if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("no reference " + file.string());
    const std::string bytes = harness::TempFolder::read(file);
    if (bytes.size() % sizeof(double) != 0) throw std::runtime_error("a ragged float64 file: " + file.string());
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// A committed reference file of `fixtures` (what a make_*_reference.py script wrote), parsed.
inline nlohmann::json readReference(const std::filesystem::path& fixtures, const std::string& name) {
    const std::filesystem::path file = fixtures / name;
    if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("no reference " + file.string());
    return nlohmann::json::parse(harness::TempFolder::read(file));
}

// The outputs a float64 reference's index names ("outputs": [name, shape], in the order of its
// values), each given by `output`, of that shape and element for element within `bound(name,
// expected)` of the values, which they use up exactly.
inline void expectFloat64Reference(
    const nlohmann::json& index, const std::vector<double>& reference,
    const std::function<std::shared_ptr<coreml::MLMultiArray>(const std::string& name)>& output,
    const std::function<double(const std::string& name, double expected)>& bound) {
    size_t offset = 0;
    for (const auto& entry : index.at("outputs")) {
        const auto name = entry.at(0).get<std::string>();
        SCOPED_TRACE(name);
        const auto values = output(name);
        ASSERT_NE(values, nullptr);
        ASSERT_EQ(values->shape(), entry.at(1).get<std::vector<int64_t>>());
        ASSERT_LE(offset + static_cast<size_t>(values->count()), reference.size());
        for (int64_t i = 0; i < values->count(); ++i) {
            const double expected = reference[offset + static_cast<size_t>(i)];
            ASSERT_NEAR(values->valueAt(i), expected, bound(name, expected)) << "element " << i;
        }
        offset += static_cast<size_t>(values->count());
    }
    EXPECT_EQ(offset, reference.size());
}

// Program folders under one temporary folder, each written at its first use under its label and
// shared from then on by the tests of a suite.
class ProgramFolders {
public:
    explicit ProgramFolders(const std::string& prefix) : root_(prefix) {}

    // The folder of `label`; `write` fills it the first time it is asked for.
    std::filesystem::path folder(const std::string& label,
                                 const std::function<void(const std::filesystem::path&)>& write) {
        if (const auto it = written_.find(label); it != written_.end()) return it->second;
        const std::filesystem::path made = root_.path() / ("p" + std::to_string(written_.size()));
        write(made);
        return written_[label] = made;
    }

private:
    harness::TempFolder root_;
    std::map<std::string, std::filesystem::path> written_;
};

}  // namespace testsupport
