// Predictions through MLModel with output backings, after the first, touch the heap nowhere: not for the
// inputs' and backings' bookkeeping, the states' values, the outputs' names nor the provider handed back.
// Counted on the calling thread (these programs' ops are too small to hand any range to the pool) with the
// counting operator new of tests/support/AllocationCounter.cpp, which the test executable links in.
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/AllocationCounter.hpp"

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
        testsupport::blockwiseStatement("w8", "fp32", {4, 8}, "int8", bytes, {4, 2}, allocationRamp(8, 0.5)),
        testsupport::blockwiseStatement("w4", "fp32", {4, 4}, "int4", nibbles, {4, 1}, allocationRamp(4, 0.6)),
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

struct AllocationCase {
    const char* what;
    ProgramBundleWriter (*program)();
    std::vector<std::pair<std::string, MLMultiArrayDataType>> inputs;
    std::vector<int64_t> inputShape;
    std::vector<std::pair<std::string, std::vector<int64_t>>> outputs;
    bool stateful;
};

// Two models of one program run in lockstep: one with backings, alternating between two sets as a
// decoder that feeds each step's outputs back does, the other without. Every prediction of the first
// after its first allocates nothing and gives the second's bits; a result the caller still holds keeps
// its own arrays when the next prediction comes.
TEST_F(CoreMLModelTest, PredictionsWithBackingsAfterTheFirstAllocateNothing) {
    const AllocationCase cases[] = {
        {"encoder-like",
         encoderLikeProgram,
         {{"audio_signal_features", MLMultiArrayDataType::float32}},
         {1, 6, 8},
         {{"encoder_output_frames", {1, 6, 4}}},
         false},
        {"encoder-like, compressed weights",
         compressedEncoderLikeProgram,
         {{"audio_signal_features", MLMultiArrayDataType::float32}},
         {1, 6, 8},
         {{"encoder_output_frames", {1, 6, 4}}},
         false},
        {"decoder-like",
         decoderLikeProgram,
         {{"token_embedding_in", MLMultiArrayDataType::float32},
          {"hidden_state_in_half", MLMultiArrayDataType::float16}},
         {1, 4},
         {{"logits_of_this_step", {1, 3}}, {"hidden_state_out_value", {1, 4}}, {"previous_cell_value_out", {1, 4}}},
         true},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = c.program().write(root_ / (std::string(c.what) + ".mlmodelc"), MilSpelling::v1_3);
        MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::cpuOnly;
        const auto model = MLModel::load(path, configuration);
        const auto reference = MLModel::load(path, configuration);
        const auto state = c.stateful ? model->makeState() : nullptr;
        const auto referenceState = c.stateful ? reference->makeState() : nullptr;

        std::map<std::string, MLFeatureValue> given;
        for (const auto& [name, type] : c.inputs) given[name] = arrayValue(MLMultiArray::make(c.inputShape, type));
        const MLDictionaryFeatureProvider input(given);
        MLPredictionOptions sets[2];
        for (auto& options : sets)
            for (const auto& [name, shape] : c.outputs)
                options.outputBackings[name] = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        const auto predict = [&](const MLModel& m, MLState* s, const MLPredictionOptions& options) {
            return s ? m.prediction(input, *s, options) : m.prediction(input, options);
        };
        const auto step = [&](int n) {
            int k = 0;
            for (const auto& [name, value] : given) {
                const auto values =
                    allocationRamp(static_cast<size_t>(value.multiArrayValue()->count()), n + 0.5 * k++);
                for (size_t i = 0; i < values.size(); ++i)
                    value.multiArrayValue()->setValue(static_cast<int64_t>(i), values[i]);
            }
        };

        for (int n = 0; n < 6; ++n) {
            SCOPED_TRACE(n);
            step(n);
            const auto expected = predict(*reference, referenceState.get(), {});
            const MLPredictionOptions& options = sets[n % 2];
            const uint64_t allocations = testsupport::heapAllocationsOnThisThread();
            const uint64_t arrays = MLMultiArray::instancesMade();
            const auto result = predict(*model, state.get(), options);
            if (n > 0) {
                EXPECT_EQ(testsupport::heapAllocationsOnThisThread() - allocations, 0u);
                EXPECT_EQ(MLMultiArray::instancesMade() - arrays, 0u);
            }
            for (const auto& [name, shape] : c.outputs) {
                const auto array = result->featureValue(name)->multiArrayValue();
                EXPECT_EQ(array, options.outputBackings.at(name)) << name;
                EXPECT_EQ(valuesOf(*array), valuesOf(*expected->featureValue(name)->multiArrayValue())) << name;
            }
        }
        if (state) {
            state->withMultiArray("decoder_cell_state_cache", [&](MLMultiArray& buffer) {
                referenceState->withMultiArray("decoder_cell_state_cache", [&](MLMultiArray& other) {
                    EXPECT_EQ(valuesOf(buffer), valuesOf(other));
                });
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
