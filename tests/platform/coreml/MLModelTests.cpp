/*
 * Runs MLModel from end to end on small bundles that the tests write into their own folder, with a
 * JSON description naming inputs, outputs, states and the executor that computes them. A typical
 * test writes a bundle, loads it, predicts and then compares values, array identity or the kind of
 * error. Several tests register an executor of their own before loading, because a description
 * refers to it by its kind. Many checks concern what must stay unchanged: output backings, states
 * and the count of predictions after a refused call, and storage shared between inputs, outputs
 * and states.
 */
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"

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
using coreml::testing::arrayValue;
using coreml::testing::copyBundle;
using coreml::testing::CoreMLModelTest;
using coreml::testing::errorKind;
using coreml::testing::floats;
using coreml::testing::inputs;
using coreml::testing::valuesOf;
using nlohmann::json;

// The bundle copies x to y, so an accepted prediction can be checked by comparing the output with
// the input.
TEST_F(CoreMLModelTest, InputChecks) {
    const auto model = MLModel::load(bundle("Copy.mlmodelc", copyBundle()));
    struct Case {
        const char* label;
        std::map<std::string, MLFeatureValue> values;
        bool accepted;
    };
    // x is a single row whose width may vary within a range: 1, 2 and 3 pass, 0 and 5 do not. The
    // rank must match, n may be left out, and an int32 array is accepted for x.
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
            // Only accepted cases get here, so reading x from the map is valid; the "missing" case
            // has none.
            const auto result = model->prediction(provider);
            // Both sides are read as doubles, so an int32 input compares equal to an output of
            // another element type.
            EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()),
                      valuesOf(*c.values.at("x").multiArrayValue()));
        } else {
            EXPECT_EQ(errorKind([&] { model->prediction(provider); }), MLModelError::Kind::featureType);
        }
    }
}

// Hands on its x as y, and records the names of the inputs it was given.
class InputNames : public coreml::standin::Executor {
public:
    // Keeps a reference, so the list must outlive any model that uses this executor.
    explicit InputNames(std::vector<std::vector<std::string>>& seen) : seen_(seen) {}
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        // A new entry for each run, filled by the next line. Runs are thereby counted as well as
        // described.
        seen_.emplace_back();
        for (const auto& [name, value] : invocation.inputs) seen_.back().push_back(name);
        return {{"y", invocation.inputs.at("x")}};
    }

private:
    std::vector<std::vector<std::string>>& seen_;
};

// The function sees each prediction's inputs alone: an optional input given before and not now is not
// passed on, whichever inputs the predictions before it had.
TEST_F(CoreMLModelTest, AnOptionalInputIsPassedOnOnlyWhenGiven) {
    // Static because the registered factory is not removed when the test ends and uses the list
    // without capturing it; a plain local would be gone by then.
    static std::vector<std::vector<std::string>> seen;
    coreml::standin::registerExecutor("test.inputNames", [](const json&, const coreml::MLModelDescription&) {
        return std::make_unique<InputNames>(seen);
    });
    json description = copyBundle();
    // Replaces the copying executor but keeps the inputs and outputs, n being optional among them.
    description["functions"][0]["executor"] = {{"kind", "test.inputNames"}};
    const auto model = MLModel::load(bundle("Names.mlmodelc", description));
    const auto x = arrayValue(floats({1, 2}, {1, 2}));
    const auto n = MLFeatureValue::featureValueWithInt64(3);
    // Alternates, so a value of n kept from one prediction would show up in the next.
    for (const bool given : {true, false, true, false}) {
        if (given)
            model->prediction(inputs({{"x", x}, {"n", n}}));
        else
            model->prediction(inputs({{"x", x}}));
    }
    // A refused prediction in between changes nothing either.
    EXPECT_EQ(errorKind([&] { model->prediction(inputs({{"n", n}})); }), MLModelError::Kind::featureType);
    model->prediction(inputs({{"x", x}}));
    const std::vector<std::string> both{"n", "x"}, alone{"x"};
    // Five entries for six predictions: the refused one never reached the executor, so it left no
    // entry.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{both, alone, both, alone, alone}));
}

// Input a accepts a list of shapes and b exactly one. A refusal of either is a featureType error.
TEST_F(CoreMLModelTest, EnumeratedAndFixedShapes) {
    const json description = json::parse(R"({"functions": [{
        "name": "main",
        "inputs": [{"name": "a", "enumeratedShapes": [[1, 2], [1, 4]]}, {"name": "b", "shape": [3]}],
        "outputs": [{"name": "y", "shape": [1]}],
        "executor": {"kind": "zeros"}}]})");
    const auto model = MLModel::load(bundle("Enum.mlmodelc", description));
    const auto& a = model->modelDescription().inputDescriptionsByName.at("a");
    // The description gives a no default shape, so the first of the enumerated ones stands in for
    // it.
    EXPECT_EQ(a.multiArrayConstraint->shape, (std::vector<int64_t>{1, 2}));
    const auto b3 = arrayValue(floats({3}, {}));
    for (int64_t width : {2, 4})
        EXPECT_NO_THROW(model->prediction(inputs({{"a", arrayValue(floats({1, width}, {}))}, {"b", b3}})));
    // Width 3 lies between the allowed 2 and 4 but is not in the list, so it must be refused:
    // enumerated shapes do not form a range.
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
    // The strides {8, 2} put the three elements at offsets 0, 2 and 4 of the storage, which leaves
    // 1 and 3 as gaps. The vector owns the memory and has to outlive the array.
    auto backing = MLMultiArray::make(storage.data(), {1, 3}, MLMultiArrayDataType::float16, {8, 2}, nullptr);
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = backing;
    const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 3}, {0.5, -2, 3}))}}), options);
    // Compares pointers: the result holds the caller's array itself.
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
    EXPECT_EQ(valuesOf(*backing), (std::vector<double>{0.5, -2, 3}));
    EXPECT_EQ(storage[1], 0xFFFF);  // the gaps between strided elements stay untouched

    // Without options the same model makes a new array again, in the output's declared float32; a
    // backing serves only the call it was passed to.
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
    // The output takes the width of x, here 2, while the backing is [1, 3].
    EXPECT_EQ(errorKind([&] {
                  model->prediction(inputs({{"x", arrayValue(floats({1, 2}, {7, 7}))}}), options);
              }),
              MLModelError::Kind::parameters);
    // Still the values of the first prediction; the 7s of the refused one never arrived.
    EXPECT_EQ(valuesOf(*backing), (std::vector<double>{0.5, -2, 3}));
}

