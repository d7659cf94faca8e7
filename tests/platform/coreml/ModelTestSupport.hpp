#pragma once
// Fixtures of the Core ML stand-in tests: a temporary folder for bundles and small array helpers.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace coreml::testing {

class CoreMLModelTest : public ::testing::Test {
protected:
    std::filesystem::path bundle(const std::string& name, const nlohmann::json& description) {
        const auto path = root_ / name;
        writeBundle(path, description);
        return path;
    }

    harness::TempFolder folder_{"coreml-model-test"};
    const std::filesystem::path root_ = folder_.path();
};

// One copy function y = x with x flexible in its last dimension, and an optional int64 input.
inline nlohmann::json copyBundle() {
    return nlohmann::json::parse(R"({"functions": [{
        "name": "main",
        "inputs": [{"name": "x", "shape": [1, 2], "shapeRange": [[1, 1], [1, 4]]},
                   {"name": "n", "type": "int64", "optional": true}],
        "outputs": [{"name": "y", "shape": [1, 2], "shapeRange": [[1, 1], [1, 4]]}],
        "executor": {"kind": "copy", "params": {"outputs": {"y": "x"}}}}]})");
}

inline std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, std::vector<double> values,
                                            MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

inline std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values;
    for (int64_t i = 0; i < array.count(); ++i) values.push_back(array.valueAt(i));
    return values;
}

inline MLDictionaryFeatureProvider inputs(std::map<std::string, MLFeatureValue> values) {
    return MLDictionaryFeatureProvider(std::move(values));
}

inline MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// The kind of the MLModelError that `body` throws; returning fails the test, another error
// propagates.
inline MLModelError::Kind errorKind(const std::function<void()>& body, std::string* message = nullptr) {
    const auto error = testsupport::caught<MLModelError>(body);
    if (!error) {
        ADD_FAILURE() << "no MLModelError";
        return MLModelError::Kind::generic;
    }
    if (message) *message = error->what();
    return error->kind();
}

}  // namespace coreml::testing
