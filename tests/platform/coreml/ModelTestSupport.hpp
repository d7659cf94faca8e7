#pragma once
// Fixtures of the Core ML stand-in tests: a temporary folder for bundles and small array helpers.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/WriteBundle.hpp"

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
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "coreml-model-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path bundle(const std::string& name, const nlohmann::json& description) {
        const auto path = root_ / name;
        writeBundle(path, description);
        return path;
    }

    std::filesystem::path root_;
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

// The kind of the MLModelError that `body` throws; any other outcome fails the test.
inline MLModelError::Kind errorKind(const std::function<void()>& body, std::string* message = nullptr) {
    try {
        body();
    } catch (const MLModelError& e) {
        if (message) *message = e.what();
        return e.kind();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an MLModelError: " << e.what();
        return MLModelError::Kind::generic;
    }
    ADD_FAILURE() << "no MLModelError";
    return MLModelError::Kind::generic;
}

}  // namespace coreml::testing
