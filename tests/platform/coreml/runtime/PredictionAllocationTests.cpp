// Predictions through MLModel with output backings, after the first, touch the heap nowhere: not for the
// inputs' and backings' bookkeeping, the states' values, the outputs' names nor the provider handed back.
// Counted on the calling thread (these programs' ops are too small to hand any range to the pool) with the
// counting operator new of tools/harness/AllocationCounter.cpp, which the test executable links in.
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tools/harness/AllocationCounter.hpp"

#include <cmath>

namespace coreml::testing {
namespace {

std::vector<double> allocationRamp(size_t n, double phase) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i) * 0.73 + phase);
    return v;
}

// An encoder's shape: one input of frames, normalised, projected and activated into one output.
ProgramBundleWriter encoderLikeProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"audio_signal_features", tensorType("fp32", {1, 6, 8})}};
    f.statements = {
        constantStatement("w", tensorLiteral("fp32", {4, 8}, allocationRamp(32, 0.1), true)),
        constantStatement("b", tensorLiteral("fp32", {4}, allocationRamp(4, 0.2))),
        opStatement("n", tensorType("fp32", {1, 6, 8}), "layer_norm",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {-1}))}, {"x", arg("audio_signal_features")}}),
        opStatement("h", tensorType("fp32", {1, 6, 4}), "linear",
                    {{"bias", arg("b")}, {"weight", arg("w")}, {"x", arg("n")}}),
        opStatement("encoder_output_frames", tensorType("fp32", {1, 6, 4}), "silu", {{"x", arg("h")}}),
    };
    f.outputs = {"encoder_output_frames"};
    return writer;
}

// The encoder's shape with its weights kept compressed (int8 and int4 codes): the rows each product
// expands go into scratch its thread keeps.
ProgramBundleWriter compressedEncoderLikeProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"audio_signal_features", tensorType("fp32", {1, 6, 8})}};
    std::vector<double> bytes(32), nibbles(16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<double>(i * 37 % 255) - 127;
    for (size_t i = 0; i < nibbles.size(); ++i) nibbles[i] = static_cast<double>(i * 5 % 16) - 8;
    f.statements = {
        programkit::blockwiseStatement("w8", "fp32", {4, 8}, "int8", bytes, {4, 2}, allocationRamp(8, 0.5)),
        programkit::blockwiseStatement("w4", "fp32", {4, 4}, "int4", nibbles, {4, 1}, allocationRamp(4, 0.6)),
        opStatement("h", tensorType("fp32", {1, 6, 4}), "linear",
                    {{"weight", arg("w8")}, {"x", arg("audio_signal_features")}}),
        opStatement("encoder_output_frames", tensorType("fp32", {1, 6, 4}), "linear",
                    {{"weight", arg("w4")}, {"x", arg("h")}}),
    };
    f.outputs = {"encoder_output_frames"};
    return writer;
}

// A decoder step: an fp32 and an fp16 input, a state read and written, three small outputs.
ProgramBundleWriter decoderLikeProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"token_embedding_in", tensorType("fp32", {1, 4})},
                    {"hidden_state_in_half", tensorType("fp16", {1, 4})},
                    {"decoder_cell_state_cache", MilType{"fp16", {1, 4}, true}}};
    const auto fp32 = [](std::string result, std::string from) {
        return opStatement(std::move(result), tensorType("fp32", {1, 4}), "cast",
                           {{"dtype", arg("to32")}, {"x", arg(std::move(from))}});
    };
    f.statements = {
        constantStatement("to32", textLiteral("fp32")),
        constantStatement("to16", textLiteral("fp16")),
        constantStatement("w", tensorLiteral("fp32", {3, 4}, allocationRamp(12, 0.3), true)),
        constantStatement("b", tensorLiteral("fp32", {3}, allocationRamp(3, 0.4))),
        opStatement("previous", tensorType("fp16", {1, 4}), "read_state", {{"input", arg("decoder_cell_state_cache")}}),
        fp32("previous_cell_value_out", "previous"),
        fp32("hidden", "hidden_state_in_half"),
        opStatement("mixed", tensorType("fp32", {1, 4}), "add",
                    {{"x", arg("token_embedding_in")}, {"y", arg("previous_cell_value_out")}}),
        opStatement("logits_of_this_step", tensorType("fp32", {1, 3}), "linear",
                    {{"bias", arg("b")}, {"weight", arg("w")}, {"x", arg("mixed")}}),
        opStatement("sum", tensorType("fp32", {1, 4}), "add", {{"x", arg("hidden")}, {"y", arg("mixed")}}),
        opStatement("hidden_state_out_value", tensorType("fp32", {1, 4}), "tanh", {{"x", arg("sum")}}),
        opStatement("mixed16", tensorType("fp16", {1, 4}), "cast", {{"dtype", arg("to16")}, {"x", arg("mixed")}}),
        MilStatement{{},
                     "write_state",
                     {{"data", arg("mixed16")}, {"input", arg("decoder_cell_state_cache")}},
                     "write",
                     std::nullopt},
    };
    f.outputs = {"logits_of_this_step", "hidden_state_out_value", "previous_cell_value_out"};
    return writer;
}

