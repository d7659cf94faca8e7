#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/Executor.hpp"
#include "platform/coreml/standin/WriteBundle.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLModelError;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using nlohmann::json;

class CoreMLModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "coreml-model-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path bundle(const std::string& name, const json& description) {
        const auto path = root_ / name;
        coreml::testing::writeBundle(path, description);
        return path;
    }

    std::filesystem::path root_;
};

std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, std::vector<double> values,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
    return array;
}

std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values;
    for (int64_t i = 0; i < array.count(); ++i) values.push_back(array.valueAt(i));
    return values;
}

MLDictionaryFeatureProvider inputs(std::map<std::string, MLFeatureValue> values) {
    return MLDictionaryFeatureProvider(std::move(values));
}

MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

MLModelError::Kind errorKind(const std::function<void()>& body, std::string* message = nullptr) {
    try {
        body();
    } catch (const MLModelError& e) {
        if (message) *message = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no MLModelError";
    return MLModelError::Kind::generic;
}

// One copy function y = x with x flexible in its last dimension, and an optional int64 input.
json copyBundle() {
    return json::parse(R"({"functions": [{
        "name": "main",
        "inputs": [{"name": "x", "shape": [1, 2], "shapeRange": [[1, 1], [1, 4]]},
                   {"name": "n", "type": "int64", "optional": true}],
        "outputs": [{"name": "y", "shape": [1, 2], "shapeRange": [[1, 1], [1, 4]]}],
        "executor": {"kind": "copy", "params": {"outputs": {"y": "x"}}}}]})");
}

TEST_F(CoreMLModelTest, InputChecks) {
    const auto model = MLModel::load(bundle("Copy.mlmodelc", copyBundle()));
    struct Case {
        const char* label;
        std::map<std::string, MLFeatureValue> values;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"in range", {{"x", arrayValue(floats({1, 3}, {1, 2, 3}))}}, true},
        {"optional given",
         {{"x", arrayValue(floats({1, 1}, {1}))}, {"n", MLFeatureValue::featureValueWithInt64(3)}},
         true},
        {"other element type", {{"x", arrayValue(floats({1, 2}, {1, 2}, MLMultiArrayDataType::int32))}}, true},
        {"missing", {}, false},
        {"invalid value", {{"x", MLFeatureValue()}}, false},
        {"not an array", {{"x", MLFeatureValue::featureValueWithDouble(1)}}, false},
        {"optional of wrong type",
         {{"x", arrayValue(floats({1, 2}, {1, 2}))}, {"n", MLFeatureValue::featureValueWithString("3")}},
         false},
        {"dimension above range", {{"x", arrayValue(floats({1, 5}, {}))}}, false},
        {"dimension below range", {{"x", arrayValue(floats({1, 0}, {}))}}, false},
        {"wrong rank", {{"x", arrayValue(floats({2}, {1, 2}))}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto provider = inputs(c.values);
        if (c.accepted) {
            const auto result = model->prediction(provider);
            EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()),
                      valuesOf(*c.values.at("x").multiArrayValue()));
        } else {
            EXPECT_EQ(errorKind([&] { model->prediction(provider); }), MLModelError::Kind::featureType);
        }
    }
}

TEST_F(CoreMLModelTest, EnumeratedAndFixedShapes) {
    const json description = json::parse(R"({"functions": [{
        "name": "main",
        "inputs": [{"name": "a", "enumeratedShapes": [[1, 2], [1, 4]]}, {"name": "b", "shape": [3]}],
        "outputs": [{"name": "y", "shape": [1]}],
        "executor": {"kind": "zeros"}}]})");
    const auto model = MLModel::load(bundle("Enum.mlmodelc", description));
    const auto& a = model->modelDescription().inputDescriptionsByName.at("a");
    EXPECT_EQ(a.multiArrayConstraint->shape, (std::vector<int64_t>{1, 2}));
    const auto b3 = arrayValue(floats({3}, {}));
    for (int64_t width : {2, 4})
        EXPECT_NO_THROW(model->prediction(inputs({{"a", arrayValue(floats({1, width}, {}))}, {"b", b3}})));
    EXPECT_EQ(errorKind([&] {
                  model->prediction(inputs({{"a", arrayValue(floats({1, 3}, {}))}, {"b", b3}}));
              }),
              MLModelError::Kind::featureType);
    EXPECT_EQ(
        errorKind([&] {
            model->prediction(inputs({{"a", arrayValue(floats({1, 2}, {}))}, {"b", arrayValue(floats({4}, {}))}}));
        }),
        MLModelError::Kind::featureType);
}

