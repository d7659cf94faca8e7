// What the product opens: ML programs only. A model folder from the hub that holds a stand-in
// description ("standin.json") instead of a program is refused as any folder without a program is;
// a program with a stray description beside it is simply the program.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace coreml {
namespace {

namespace fs = std::filesystem;

// A description the stand-in backend of the tests would run: one function copying its input.
const char* const kStandInDescription = R"({"functions": [{"name": "main",
  "inputs": [{"name": "x", "shape": [1, 4]}], "outputs": [{"name": "y", "shape": [1, 4]}],
  "executor": {"kind": "copy", "params": {"map": {"y": "x"}}}}]})";

// y = relu(x) over four floats.
const char* const kReluProgram = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 4]> x) {
            tensor<fp32, [1, 4]> y = relu(x = x)[name = tensor<string, []>("y")];
        } -> (y);
}
)";

class ProductBackend : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "coreml-product-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(root_, error);
    }
    fs::path write(const fs::path& relative, const std::string& text) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The kind and message of what `body` throws; none when it throws nothing.
    static std::optional<std::pair<MLModelError::Kind, std::string>> failure(const std::function<void()>& body) {
        try {
            body();
        } catch (const MLModelError& e) {
            return std::pair{e.kind(), std::string(e.what())};
        }
        return std::nullopt;
    }

    fs::path root_;
};

TEST_F(ProductBackend, AFolderWhoseOnlyModelIsAStandInDescriptionIsNoProgram) {
    // As the hub's recovery sees it: every file of a compiled bundle but the program.
    const fs::path bundle = root_ / "Encoder.mlmodelc";
    write("Encoder.mlmodelc/standin.json", kStandInDescription);
    write("Encoder.mlmodelc/coremldata.bin", "stand-in");
    const std::string expected =
        "Cannot load the model " + bundle.string() +
        ": it is no ML program (it has no model.mil), a kind of model this runtime does not run";
    for (const auto& [label, body] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"load", [&] { MLModel::load(bundle); }},
             {"asset", [&] { MLModelAsset::fromURL(bundle); }},
         }) {
        SCOPED_TRACE(label);
        const auto refused = failure(body);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->first, MLModelError::Kind::backendUnavailable);
        EXPECT_EQ(refused->second, expected);
    }
}

TEST_F(ProductBackend, AProgramWithAStrayStandInDescriptionRunsTheProgram) {
    const fs::path bundle = root_ / "Relu.mlmodelc";
    write("Relu.mlmodelc/model.mil", kReluProgram);
    write("Relu.mlmodelc/standin.json", kStandInDescription);
    const auto model = MLModel::load(bundle);
    const auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
    const float values[] = {-2.0f, -0.5f, 0.5f, 3.0f};
    for (int i = 0; i < 4; ++i) x->dataAs<float>()[i] = values[i];
    const auto result =
        model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue::featureValueWithMultiArray(x)}}));
    const auto y = result->featureValue("y")->multiArrayValue();
    ASSERT_EQ(y->shape(), (std::vector<int64_t>{1, 4}));
    // The copy the description declares would give the input back; the program gives its ReLU.
    std::vector<float> out(y->dataAs<float>(), y->dataAs<float>() + 4);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.5f, 3.0f}));
}

TEST_F(ProductBackend, AStandInPackageIsNotCompiled) {
    const fs::path package = root_ / "Encoder.mlpackage";
    write("Encoder.mlpackage/standin.json", kStandInDescription);
    const auto refused = failure([&] { MLModel::compileModel(package); });
    ASSERT_TRUE(refused) << "a stand-in package was compiled";
    // Read as the model package of a program, which it is not.
    EXPECT_NE(refused->second.find("Manifest.json"), std::string::npos) << refused->second;
}

}  // namespace
}  // namespace coreml