// A key-value cache step as real decoders compute it: the token's embedding (gather) and the position's
// (gather at the expand_dims of the position), the slice's bounds a concat of int32 positions, the row
// written into an fp16 state with slice_update and read back with slice_by_index, and the query scored
// against the whole cache.
ProgramBundleWriter cacheStepProgram() {
    ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios18");
    f.parameters = {{"token", tensorType("int32", {1})},
                    {"position", tensorType("int32", {1})},
                    {"query", tensorType("fp32", {1, 4})},
                    {"key_cache", MilType{"fp16", {1, 2, 8, 2}, true}}};
    f.statements = {
        constantStatement("to32", textLiteral("fp32")),
        constantStatement("to16", textLiteral("fp16")),
        constantStatement("tokens", tensorLiteral("fp32", {16, 4}, allocationRamp(64, 0.7))),
        constantStatement("positions", tensorLiteral("fp32", {8, 4}, allocationRamp(32, 0.9))),
        constantStatement("axis0", scalarLiteral("int32", 0)),
        constantStatement("no", scalarLiteral("bool", 0)),
        constantStatement("heads", tensorLiteral("int32", {2}, {0, 0})),
        constantStatement("zero", tensorLiteral("int32", {1}, {0})),
        constantStatement("extent", tensorLiteral("int32", {4}, {1, 2, 1, 2})),
        constantStatement("rowShape", tensorLiteral("int32", {4}, {1, 2, 1, 2})),
        opStatement("embedded", tensorType("fp32", {1, 4}), "gather",
                    {{"axis", arg("axis0")}, {"indices", arg("token")}, {"x", arg("tokens")}}),
        opStatement("at", tensorType("int32", {1, 1}), "expand_dims",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))}, {"x", arg("position")}}),
        opStatement("placed", tensorType("fp32", {1, 1, 4}), "gather",
                    {{"axis", arg("axis0")}, {"indices", arg("at")}, {"x", arg("positions")}}),
        opStatement("widened", tensorType("fp32", {1, 1, 4}), "expand_dims",
                    {{"axes", literalArg(tensorLiteral("int32", {1}, {0}))}, {"x", arg("embedded")}}),
        opStatement("key", tensorType("fp32", {1, 1, 4}), "add", {{"x", arg("widened")}, {"y", arg("placed")}}),
        opStatement("row", tensorType("fp32", {1, 2, 1, 2}), "reshape",
                    {{"shape", arg("rowShape")}, {"x", arg("key")}}),
        opStatement("row16", tensorType("fp16", {1, 2, 1, 2}), "cast", {{"dtype", arg("to16")}, {"x", arg("row")}}),
        opStatement(
            "begin", tensorType("int32", {4}), "concat",
            {{"axis", arg("axis0")}, {"interleave", arg("no")}, {"values", tupleArg({"heads", "position", "zero"})}}),
        opStatement("end", tensorType("int32", {4}), "add", {{"x", arg("begin")}, {"y", arg("extent")}}),
        opStatement("cache", tensorType("fp16", {1, 2, 8, 2}), "read_state", {{"input", arg("key_cache")}}),
        opStatement("next", tensorType("fp16", {1, 2, 8, 2}), "slice_update",
                    {{"begin", arg("begin")}, {"end", arg("end")}, {"update", arg("row16")}, {"x", arg("cache")}}),
        MilStatement{{}, "write_state", {{"data", arg("next")}, {"input", arg("key_cache")}}, "write", std::nullopt},
        opStatement("written", tensorType("fp16", {1, 2, 1, 2}), "slice_by_index",
                    {{"begin", arg("begin")}, {"end", arg("end")}, {"x", arg("next")}}),
        opStatement("written_row", tensorType("fp32", {1, 2, 1, 2}), "cast",
                    {{"dtype", arg("to32")}, {"x", arg("written")}}),
        opStatement("keys", tensorType("fp32", {1, 2, 8, 2}), "cast", {{"dtype", arg("to32")}, {"x", arg("next")}}),
        opStatement("q", tensorType("fp32", {1, 2, 1, 2}), "reshape",
                    {{"shape", arg("rowShape")}, {"x", arg("query")}}),
        opStatement("scores", tensorType("fp32", {1, 2, 1, 8}), "matmul",
                    {{"transpose_x", arg("no")},
                     {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                     {"x", arg("q")},
                     {"y", arg("keys")}}),
    };
    f.outputs = {"scores", "written_row"};
    return writer;
}