// Reverses its input: written straight into an aliased backing it would read its own output.
class Reverse : public coreml::standin::Executor {
public:
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        const auto& x = invocation.inputs.at("x").multiArrayValue();
        auto y = MLMultiArray::make(x->shape(), MLMultiArrayDataType::float32);
        // Element i takes the value at count - 1 - i, so 1, 2, 3, 4 becomes 4, 3, 2, 1. The result
        // goes into a new array, which leaves the order of reads and writes here without effect on
        // x.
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
    // The same array is input and backing, so the model may copy the result into it only after the
    // executor has read all of x.
    options.outputBackings["y"] = shared;
    const auto result = model->prediction(inputs({{"x", arrayValue(shared)}}), options);
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), shared);
    // Reversing in place element by element would give 4, 3, 3, 4, because the third element would
    // read the second after it was overwritten.
    EXPECT_EQ(valuesOf(*shared), (std::vector<double>{4, 3, 2, 1}));
}

// Two functions over one state. The first gives back the state as it was before the call and then
// stores x in it; the second only reads the state and gives it as float64, so it needs a
// conversion.
json statefulBundle() {
    return json::parse(R"({
        "states": [{"name": "cache", "shape": [2]}],
        "functions": [
          {"name": "write", "inputs": [{"name": "x", "shape": [2]}], "outputs": [{"name": "previous", "shape": [2]}],
           "executor": {"kind": "copy", "params": {"outputs": {"previous": "state:cache"}, "states": {"cache": "x"}}}},
          {"name": "read", "outputs": [{"name": "y", "shape": [2], "dataType": "float64"}],
           "executor": {"kind": "copy", "params": {"outputs": {"y": "state:cache"}}}}]})");
}

// A state made through one function's model is used by both, because they were loaded from the
// same bundle.
TEST_F(CoreMLModelTest, FunctionsOfOneBundleShareState) {
    const auto path = bundle("Stateful.mlmodelc", statefulBundle());
    const auto asset = coreml::MLModelAsset::fromURL(path);
    EXPECT_EQ(asset.functionNames(), (std::vector<std::string>{"write", "read"}));
    coreml::MLModelConfiguration readConfig;
    readConfig.functionName = "read";
    // Loaded by path, while the reader below comes from the asset; both must count as the same
    // bundle for the state to be shared.
    const auto writer = MLModel::load(path);  // the first function is the default
    const auto reader = MLModel::load(asset, readConfig);
    EXPECT_EQ(writer->functionName(), "write");
    EXPECT_EQ(reader->configuration().functionName, "read");
    EXPECT_EQ(reader->modelDescription().stateDescriptionsByName.size(), 1u);

    const auto state = reader->makeState();
    // A new state starts at zero, so the first previous is 0, 0 although the same call stores 5,
    // 6.
    const auto first = writer->prediction(inputs({{"x", arrayValue(floats({2}, {5, 6}))}}), *state);
    EXPECT_EQ(valuesOf(*first->featureValue("previous")->multiArrayValue()), (std::vector<double>{0, 0}));
    // Gives the 5, 6 of the call before and leaves 7, 8 for the reader.
    const auto second = writer->prediction(inputs({{"x", arrayValue(floats({2}, {7, 8}))}}), *state);
    EXPECT_EQ(valuesOf(*second->featureValue("previous")->multiArrayValue()), (std::vector<double>{5, 6}));
    const auto read = reader->prediction(inputs({}), *state);
    EXPECT_EQ(valuesOf(*read->featureValue("y")->multiArrayValue()), (std::vector<double>{7, 8}));
    // A direct write to the buffer is seen by the next prediction, so the model keeps no copy of
    // the state between calls.
    state->withMultiArray("cache", [](MLMultiArray& cache) { cache.setValue(0, 1); });
    EXPECT_EQ(valuesOf(*reader->prediction(inputs({}), *state)->featureValue("y")->multiArrayValue()),
              (std::vector<double>{1, 8}));

    // Outputs never hand out the state's own buffer, a state needs a bundle of its own and a
    // stateful function needs a state.
    read->featureValue("y")->multiArrayValue()->setValue(1, 99);
    // The output was set to 99 at this index just before; 8 shows that it was a copy.
    state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(cache.valueAt(1), 8); });
    // Same description, different folder: a state belongs to the bundle it was made from, and
    // matching names and shapes do not make it usable elsewhere.
    const auto other = MLModel::load(bundle("Other.mlmodelc", statefulBundle()));
    EXPECT_EQ(errorKind([&] {
                  other->prediction(inputs({{"x", arrayValue(floats({2}, {1, 1}))}}), *state);
              }),
              MLModelError::Kind::parameters);
    // The function reads a state, so leaving the state out is refused as a wrong parameter instead
    // of running on a zeroed one.
    EXPECT_EQ(errorKind([&] { reader->prediction(inputs({})); }), MLModelError::Kind::parameters);
    EXPECT_EQ(errorKind([&] { state->withMultiArray("nothing", [](MLMultiArray&) {}); }),
              MLModelError::Kind::parameters);
}