TEST_F(CoreMLModelTest, OutputBackingsAreReturnedAsTheSameObjects) {
    const auto model = MLModel::load(bundle("Copy.mlmodelc", copyBundle()));
    // A float16 backing with padded strides: values arrive through its strides, converted.
    std::vector<uint16_t> storage(8, 0xFFFF);
    auto backing = MLMultiArray::make(storage.data(), {1, 3}, MLMultiArrayDataType::float16, {8, 2}, nullptr);
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = backing;
    const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {0.5, -2, 3}))}}), options);
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
    EXPECT_EQ(valuesOf(*backing), (std::vector<double>{0.5, -2, 3}));
    EXPECT_EQ(storage[1], 0xFFFF);  // the gaps between strided elements stay untouched

    const auto fresh = model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {1, 1, 1}))}}));
    EXPECT_NE(fresh->featureValue("y")->multiArrayValue(), backing);
    EXPECT_EQ(fresh->featureValue("y")->multiArrayValue()->dataType(), MLMultiArrayDataType::float32);

    // Backings that fit no output, or the output's shape, are refused before anything is written.
    coreml::MLPredictionOptions unknown;
    unknown.outputBackings["z"] = backing;
    EXPECT_EQ(errorKind([&] {
                  model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {}))}}), unknown);
              }),
              MLModelError::Kind::parameters);
    EXPECT_EQ(errorKind([&] {
                  model->prediction(inputs({{"x", arrayValue(floats({1, 2}, {7, 7}))}}), options);
              }),
              MLModelError::Kind::parameters);
    EXPECT_EQ(valuesOf(*backing), (std::vector<double>{0.5, -2, 3}));
}

// Reverses its input: written straight into an aliased backing it would read its own output.
class Reverse : public coreml::standin::Executor {
public:
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const auto& x = invocation.inputs.at("x").multiArrayValue();
        auto y = MLMultiArray::make(x->shape(), MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < x->count(); ++i) y->setValue(i, x->valueAt(x->count() - 1 - i));
        return {{"y", arrayValue(y)}};
    }
};

TEST_F(CoreMLModelTest, InputMayAliasAnOutputBacking) {
    coreml::standin::registerExecutor(
        "test.reverse", [](const json&, const coreml::MLModelDescription&) { return std::make_unique<Reverse>(); });
    const json description = json::parse(R"({"functions": [{
        "name": "main", "inputs": [{"name": "x", "shape": [4]}], "outputs": [{"name": "y", "shape": [4]}],
        "executor": {"kind": "test.reverse"}}]})");
    const auto model = MLModel::load(bundle("Reverse.mlmodelc", description));
    auto shared = floats({4}, {1, 2, 3, 4});
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = shared;
    const auto result = model->prediction(inputs({{"x", arrayValue(shared)}}), options);
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), shared);
    EXPECT_EQ(valuesOf(*shared), (std::vector<double>{4, 3, 2, 1}));
}

json statefulBundle() {
    return json::parse(R"({
        "states": [{"name": "cache", "shape": [2]}],
        "functions": [
          {"name": "write", "inputs": [{"name": "x", "shape": [2]}], "outputs": [{"name": "previous", "shape": [2]}],
           "executor": {"kind": "copy", "params": {"outputs": {"previous": "state:cache"}, "states": {"cache": "x"}}}},
          {"name": "read", "outputs": [{"name": "y", "shape": [2], "dataType": "float64"}],
           "executor": {"kind": "copy", "params": {"outputs": {"y": "state:cache"}}}}]})");
}