struct AllocationCase {
    const char* what;
    ProgramBundleWriter (*program)();
    struct Input {
        std::string name;
        MLMultiArrayDataType type;
        std::vector<int64_t> shape;
    };
    std::vector<Input> inputs;
    std::vector<std::pair<std::string, std::vector<int64_t>>> outputs;
    const char* state;  // the state whose buffers must agree, or null
};

// Two models of one program run in lockstep: one with backings, alternating between two sets as a
// decoder that feeds each step's outputs back does, the other without. Every prediction of the first
// after its first allocates nothing and gives the second's bits; a result the caller still holds keeps
// its own arrays when the next prediction comes.
TEST_F(CoreMLModelTest, PredictionsWithBackingsAfterTheFirstAllocateNothing) {
    const AllocationCase cases[] = {
        {"encoder-like",
         encoderLikeProgram,
         {{"audio_signal_features", MLMultiArrayDataType::float32, {1, 6, 8}}},
         {{"encoder_output_frames", {1, 6, 4}}},
         nullptr},
        {"encoder-like, compressed weights",
         compressedEncoderLikeProgram,
         {{"audio_signal_features", MLMultiArrayDataType::float32, {1, 6, 8}}},
         {{"encoder_output_frames", {1, 6, 4}}},
         nullptr},
        {"decoder-like",
         decoderLikeProgram,
         {{"token_embedding_in", MLMultiArrayDataType::float32, {1, 4}},
          {"hidden_state_in_half", MLMultiArrayDataType::float16, {1, 4}}},
         {{"logits_of_this_step", {1, 3}}, {"hidden_state_out_value", {1, 4}}, {"previous_cell_value_out", {1, 4}}},
         "decoder_cell_state_cache"},
        {"key-value cache step",
         cacheStepProgram,
         {{"token", MLMultiArrayDataType::int32, {1}},
          {"position", MLMultiArrayDataType::int32, {1}},
          {"query", MLMultiArrayDataType::float32, {1, 4}}},
         {{"scores", {1, 2, 1, 8}}, {"written_row", {1, 2, 1, 2}}},
         "key_cache"},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = c.program().write(root_ / (std::string(c.what) + ".mlmodelc"), MilSpelling::v1_3);
        MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::cpuOnly;
        const auto model = MLModel::load(path, configuration);
        const auto reference = MLModel::load(path, configuration);
        const auto state = c.state ? model->makeState() : nullptr;
        const auto referenceState = c.state ? reference->makeState() : nullptr;

        std::map<std::string, MLFeatureValue> given;
        for (const auto& in : c.inputs) given[in.name] = arrayValue(MLMultiArray::make(in.shape, in.type));
        const MLDictionaryFeatureProvider input(given);
        MLPredictionOptions sets[2];
        for (auto& options : sets)
            for (const auto& [name, shape] : c.outputs)
                options.outputBackings[name] = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        const auto predict = [&](const MLModel& m, MLState* s, const MLPredictionOptions& options) {
            return s ? m.prediction(input, *s, options) : m.prediction(input, options);
        };
        // Each step its own values; integer inputs (a token, a cache position) move along their tables.
        const auto step = [&](int n) {
            int k = 0;
            for (const auto& [name, value] : given) {
                auto& array = *value.multiArrayValue();
                const auto values = allocationRamp(static_cast<size_t>(array.count()), n + 0.5 * k++);
                for (size_t i = 0; i < values.size(); ++i)
                    array.setValue(static_cast<int64_t>(i), array.dataType() == MLMultiArrayDataType::int32
                                                                ? static_cast<double>((n * 3 + k) % 8)
                                                                : values[i]);
            }
        };

        for (int n = 0; n < 6; ++n) {
            SCOPED_TRACE(n);
            step(n);
            const auto expected = predict(*reference, referenceState.get(), {});
            const MLPredictionOptions& options = sets[n % 2];
            const uint64_t allocations = harness::heapAllocationsOnThisThread();
            const uint64_t arrays = MLMultiArray::instancesMade();
            const auto result = predict(*model, state.get(), options);
            if (n > 0) {
                EXPECT_EQ(harness::heapAllocationsOnThisThread() - allocations, 0u);
                EXPECT_EQ(MLMultiArray::instancesMade() - arrays, 0u);
            }
            for (const auto& [name, shape] : c.outputs) {
                const auto array = result->featureValue(name)->multiArrayValue();
                EXPECT_EQ(array, options.outputBackings.at(name)) << name;
                EXPECT_EQ(valuesOf(*array), valuesOf(*expected->featureValue(name)->multiArrayValue())) << name;
            }
        }
        if (state) {
            state->withMultiArray(c.state, [&](MLMultiArray& buffer) {
                referenceState->withMultiArray(
                    c.state, [&](MLMultiArray& other) { EXPECT_EQ(valuesOf(buffer), valuesOf(other)); });
            });
        }

        // Held across the next prediction, a result still names the backings it was given.
        const auto held = predict(*model, state.get(), sets[0]);
        const auto next = predict(*model, state.get(), sets[1]);
        EXPECT_NE(held, next);
        for (const auto& [name, shape] : c.outputs) {
            EXPECT_EQ(held->featureValue(name)->multiArrayValue(), sets[0].outputBackings.at(name)) << name;
            EXPECT_EQ(next->featureValue(name)->multiArrayValue(), sets[1].outputBackings.at(name)) << name;
        }
    }
}