// The failures entry of a description makes a valid bundle fail on purpose, at the load, at a
// given prediction or whenever output backings are passed.
TEST_F(CoreMLModelTest, SimulatedFailures) {
    json failing = copyBundle();
    failing["failures"] = {{"load", "weights are damaged"}};
    std::string message;
    EXPECT_EQ(errorKind([&] { MLModel::load(bundle("Broken.mlmodelc", failing)); }, &message),
              MLModelError::Kind::generic);
    EXPECT_NE(message.find("weights are damaged"), std::string::npos);
    // The message names the bundle as well as the reason, so that a failure can be traced to its
    // folder.
    EXPECT_NE(message.find("Broken.mlmodelc"), std::string::npos);

    json picky = copyBundle();
    // The number counts accepted predictions from 1: the second one fails, those before and after
    // it succeed.
    picky["failures"] = {{"rejectOutputBackings", true}, {"prediction", 2}};
    const auto model = MLModel::load(bundle("Picky.mlmodelc", picky));
    const auto x = inputs({{"x", arrayValue(floats({1, 2}, {1, 2}))}});
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = floats({1, 2}, {});
    // Refused because of the backing and therefore not counted. Were it counted, the next call
    // would already be the failing one.
    EXPECT_EQ(errorKind([&] { model->prediction(x, options); }), MLModelError::Kind::generic);
    EXPECT_NO_THROW(model->prediction(x));  // the first counted prediction
    EXPECT_EQ(errorKind([&] { model->prediction(x); }, &message), MLModelError::Kind::generic);
    EXPECT_NE(message.find("Prediction 2"), std::string::npos);
    // The third counted prediction runs: the simulated failure strikes once and does not disable
    // the model.
    EXPECT_NO_THROW(model->prediction(x));
    // floats without values makes zeros, and the refused prediction has not written over them.
    EXPECT_EQ(valuesOf(*options.outputBackings["y"]), (std::vector<double>{0, 0}));
}

// The error kind separates four situations: a bundle in a format without a program or an
// uncompiled model is backendUnavailable, a damaged program is generic, and a missing folder is
// io. Callers can decide from the kind whether another download is worthwhile.
TEST_F(CoreMLModelTest, BundlesWithoutAProgramAreAKindThisRuntimeDoesNotRun) {
    const auto older = root_ / "Encoder.mlmodelc";
    std::filesystem::create_directories(older / "weights");
    std::ofstream(older / "coremldata.bin") << "neural network model";
    std::ofstream(older / "model.espresso.net") << "{}";
    std::string message;
    // The folder has its metadata and a network file but no model.mil yet. The same folder gives
    // another kind of error once that file is added below.
    EXPECT_EQ(errorKind([&] { MLModel::load(older); }, &message), MLModelError::Kind::backendUnavailable);
    EXPECT_NE(message.find(older.string()), std::string::npos);
    EXPECT_NE(message.find("no ML program"), std::string::npos);

    // A program that is no program is malformed: downloading it again may help.
    std::ofstream(older / "model.mil") << "program";
    // A program file is now present, so the bundle is of a kind that can run, and the error moves
    // on to the line where parsing stopped.
    EXPECT_EQ(errorKind([&] { MLModel::load(older); }, &message), MLModelError::Kind::generic);
    EXPECT_NE(message.find("model.mil line 1"), std::string::npos) << message;

    std::ofstream(root_ / "Model.mlmodel") << "uncompiled model";
    EXPECT_EQ(errorKind([&] { MLModel::load(root_ / "Model.mlmodel"); }), MLModelError::Kind::backendUnavailable);
    // Compiling gives the same kind as loading, so both ways of using such a file report it alike.
    EXPECT_EQ(errorKind([&] { MLModel::compileModel(root_ / "Model.mlmodel"); }),
              MLModelError::Kind::backendUnavailable);
    EXPECT_EQ(errorKind([&] { MLModel::load(root_ / "Absent.mlmodelc"); }), MLModelError::Kind::io);
}

TEST_F(CoreMLModelTest, MalformedDescriptionsFailToLoad) {
    // Among the cases, 18446744073709551615 is 2^64 - 1: it parses as an unsigned number but
    // exceeds the int64 maximum of 9223372036854775807. Wrapped to int64 it would be -1, and as an
    // upper bound -1 means no limit (see the sequence function in BuiltInKinds), so the shape
    // range would silently become open.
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
        {"default shape outside its enumerated shapes",
         R"({"functions": [{"name": "f", "inputs": [{"name": "x", "shape": [1, 3], "enumeratedShapes": [[1, 2], [1, 4]]}],
                                  "executor": {"kind": "zeros"}}]})"},
        {"default shape outside its ranges",
         R"({"functions": [{"name": "f", "outputs": [{"name": "y", "shape": [1, 9], "shapeRange": [[1, 1], [2, 8]]}],
                                  "executor": {"kind": "zeros"}}]})"},
        {"int64 constant beyond int64",
         R"({"functions": [{"name": "f", "outputs": [{"name": "n", "type": "int64"}],
                                  "executor": {"kind": "constant", "params": {"values": {"n": 18446744073709551615}}}}]})"},
        {"range bound beyond int64",
         R"({"functions": [{"name": "f", "inputs": [{"name": "x", "shapeRange": [[1, 18446744073709551615]]}],
                                  "executor": {"kind": "zeros"}}]})"},
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        const auto path = root_ / (std::string(label) + ".mlmodelc");
        std::filesystem::create_directories(path);
        // Written directly, because writeBundle checks a description itself and throws on a
        // malformed one, as the end of this test shows.
        std::ofstream(path / "standin.json") << text;
        EXPECT_EQ(errorKind([&] { MLModel::load(path); }), MLModelError::Kind::generic);
    }
    coreml::MLModelConfiguration config;
    config.functionName = "absent";
    // The bundle is valid and only the requested function does not exist, so the error blames the
    // parameters and not the model.
    EXPECT_EQ(errorKind([&] { MLModel::load(bundle("Copy.mlmodelc", copyBundle()), config); }),
              MLModelError::Kind::parameters);
    EXPECT_THROW(coreml::testing::writeBundle(root_ / "Bad.mlmodelc", json::object()), MLModelError);
}