TEST_F(CoreMLModelTest, FunctionsOfOneBundleShareState) {
    const auto path = bundle("Stateful.mlmodelc", statefulBundle());
    const auto asset = coreml::MLModelAsset::fromURL(path);
    EXPECT_EQ(asset.functionNames(), (std::vector<std::string>{"write", "read"}));
    coreml::MLModelConfiguration readConfig;
    readConfig.functionName = "read";
    const auto writer = MLModel::load(path);  // the first function is the default
    const auto reader = MLModel::load(asset, readConfig);
    EXPECT_EQ(writer->functionName(), "write");
    EXPECT_EQ(reader->configuration().functionName, "read");
    EXPECT_EQ(reader->modelDescription().stateDescriptionsByName.size(), 1u);

    const auto state = reader->makeState();
    const auto first = writer->prediction(inputs({{"x", arrayValue(floats({2}, {5, 6}))}}), *state);
    EXPECT_EQ(valuesOf(*first->featureValue("previous")->multiArrayValue()), (std::vector<double>{0, 0}));
    const auto second = writer->prediction(inputs({{"x", arrayValue(floats({2}, {7, 8}))}}), *state);
    EXPECT_EQ(valuesOf(*second->featureValue("previous")->multiArrayValue()), (std::vector<double>{5, 6}));
    const auto read = reader->prediction(inputs({}), *state);
    EXPECT_EQ(valuesOf(*read->featureValue("y")->multiArrayValue()), (std::vector<double>{7, 8}));
    state->withMultiArray("cache", [](MLMultiArray& cache) { cache.setValue(0, 1); });
    EXPECT_EQ(valuesOf(*reader->prediction(inputs({}), *state)->featureValue("y")->multiArrayValue()),
              (std::vector<double>{1, 8}));

    // Outputs never hand out the state's own buffer, a state needs a bundle of its own and a
    // stateful function needs a state.
    read->featureValue("y")->multiArrayValue()->setValue(1, 99);
    state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(cache.valueAt(1), 8); });
    const auto other = MLModel::load(bundle("Other.mlmodelc", statefulBundle()));
    EXPECT_EQ(errorKind([&] {
                  other->prediction(inputs({{"x", arrayValue(floats({2}, {1, 1}))}}), *state);
              }),
              MLModelError::Kind::parameters);
    EXPECT_EQ(errorKind([&] { reader->prediction(inputs({})); }), MLModelError::Kind::parameters);
    EXPECT_EQ(errorKind([&] { state->withMultiArray("nothing", [](MLMultiArray&) {}); }),
              MLModelError::Kind::parameters);
}

TEST_F(CoreMLModelTest, SimulatedFailures) {
    json failing = copyBundle();
    failing["failures"] = {{"load", "weights are damaged"}};
    std::string message;
    EXPECT_EQ(errorKind([&] { MLModel::load(bundle("Broken.mlmodelc", failing)); }, &message),
              MLModelError::Kind::generic);
    EXPECT_NE(message.find("weights are damaged"), std::string::npos);
    EXPECT_NE(message.find("Broken.mlmodelc"), std::string::npos);

    json picky = copyBundle();
    picky["failures"] = {{"rejectOutputBackings", true}, {"prediction", 2}};
    const auto model = MLModel::load(bundle("Picky.mlmodelc", picky));
    const auto x = inputs({{"x", arrayValue(floats({1, 2}, {1, 2}))}});
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = floats({1, 2}, {});
    EXPECT_EQ(errorKind([&] { model->prediction(x, options); }), MLModelError::Kind::generic);
    EXPECT_NO_THROW(model->prediction(x));  // the first counted prediction
    EXPECT_EQ(errorKind([&] { model->prediction(x); }, &message), MLModelError::Kind::generic);
    EXPECT_NE(message.find("Prediction 2"), std::string::npos);
    EXPECT_NO_THROW(model->prediction(x));
    EXPECT_EQ(valuesOf(*options.outputBackings["y"]), (std::vector<double>{0, 0}));
}