// What the model keeps between predictions holds no array: once the caller lets go of its inputs, its
// backings and the result, every array of the prediction is gone, a new output array included.
TEST_F(CoreMLModelTest, AModelKeepsNoArrayOfAPredictionAlive) {
    const auto path = decoderLikeProgram().write(root_ / "Decoder.mlmodelc", MilSpelling::v1_3);
    const auto model = MLModel::load(path);
    const auto state = model->makeState();
    for (const bool backed : {false, true}) {
        SCOPED_TRACE(backed);
        std::vector<std::weak_ptr<MLMultiArray>> arrays;
        {
            const auto token = floats({1, 4}, allocationRamp(4, 1));
            const auto hidden = floats({1, 4}, allocationRamp(4, 2), MLMultiArrayDataType::float16);
            MLPredictionOptions options;
            if (backed)
                options.outputBackings["logits_of_this_step"] =
                    MLMultiArray::make({1, 3}, MLMultiArrayDataType::float32);
            const auto result = model->prediction(
                inputs({{"token_embedding_in", arrayValue(token)}, {"hidden_state_in_half", arrayValue(hidden)}}),
                *state, options);
            arrays = {token, hidden};
            for (const char* name : {"logits_of_this_step", "hidden_state_out_value", "previous_cell_value_out"})
                arrays.push_back(result->featureValue(name)->multiArrayValue());
        }
        for (size_t i = 0; i < arrays.size(); ++i) EXPECT_TRUE(arrays[i].expired()) << i;
    }
}

}  // namespace
}  // namespace coreml::testing