// One bundle with a function for each built-in executor kind it covers, so that their params can
// be compared side by side.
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
    // Loads the same folder again with another function name. The compute units are set only to
    // show, below, that a model keeps the configuration it was loaded with.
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
    // A single number fills the whole array, while the list for the next output is laid out
    // element by element in row-major order.
    EXPECT_EQ(valuesOf(*c->featureValue("fill")->multiArrayValue()), (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(c->featureValue("list")->multiArrayValue()->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(valuesOf(*c->featureValue("list")->multiArrayValue()), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(c->featureValue("count")->int64Value(), 7);
    EXPECT_EQ(c->featureValue("label")->stringValue(), "hi");
    // This output is missing from the params' values and comes out as zeros.
    EXPECT_EQ(valuesOf(*c->featureValue("rest")->multiArrayValue()), (std::vector<double>{0}));

    const auto s = loadFunction("sequence")->prediction(inputs({{"x", arrayValue(floats({1, 4}, {}))}}));
    // The ramp takes its shape from x, here [1, 4], and counts 10, 10 - 2, 10 - 4, 10 - 6. Its
    // sibling has empty params and falls back to start 0, step 1 and its own declared shape.
    EXPECT_EQ(valuesOf(*s->featureValue("ramp")->multiArrayValue()), (std::vector<double>{10, 8, 6, 4}));
    EXPECT_EQ(valuesOf(*s->featureValue("fixed")->multiArrayValue()), (std::vector<double>{0, 1, 2}));

    const auto lookup = loadFunction("lookup");
    const auto l = lookup->prediction(inputs({{"ids", arrayValue(floats({2}, {2, 0}))}}));
    EXPECT_EQ(l->featureValue("rows")->multiArrayValue()->shape(), (std::vector<int64_t>{2, 3}));
    // Ids 2 and 0 select the last and the first row of the table, in the order of the ids: 5, 6, 7
    // and then 0, 0, 1.
    EXPECT_EQ(valuesOf(*l->featureValue("rows")->multiArrayValue()), (std::vector<double>{5, 6, 7, 0, 0, 1}));
    // The table has rows 0 to 2, so id 3 selects nothing. The shape of the input is right; its
    // value is refused, still as a featureType error.
    EXPECT_EQ(errorKind([&] {
                  lookup->prediction(inputs({{"ids", arrayValue(floats({2}, {3, 0}))}}));
              }),
              MLModelError::Kind::featureType);

    const auto z = loadFunction("zeros")->prediction(inputs({}));
    EXPECT_EQ(z->featureValue("z")->multiArrayValue()->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(valuesOf(*z->featureValue("z")->multiArrayValue()), (std::vector<double>{0, 0}));
    // A string output of this kind is empty, as the arrays are zero.
    EXPECT_EQ(z->featureValue("s")->stringValue(), "");
}

TEST_F(CoreMLModelTest, CompileAndBatch) {
    const auto source = bundle("Copy.mlpackage", copyBundle());
    // Removed from the source, so finding it in the compiled bundle further down proves that
    // compiling writes it.
    std::filesystem::remove(source / "coremldata.bin");
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    // compileModel puts its result beneath TMPDIR; pointing that at the fixture's folder lets the
    // test check the place. It is put back before the first check.
    setenv("TMPDIR", root_.c_str(), 1);
    const auto compiled = MLModel::compileModel(source);
    if (previous)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(compiled.filename(), "Copy.mlmodelc");
    // Two levels down: a folder made for this compilation, then the bundle, so repeated
    // compilations of one package need not collide.
    EXPECT_EQ(compiled.parent_path().parent_path(), root_);
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));

    const auto model = MLModel::load(compiled);
    std::vector<std::shared_ptr<const coreml::MLFeatureProvider>> batch;
    for (double v : {1.0, 2.0, 3.0})
        batch.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"x", arrayValue(floats({1, 1}, {v}))}}));
    // Results come in the order of the batch: entry i was given the value i + 1 and must return
    // it.
    const auto results = model->predictions(batch);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(results[i]->featureValue("y")->multiArrayValue()->valueAt(0), static_cast<double>(i + 1));
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = floats({1, 1}, {});
    // One backing could hold only one of the three results, so a batch is refused with it.
    EXPECT_EQ(errorKind([&] { model->predictions(batch, options); }), MLModelError::Kind::parameters);
}

// Four threads share one model and each checks its own results, so a value that strays from one
// call into another is counted.
TEST_F(CoreMLModelTest, ConcurrentPredictionsOnOneModel) {
    const auto model = MLModel::load(bundle("Copy.mlmodelc", copyBundle()));
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Thread t uses t * 1000 to t * 1000 + 199, so no two threads share a value except
                // in sign, and the second element repeats the first negated to expose a
                // half-written pair.
                const double v = t * 1000 + i;
                const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 2}, {v, -v}))}}));
                if (valuesOf(*result->featureValue("y")->multiArrayValue()) != std::vector<double>{v, -v}) ++wrong;
            }
        });
    // Destroying a jthread joins it, so the count is final when it is read on the next line.
    threads.clear();
    EXPECT_EQ(wrong, 0);
}

// A step of a stateful decoder: "previous" is the state before the step, the state becomes x,
// and "echo" repeats the flexible input z. The second accepted prediction fails by design.
json stepBundle() {
    // x has a fixed shape, while z and echo may be 1 to 4 wide. RefusedPredictionsChangeNothing
    // needs both: a mismatch with a fixed output is known before the function runs, one with a
    // flexible output only afterwards.
    return json::parse(R"({
        "states": [{"name": "cache", "shape": [2]}],
        "functions": [{"name": "step",
          "inputs": [{"name": "x", "shape": [2]}, {"name": "z", "shape": [1], "shapeRange": [[1, 4]]}],
          "outputs": [{"name": "previous", "shape": [2]}, {"name": "echo", "shape": [1], "shapeRange": [[1, 4]]}],
          "executor": {"kind": "copy", "params": {"outputs": {"previous": "state:cache", "echo": "z"},
                                                  "states": {"cache": "x"}}}}],
        "failures": {"prediction": 2}})");
}