TEST_F(CoreMLModelTest, RealBundlesNeedACoreMLRuntime) {
    const auto real = root_ / "Encoder.mlmodelc";
    std::filesystem::create_directories(real / "weights");
    std::ofstream(real / "coremldata.bin") << "real compiled model";
    std::ofstream(real / "model.mil") << "program";
    std::string message;
    EXPECT_EQ(errorKind([&] { MLModel::load(real); }, &message), MLModelError::Kind::backendUnavailable);
    EXPECT_NE(message.find(real.string()), std::string::npos);
    EXPECT_NE(message.find("no Core ML runtime"), std::string::npos);

    std::ofstream(root_ / "Model.mlmodel") << "uncompiled model";
    EXPECT_EQ(errorKind([&] { MLModel::load(root_ / "Model.mlmodel"); }), MLModelError::Kind::backendUnavailable);
    EXPECT_EQ(errorKind([&] { MLModel::compileModel(root_ / "Model.mlmodel"); }),
              MLModelError::Kind::backendUnavailable);
    EXPECT_EQ(errorKind([&] { MLModel::load(root_ / "Absent.mlmodelc"); }), MLModelError::Kind::io);
}

TEST_F(CoreMLModelTest, MalformedDescriptionsFailToLoad) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{"},
        {"no functions", R"({"functions": []})"},
        {"unknown kind", R"({"functions": [{"name": "f", "executor": {"kind": "nope"}}]})"},
        {"bad params", R"({"functions": [{"name": "f", "outputs": [{"name": "y", "shape": [2]}],
                           "executor": {"kind": "constant", "params": {"values": {"y": [1, 2, 3]}}}}]})"},
        {"array without shape",
         R"({"functions": [{"name": "f", "inputs": [{"name": "x"}], "executor": {"kind": "zeros"}}]})"},
        {"unknown data type",
         R"({"functions": [{"name": "f", "inputs": [{"name": "x", "shape": [1], "dataType": "int8"}],
                                  "executor": {"kind": "zeros"}}]})"},
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        const auto path = root_ / (std::string(label) + ".mlmodelc");
        std::filesystem::create_directories(path);
        std::ofstream(path / "standin.json") << text;
        EXPECT_EQ(errorKind([&] { MLModel::load(path); }), MLModelError::Kind::generic);
    }
    coreml::MLModelConfiguration config;
    config.functionName = "absent";
    EXPECT_EQ(errorKind([&] { MLModel::load(bundle("Copy.mlmodelc", copyBundle()), config); }),
              MLModelError::Kind::parameters);
    EXPECT_THROW(coreml::testing::writeBundle(root_ / "Bad.mlmodelc", json::object()), MLModelError);
}