TEST_F(CoreMLModelTest, ADeclaredStateLayoutIsTheBuffersLayout) {
    // A transposed [2, 3] buffer: the step's row-major values land column after column in storage.
    const auto model = MLModel::load(bundle("Strided.mlmodelc", json::parse(R"({
        "states": [{"name": "cache", "shape": [2, 3], "strides": [1, 2]}],
        "functions": [{"name": "step", "inputs": [{"name": "x", "shape": [2, 3]}],
          "outputs": [{"name": "previous", "shape": [2, 3]}],
          "executor": {"kind": "copy", "params": {"outputs": {"previous": "state:cache"}, "states": {"cache": "x"}}}}]})")));
    const auto state = model->makeState();
    model->prediction(inputs({{"x", arrayValue(floats({2, 3}, {1, 2, 3, 4, 5, 6}))}}), *state);
    // With the strides {1, 2}, element (r, c) sits at offset r + 2c: the 4 at (1, 0) lands at
    // offset 1 and the 2 at (0, 1) at offset 2, hence 1, 4, 2, 5, 3, 6.
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        EXPECT_EQ(cache.strides(), (std::vector<int64_t>{1, 2}));
        // The last element (1, 2) is at offset 1 + 4 = 5, so the buffer spans 6 elements and has
        // no gaps.
        EXPECT_EQ(cache.storageCount(), 6);
        EXPECT_EQ(std::vector<float>(cache.dataAs<float>(), cache.dataAs<float>() + 6),
                  (std::vector<float>{1, 4, 2, 5, 3, 6}));
    });
}

// A bundle declaring one state too large for any process, and nothing it could run.
class VastStateBundle final : public coreml::LoadedBundle {
public:
    using LoadedBundle::LoadedBundle;
    std::vector<std::string> functionNames() const override { return {}; }
    std::string defaultFunction() const override { return "main"; }
    bool hasFunction(const std::string& name) const override { return name == "main"; }
    coreml::MLModelDescription describe(const std::string&) const override { return {}; }
    std::map<std::string, coreml::MLStateDescription> states() const override {
        coreml::MLStateDescription state;
        state.name = "cache";
        // 2^61 elements of four bytes are 2^63 bytes, one more than an int64 can count, so making
        // the buffer must fail on any machine.
        state.arrayConstraint.shape = {int64_t{1} << 61};
        state.arrayConstraint.dataType = MLMultiArrayDataType::float32;
        return {{state.name, state}};
    }
    // Null is enough because the test loads the model and asks it for a state but never predicts.
    std::unique_ptr<coreml::Executor> makeExecutor(const std::string&, const coreml::MLModelDescription&,
                                                   const coreml::MLModelConfiguration&) const override {
        return nullptr;
    }
};

// Buffers the process cannot have are the model's failure, named by its bundle, as a prediction's
// are: the engines translate model errors and nothing else.
TEST_F(CoreMLModelTest, StateBuffersThatCannotBeMadeFailAsTheModel) {
    // Connects a marker file name to a factory: a folder holding vast.state is opened as a
    // VastStateBundle. The registration stays in place after the test, so the marker must be a
    // name that no other bundle here contains.
    coreml::installBundleBackend(
        {"vast.state",
         [](const std::filesystem::path& path) { return std::make_shared<const VastStateBundle>(path); },
         {}});
    const auto folder = root_ / "Vast.mlmodelc";
    std::filesystem::create_directories(folder);
    // The factory takes just the path, so the file can be empty; its presence is what selects the
    // backend.
    std::ofstream(folder / "vast.state") << "";
    // The load has to succeed: the state's size matters only when the buffer is made, in makeState
    // below.
    const auto model = MLModel::load(folder);
    const auto error = testsupport::caught<MLModelError>([&] { model->makeState(); });
    // Ends the test here when nothing was caught, since the lines below dereference the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MLModelError::Kind::generic);
    EXPECT_NE(std::string(error->what()).find("Vast.mlmodelc"), std::string::npos) << error->what();
}

// One model and one state go through all the refusals, so a write or a count left behind by any of
// them would show in the checks that follow.
TEST_F(CoreMLModelTest, RefusedPredictionsChangeNothing) {
    const auto model = MLModel::load(bundle("Step.mlmodelc", stepBundle()));
    const auto state = model->makeState();
    const auto x = arrayValue(floats({2}, {5, 6}));
    struct Case {
        const char* label;
        std::vector<int64_t> zShape;
        // Shapes of the output backings by output name; empty for a refusal that comes from the
        // input.
        std::map<std::string, std::vector<int64_t>> backings;
        MLModelError::Kind kind;
    };
    // The outputs are previous, fixed at 2 elements, and echo, as wide as z. A backing of 5 is
    // outside echo's range of 1 to 4 and can be refused at once; 3 is within it and clashes only
    // with the actual width of 2.
    const std::vector<Case> cases = {
        {"fixed output, backing of another shape", {2}, {{"previous", {3}}}, MLModelError::Kind::parameters},
        {"flexible output, backing outside its constraint", {2}, {{"echo", {5}}}, MLModelError::Kind::parameters},
        // Known only once the function ran: the state it wrote must be dropped.
        {"flexible output, backing of another allowed shape", {2}, {{"echo", {3}}}, MLModelError::Kind::parameters},
        {"input outside its constraint", {5}, {}, MLModelError::Kind::featureType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        coreml::MLPredictionOptions options;
        for (const auto& [name, shape] : c.backings) options.outputBackings[name] = floats(shape, {});
        EXPECT_EQ(errorKind([&] {
                      model->prediction(inputs({{"x", x}, {"z", arrayValue(floats(c.zShape, {}))}}), *state, options);
                  }),
                  c.kind);
        // x is 5, 6, so a state that had been stored despite the refusal would no longer read 0,
        // 0.
        state->withMultiArray("cache", [](MLMultiArray& cache) {
            EXPECT_EQ(valuesOf(cache), (std::vector<double>{0, 0}));
        });
    }
    // None of them counted: the next prediction is the first, the one after it the simulated failure.
    coreml::MLPredictionOptions options;
    // The same backing shape that was refused above fits now, because z is 3 wide as well.
    options.outputBackings["echo"] = floats({3}, {});
    const auto first =
        model->prediction(inputs({{"x", x}, {"z", arrayValue(floats({3}, {1, 2, 3}))}}), *state, options);
    // Zeros again: this is the first prediction whose state is kept.
    EXPECT_EQ(valuesOf(*first->featureValue("previous")->multiArrayValue()), (std::vector<double>{0, 0}));
    EXPECT_EQ(valuesOf(*options.outputBackings["echo"]), (std::vector<double>{1, 2, 3}));
    std::string message;
    EXPECT_EQ(errorKind(
                  [&] {
                      model->prediction(inputs({{"x", x}, {"z", arrayValue(floats({1}, {}))}}), *state);
                  },
                  &message),
              MLModelError::Kind::generic);
    // The number in the message confirms the count: four refused calls came before, yet this one
    // is the second.
    EXPECT_NE(message.find("Prediction 2"), std::string::npos);
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        EXPECT_EQ(valuesOf(cache), (std::vector<double>{5, 6}));
    });
}

// Throws what it is told to, as a faulty stand-in kit might.
class Throwing : public coreml::standin::Executor {
public:
    // Takes any callable; what it throws passes out of run untouched and reaches the model.
    explicit Throwing(std::function<void()> raise) : raise_(std::move(raise)) {}
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation&) override {
        // Normally throws. If it returns, the prediction goes on with no outputs at all.
        raise_();
        return {};
    }

private:
    std::function<void()> raise_;
};

// An executor may throw whatever it likes, even an int, but callers of prediction see an
// MLModelError. Foreign exceptions become the generic kind; a model error keeps the kind it was
// thrown with.
TEST_F(CoreMLModelTest, OnlyModelErrorsLeavePredictions) {
    struct Case {
        const char* kind;
        std::function<void()> raise;
        MLModelError::Kind expected;
    };
    const std::vector<Case> cases = {
        {"test.throws.range", [] { throw std::out_of_range("map::at"); }, MLModelError::Kind::generic},
        {"test.throws.array", [] { throw coreml::MLMultiArrayError("too large"); }, MLModelError::Kind::generic},
        {"test.throws.alloc", [] { throw std::bad_alloc(); }, MLModelError::Kind::generic},
        {"test.throws.other", [] { throw 7; }, MLModelError::Kind::generic},
        {"test.throws.model", [] { throw MLModelError(MLModelError::Kind::featureType, "index selects no row"); },
         MLModelError::Kind::featureType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The factory captures its own copy of the function, since its registration is not tied to
        // the loop or the test. Each case uses a kind of its own, so no registration replaces
        // another.
        coreml::standin::registerExecutor(c.kind, [raise = c.raise](const json&, const coreml::MLModelDescription&) {
            return std::make_unique<Throwing>(raise);
        });
        json description =
            json::parse(R"({"functions": [{"name": "main", "outputs": [{"name": "y", "shape": [1]}]}]})");
        description["functions"][0]["executor"] = {{"kind", c.kind}};
        // Loading must work, as the executor throws only when it is run.
        const auto model = MLModel::load(bundle(std::string(c.kind) + ".mlmodelc", description));
        EXPECT_EQ(errorKind([&] { model->prediction(inputs({})); }), c.expected);
    }
}

TEST_F(CoreMLModelTest, AFactoryThatMakesNoExecutorFailsTheLoad) {
    coreml::standin::registerExecutor("test.nothing", [](const json&, const coreml::MLModelDescription&) {
        // An empty pointer stands for a factory that could not make its executor. The model must
        // notice at the load, not at the first prediction, and name the kind in its message.
        return std::unique_ptr<coreml::standin::Executor>();
    });
    const json description = json::parse(R"({"functions": [{"name": "main", "outputs": [{"name": "y", "shape": [1]}],
                                                           "executor": {"kind": "test.nothing"}}]})");
    std::string message;
    EXPECT_EQ(errorKind([&] { MLModel::load(bundle("Nothing.mlmodelc", description)); }, &message),
              MLModelError::Kind::generic);
    EXPECT_NE(message.find("test.nothing"), std::string::npos);
}

// Hands out its inputs crossed and the state buffer itself, as they are: the model must copy
// them where the caller or the state keeps them.
class PassThrough : public coreml::standin::Executor {
public:
    // Output a is input b and the other way round, so an output that shares storage with an input
    // can be told from one that was copied.
    std::map<std::string, MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs = {{"a", invocation.inputs.at("b")},
                                                         {"b", invocation.inputs.at("a")}};
        // The pointer is null for a prediction without a state, hence the check. The value wraps
        // the live buffer, not a copy of it.
        if (invocation.states) outputs["s"] = arrayValue(invocation.states->at("cache"));
        return outputs;
    }
};

json passThroughBundle() {
    return json::parse(R"({
        "states": [{"name": "cache", "shape": [3]}],
        "functions": [{"name": "main",
          "inputs": [{"name": "a", "shape": [3]}, {"name": "b", "shape": [3]}],
          "outputs": [{"name": "a", "shape": [3]}, {"name": "b", "shape": [3]}, {"name": "s", "shape": [3]}],
          "executor": {"kind": "test.passThrough"}}]})");
}