TEST_F(CoreMLModelTest, BuiltInKinds) {
    const json description = json::parse(R"({
        "metadata": {"author": "tests", "creatorDefined": {"chunk_len": "6"}},
        "functions": [
          {"name": "constant",
           "outputs": [{"name": "fill", "shape": [2]}, {"name": "list", "shape": [2, 2], "dataType": "int32"},
                       {"name": "count", "type": "int64"}, {"name": "label", "type": "string"},
                       {"name": "rest", "shape": [1]}],
           "executor": {"kind": "constant",
                        "params": {"values": {"fill": 0.25, "list": [1, 2, 3, 4], "count": 7, "label": "hi"}}}},
          {"name": "sequence",
           "inputs": [{"name": "x", "shape": [1, 1], "shapeRange": [[1, 1], [1, -1]]}],
           "outputs": [{"name": "ramp", "shape": [1, 1], "shapeRange": [[1, 1], [1, -1]]}, {"name": "fixed", "shape": [3]}],
           "executor": {"kind": "sequence",
                        "params": {"outputs": {"ramp": {"start": 10, "step": -2, "shapeOf": "x"}, "fixed": {}}}}},
          {"name": "lookup",
           "inputs": [{"name": "ids", "shape": [2], "dataType": "int32"}],
           "outputs": [{"name": "rows", "shape": [2, 3]}],
           "executor": {"kind": "tableLookup",
                        "params": {"input": "ids", "output": "rows", "table": [[0, 0, 1], [2, 3, 4], [5, 6, 7]]}}},
          {"name": "zeros",
           "outputs": [{"name": "z", "shape": [2], "dataType": "float16"}, {"name": "s", "type": "string"}],
           "executor": {"kind": "zeros"}}]})");
    const auto path = bundle("Kinds.mlmodelc", description);
    auto loadFunction = [&](const char* name) {
        coreml::MLModelConfiguration config;
        config.functionName = name;
        config.computeUnits = coreml::MLComputeUnits::cpuOnly;
        return MLModel::load(path, config);
    };

    const auto constant = loadFunction("constant");
    EXPECT_EQ(constant->modelDescription().metadata.creatorDefined.at("chunk_len"), "6");
    EXPECT_EQ(constant->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    const auto c = constant->prediction(inputs({}));
    EXPECT_EQ(valuesOf(*c->featureValue("fill")->multiArrayValue()), (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(c->featureValue("list")->multiArrayValue()->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(valuesOf(*c->featureValue("list")->multiArrayValue()), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(c->featureValue("count")->int64Value(), 7);
    EXPECT_EQ(c->featureValue("label")->stringValue(), "hi");
    EXPECT_EQ(valuesOf(*c->featureValue("rest")->multiArrayValue()), (std::vector<double>{0}));

    const auto s = loadFunction("sequence")->prediction(inputs({{"x", arrayValue(floats({1, 4}, {}))}}));
    EXPECT_EQ(valuesOf(*s->featureValue("ramp")->multiArrayValue()), (std::vector<double>{10, 8, 6, 4}));
    EXPECT_EQ(valuesOf(*s->featureValue("fixed")->multiArrayValue()), (std::vector<double>{0, 1, 2}));

    const auto lookup = loadFunction("lookup");
    const auto l = lookup->prediction(inputs({{"ids", arrayValue(floats({2}, {2, 0}))}}));
    EXPECT_EQ(l->featureValue("rows")->multiArrayValue()->shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(valuesOf(*l->featureValue("rows")->multiArrayValue()), (std::vector<double>{5, 6, 7, 0, 0, 1}));
    EXPECT_EQ(errorKind([&] {
                  lookup->prediction(inputs({{"ids", arrayValue(floats({2}, {3, 0}))}}));
              }),
              MLModelError::Kind::featureType);

    const auto z = loadFunction("zeros")->prediction(inputs({}));
    EXPECT_EQ(z->featureValue("z")->multiArrayValue()->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(valuesOf(*z->featureValue("z")->multiArrayValue()), (std::vector<double>{0, 0}));
    EXPECT_EQ(z->featureValue("s")->stringValue(), "");
}

TEST_F(CoreMLModelTest, CompileAndBatch) {
    const auto source = bundle("Copy.mlpackage", copyBundle());
    std::filesystem::remove(source / "coremldata.bin");
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    setenv("TMPDIR", root_.c_str(), 1);
    const auto compiled = MLModel::compileModel(source);
    if (previous)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(compiled.filename(), "Copy.mlmodelc");
    EXPECT_EQ(compiled.parent_path().parent_path(), root_);
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));

    const auto model = MLModel::load(compiled);
    std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> batch;
    for (double v : {1.0, 2.0, 3.0})
        batch.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"x", arrayValue(floats({1, 1}, {v}))}}));
    const auto results = model->predictions(batch);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(results[i]->featureValue("y")->multiArrayValue()->valueAt(0), static_cast<double>(i + 1));
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = floats({1, 1}, {});
    EXPECT_EQ(errorKind([&] { model->predictions(batch, options); }), MLModelError::Kind::parameters);
}

TEST_F(CoreMLModelTest, ConcurrentPredictionsOnOneModel) {
    const auto model = MLModel::load(bundle("Copy.mlmodelc", copyBundle()));
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const double v = t * 1000 + i;
                const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 2}, {v, -v}))}}));
                if (valuesOf(*result->featureValue("y")->multiArrayValue()) != std::vector<double>{v, -v}) ++wrong;
            }
        });
    threads.clear();
    EXPECT_EQ(wrong, 0);
}

TEST(CoreMLPlatformVersion, DefaultsTo15AndCanBeSet) {
    EXPECT_EQ(coreml::platformVersion().majorVersion, 15);
    EXPECT_TRUE(coreml::isPlatformVersionAtLeast({15, 0, 0}));
    coreml::setPlatformVersion({14, 6, 1});
    EXPECT_FALSE(coreml::isPlatformVersionAtLeast({15, 0, 0}));
    EXPECT_TRUE(coreml::isPlatformVersionAtLeast({14, 6, 0}));
}

}  // namespace