// The executor gives away the caller's and the state's arrays; the tests below look for the copies
// that the model must make of them.
TEST_F(CoreMLModelTest, OutputsNeverShareStorageWithInputsOrTheState) {
    coreml::standin::registerExecutor("test.passThrough", [](const json&, const coreml::MLModelDescription&) {
        return std::make_unique<PassThrough>();
    });
    const auto model = MLModel::load(bundle("PassThrough.mlmodelc", passThroughBundle()));
    const auto state = model->makeState();
    // 7 appears in neither input, so values in the state can be told from theirs.
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        for (int64_t i = 0; i < 3; ++i) cache.setValue(i, 7);
    });

    // No backings: new arrays, unchanged by later writes to the inputs or the state.
    auto a = floats({3}, {1, 2, 3});
    auto b = floats({3}, {4, 5, 6});
    const auto result = model->prediction(inputs({{"a", arrayValue(a)}, {"b", arrayValue(b)}}), *state);
    const auto outA = result->featureValue("a")->multiArrayValue();
    const auto outS = result->featureValue("s")->multiArrayValue();
    // The executor returned b itself as output a; the model must have replaced it with another
    // array.
    EXPECT_NE(outA, b);
    // Writes to both inputs and to output s. If anything were shared, a -1 would turn up in an
    // output or in the state checked next.
    a->setValue(0, -1);
    b->setValue(0, -1);
    outS->setValue(0, -1);
    EXPECT_EQ(valuesOf(*outA), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(valuesOf(*result->featureValue("b")->multiArrayValue()), (std::vector<double>{1, 2, 3}));
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        EXPECT_EQ(valuesOf(cache), (std::vector<double>{7, 7, 7}));
    });

    // Each input is the other output's backing: both must be read before either is written.
    a = floats({3}, {1, 2, 3});
    b = floats({3}, {4, 5, 6});
    coreml::MLPredictionOptions options;
    options.outputBackings = {{"a", a}, {"b", b}};
    // Copying straight from one to the other would turn a into 4, 5, 6 first, and b would then
    // receive those same values instead of 1, 2, 3.
    model->prediction(inputs({{"a", arrayValue(a)}, {"b", arrayValue(b)}}), *state, options);
    EXPECT_EQ(valuesOf(*a), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(valuesOf(*b), (std::vector<double>{1, 2, 3}));
}

// The caller can hold a view of the state's memory and pass it as an input, so storing the new
// state would change that input if the outputs had not been computed and copied before.
TEST_F(CoreMLModelTest, AnInputOverTheStatesStorageIsReadBeforeTheStateIsWritten) {
    // y = x, then the state becomes z; x is a view of the state's own storage.
    const json description = json::parse(R"({
        "states": [{"name": "cache", "shape": [2]}],
        "functions": [{"name": "main",
          "inputs": [{"name": "x", "shape": [2]}, {"name": "z", "shape": [2]}],
          "outputs": [{"name": "y", "shape": [2]}],
          "executor": {"kind": "copy", "params": {"outputs": {"y": "x"}, "states": {"cache": "z"}}}}]})");
    const auto model = MLModel::load(bundle("View.mlmodelc", description));
    const auto state = model->makeState();
    std::shared_ptr<MLMultiArray> view;
    state->withMultiArray("cache", [&](MLMultiArray& cache) {
        cache.setValue(0, 1);
        cache.setValue(1, 2);
        // The view keeps using the buffer after the callback has returned. It does not own the
        // memory, so state must stay alive as long as the view is read.
        view = MLMultiArray::make(cache.dataPointer(), {2}, MLMultiArrayDataType::float32, {1}, nullptr);
    });
    const auto result =
        model->prediction(inputs({{"x", arrayValue(view)}, {"z", arrayValue(floats({2}, {8, 9}))}}), *state);
    // Storing z first would make y 8, 9.
    EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{1, 2}));
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        EXPECT_EQ(valuesOf(cache), (std::vector<double>{8, 9}));
    });
}

// Puts the same four values through backings of different element types and strides, and checks
// both the converted values and the bytes between the elements.
TEST_F(CoreMLModelTest, OutputBackingLayouts) {
    const auto model = MLModel::load(bundle("Copy.mlmodelc", copyBundle()));
    // Chosen for their conversions: 0.5 becomes 0 in int32; 1e10 exceeds float16, giving infinity,
    // and int32, giving the maximum 2147483647; the last lies just above the middle between 1 and
    // 1 + 2^-10 and must round up in float16.
    const std::vector<double> values = {0.5, -2, 1e10, 1.0 + 0x1p-11 + 0x1p-20};
    struct Case {
        const char* label;
        MLMultiArrayDataType type;
        std::vector<int64_t> strides;  // of the backing [1, 4] inside 16 elements of storage
        std::vector<double> expected;
    };
    // The expected value for float64 as well: the data passes through float32 on its way, so a
    // wider backing cannot bring back more precision.
    const double float32Last = static_cast<float>(values[3]);
    // The stride 99 exceeds the 16 elements of storage but is harmless to the offsets: its
    // dimension has size one, so it is only ever multiplied by index 0.
    const std::vector<Case> cases = {
        {"dense float32", MLMultiArrayDataType::float32, {4, 1}, {0.5, -2, 1e10, float32Last}},
        {"padded float32", MLMultiArrayDataType::float32, {16, 3}, {0.5, -2, 1e10, float32Last}},
        {"size-one dimension with any stride", MLMultiArrayDataType::float32, {99, 1}, {0.5, -2, 1e10, float32Last}},
        {"padded float16", MLMultiArrayDataType::float16, {16, 2}, {0.5, -2, INFINITY, 1.0 + 0x1p-10}},
        {"padded float64", MLMultiArrayDataType::float64, {16, 4}, {0.5, -2, 1e10, float32Last}},
        {"padded int32", MLMultiArrayDataType::int32, {16, 2}, {0, -2, 2147483647, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<double> storage(16, -7.0);  // wide enough for every element type
        // A copy of the untouched storage, for comparing the gaps byte by byte after the
        // prediction.
        const auto sentinel = storage;
        auto backing = MLMultiArray::make(storage.data(), {1, 4}, c.type, c.strides, nullptr);
        // Gaps between elements must keep what they held.
        std::vector<bool> used(16 * 8, false);
        // Marks the bytes that belong to elements. For int32 with stride 2, element 1 is at offset
        // 2 and covers bytes 8 to 11, while bytes 4 to 7 stay unmarked.
        for (int64_t i = 0; i < 4; ++i)
            for (size_t k = 0; k < coreml::elementSize(c.type); ++k)
                used[static_cast<size_t>(backing->storageOffset(i)) * coreml::elementSize(c.type) + k] = true;
        coreml::MLPredictionOptions options;
        options.outputBackings["y"] = backing;
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({1, 4}, values))}}), options);
        EXPECT_EQ(result->featureValue("y")->multiArrayValue(), backing);
        EXPECT_EQ(valuesOf(*backing), c.expected);
        // The storage is a vector of doubles whatever type the backing has; unsigned char may read
        // the bytes of any object.
        const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
        const auto* original = reinterpret_cast<const unsigned char*>(sentinel.data());
        for (size_t k = 0; k < used.size(); ++k)
            if (!used[k]) {
                // ASSERT stops at the first changed byte, as one overwritten gap would otherwise
                // report many.
                ASSERT_EQ(bytes[k], original[k]) << "byte " << k;
            }
    }
}

// Two ways to float16 are covered: output y is float64 and is converted into a float16 backing,
// while h is declared float16 and gets its value directly.
TEST_F(CoreMLModelTest, Float16OutputsRoundOnce) {
    // 1 + 2^-11 + 2^-40 lies just above the tie between 1 and 1 + 2^-10; through float it
    // would become the tie itself and round down to 1.
    json description = json::parse(R"({"functions": [{"name": "main",
        "outputs": [{"name": "y", "shape": [1], "dataType": "float64"}, {"name": "h", "shape": [1], "dataType": "float16"}],
        "executor": {"kind": "constant"}}]})");
    const double value = 1.0 + 0x1p-11 + 0x1p-40;
    description["functions"][0]["executor"]["params"] = {{"values", {{"y", value}, {"h", value}}}};
    const auto model = MLModel::load(bundle("Round.mlmodelc", description));
    coreml::MLPredictionOptions options;
    options.outputBackings["y"] = MLMultiArray::make({1}, MLMultiArrayDataType::float16);
    const auto result = model->prediction(inputs({}), options);
    // 0x3C01 is 1 + 2^-10, the next half above 1. Rounding twice would leave 0x3C00, which is 1.
    EXPECT_EQ(options.outputBackings["y"]->dataAs<uint16_t>()[0], 0x3C01);
    EXPECT_EQ(result->featureValue("h")->multiArrayValue()->dataAs<uint16_t>()[0], 0x3C01);
}

TEST_F(CoreMLModelTest, StateAccessWaitsForPredictions) {
    // Each prediction stores a uniform x in the state and gives the state before it; the test
    // thread fills the state uniformly too. Any overlap shows as a mixed array.
    const json description = json::parse(R"({
        "states": [{"name": "cache", "shape": [4096]}],
        "functions": [{"name": "main", "inputs": [{"name": "x", "shape": [4096]}],
          "outputs": [{"name": "previous", "shape": [4096]}],
          "executor": {"kind": "copy", "params": {"outputs": {"previous": "state:cache"}, "states": {"cache": "x"}}}}]})");
    // 4096 elements make a copy long enough for an overlap to be likely if predictions and direct
    // access did not exclude each other.
    const auto model = MLModel::load(bundle("Cache.mlmodelc", description));
    const auto state = model->makeState();
    // Compares with the first element. An array of none or one counts as uniform, since the loop
    // does not run.
    const auto uniform = [](const MLMultiArray& array) {
        const float* data = array.dataAs<const float>();
        for (int64_t i = 1; i < array.count(); ++i)
            if (data[i] != data[0]) return false;
        return true;
    };
    // Atomic because both threads add to it.
    std::atomic<int> mixed{0};
    std::jthread predictions([&] {
        // The predictions store 1 to 300 and the test thread stores -1 to -300, so no two writes
        // have the same value and a mixture cannot look uniform by chance.
        for (int p = 1; p <= 300; ++p) {
            auto x = MLMultiArray::make({4096}, MLMultiArrayDataType::float32);
            std::fill_n(x->dataAs<float>(), 4096, static_cast<float>(p));
            const auto result = model->prediction(inputs({{"x", arrayValue(x)}}), *state);
            if (!uniform(*result->featureValue("previous")->multiArrayValue())) ++mixed;
        }
    });
    for (int k = 1; k <= 300; ++k)
        state->withMultiArray("cache", [&](MLMultiArray& cache) {
            float* data = cache.dataAs<float>();
            // Looks at what the last writer left. The check after the fill shows whether a
            // prediction got in while this callback was still running.
            if (!uniform(cache)) ++mixed;
            for (int64_t i = 0; i < cache.count(); ++i) data[i] = static_cast<float>(-k);
            if (!uniform(cache)) ++mixed;
        });
    // The count is final only when the prediction thread has ended.
    predictions.join();
    EXPECT_EQ(mixed, 0);
}

// The version is global to the process, so changing it here would reach the tests that run
// afterwards.
TEST(CoreMLPlatformVersion, DefaultsTo15AndCanBeSet) {
    EXPECT_EQ(coreml::platformVersion().majorVersion, 15);
    EXPECT_TRUE(coreml::isPlatformVersionAtLeast({15, 0, 0}));
    // Later tests must see the default again.
    struct Restore {
        // Reads the version when restore is constructed, before the test changes it. The
        // destructor puts it back even if an assertion ends the test early.
        coreml::OperatingSystemVersion saved = coreml::platformVersion();
        ~Restore() { coreml::setPlatformVersion(saved); }
    } restore;
    coreml::setPlatformVersion({14, 6, 1});
    // 14.6.1 is below 15.0.0 although its minor and patch numbers are higher: the major number
    // decides first. Against 14.6.0 the first two are equal and the patch number decides.
    EXPECT_FALSE(coreml::isPlatformVersionAtLeast({15, 0, 0}));
    EXPECT_TRUE(coreml::isPlatformVersionAtLeast({14, 6, 0}));
}

}  // namespace
