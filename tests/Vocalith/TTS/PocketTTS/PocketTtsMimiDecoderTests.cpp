/*
 * Checks how the Mimi decoder's state is read from disk and carried from one decoding step to the
 * next. Loading yields one tensor per named shape, filled from a file of exactly the right size or
 * else with zeros. A step takes 32 latent values and that state, gives 1920 samples, and replaces
 * the tensors in the state by the model's outputs. The input and output names come from the keys
 * discovered on the loaded model, so a model must be loaded before its state can be built. The kit
 * model makes the passing of state visible by adding 1 to it and echoing one element as the last
 * sample.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace P = vocalith::PocketTtsSynthesizer;
using pockettest::KitModel;
using pockettest::KitOptions;
using testsupport::caught;
using vocalith::PocketTtsMimiKeys;

// Steps of one eighth are exact in binary, even in half precision, so the tests can compare
// samples with plain equality. Base 1 gives 1.0, 1.125 and so on up to 4.875.
std::vector<float> mimiLatent(float base) {
    std::vector<float> latent(32);
    for (int i = 0; i < 32; ++i) latent[static_cast<std::size_t>(i)] = base + static_cast<float>(i) / 8.0f;
    return latent;
}

std::string mimiFailureText(const std::function<void()>& body) {
    const auto error = caught<vocalith::PocketTTSError>(body);
    return error ? error->what() : "<none>";
}

TEST(PocketTtsMimiDecoderTests, InitialStateFromFilesOfTheExactSize) {
    harness::TempFolder root;
    const auto folder = root.path() / "constants_bin" / "mimi_init_state";
    fs::create_directories(folder);
    PocketTtsMimiKeys keys;
    // A 2 by 3 shape needs 6 floats, or 24 bytes. The short file has 20 bytes, and the long one
    // has 12 where its 1 by 2 shape needs 8. Both must be passed over whole, not padded or cut.
    keys.stateShapes = {{"missing", {2, 3}}, {"exact", {2, 3}},    {"short", {2, 3}},
                        {"long", {1, 2}},    {"empty", {4, 0, 2}}, {"../escape", {1}}};
    programkit::pocket::writeBytes(folder / "exact.bin", programkit::pocket::floatBytes({1.5f, -2, 3, 4, 5, 6.25f}));
    programkit::pocket::writeBytes(folder / "short.bin", programkit::pocket::floatBytes({1, 2, 3, 4, 5}));
    programkit::pocket::writeBytes(folder / "long.bin", programkit::pocket::floatBytes({1, 2, 3}));
    fs::create_directories(folder / "empty.bin");  // never opened: reading a folder would fail
    // Its 4 bytes fit the shape exactly, so if the name were followed out of the folder the tensor
    // would hold 9 instead of 0.
    programkit::pocket::writeBytes(root.path() / "constants_bin" / "escape.bin", programkit::pocket::floatBytes({9}));
    const auto state = P::loadMimiInitialState(root.path(), keys);
    ASSERT_EQ(state.tensors.size(), 6u);
    const auto values = [&](const std::string& name) {
        const auto& tensor = *state.tensors.at(name);
        std::vector<float> out(static_cast<std::size_t>(tensor.count()));
        for (std::int64_t i = 0; i < tensor.count(); ++i) out[static_cast<std::size_t>(i)] = float(tensor.valueAt(i));
        return out;
    };
    EXPECT_EQ(values("missing"), std::vector<float>(6, 0.0f));
    EXPECT_EQ(values("exact"), (std::vector<float>{1.5f, -2, 3, 4, 5, 6.25f}));
    EXPECT_EQ(values("short"), std::vector<float>(6, 0.0f));
    EXPECT_EQ(values("long"), std::vector<float>(2, 0.0f));
    EXPECT_EQ(state.tensors.at("empty")->count(), 0);
    EXPECT_EQ(state.tensors.at("empty")->shape(), (std::vector<std::int64_t>{4, 0, 2}));
    EXPECT_EQ(values("../escape"), std::vector<float>(1, 0.0f));
    EXPECT_EQ(state.tensors.at("exact")->dataType(), coreml::MLMultiArrayDataType::float32);
}

TEST(PocketTtsMimiDecoderTests, HostileInitialStateFilesFailAtOnce) {
    harness::TempFolder root;
    const auto folder = root.path() / "constants_bin" / "mimi_init_state";
    fs::create_directories(folder);
    // Opening a pipe that nobody writes to would block for ever, and /dev/zero has no end, so both
    // must be refused before any read.
    ASSERT_EQ(mkfifo((folder / "pipe.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.bin");
    for (const char* name : {"pipe", "zero"}) {
        PocketTtsMimiKeys keys;
        keys.stateShapes = {{name, {4}}};
        EXPECT_TRUE(caught<fs::filesystem_error>([&] { P::loadMimiInitialState(root.path(), keys); })) << name;
    }
    PocketTtsMimiKeys huge;
    // The shape multiplies out to 2^40 elements, which must be turned down with an error naming
    // the tensor instead of being allocated.
    huge.stateShapes = {{"huge", {1 << 20, 1 << 20}}};
    EXPECT_EQ(mimiFailureText([&] { P::loadMimiInitialState(root.path(), huge); }),
              "Processing failed: PocketTTS Mimi state 'huge' has an unusable shape");
}

class PocketMimiStepTest : public ::testing::Test {
protected:
    // Also sets keys_ from the loaded model, replacing those of an earlier call, so call it before
    // building a state.
    std::shared_ptr<coreml::MLModel> load(const KitOptions& options = {}) {
        auto model = pockettest::loadKitModel(folder_, KitModel::mimiDecoder, options);
        keys_ = PocketTtsMimiKeys::discover(model->modelDescription());
        return model;
    }
    harness::TempFolder folder_;
    PocketTtsMimiKeys keys_;
};

TEST_F(PocketMimiStepTest, StepsHandTheirStateOnUnchanged) {
    const auto model = load();
    auto state = P::loadMimiInitialState(folder_.path(), keys_);
    // The kit echoes the first mapped state in its last sample, so the checks on sample 1919 below
    // rest on this order.
    ASSERT_EQ(keys_.stateMapping.front().first, "upsample_partial");
    const auto first = P::runMimiDecoder(mimiLatent(1.0f), state, *model, keys_);
    ASSERT_EQ(first.size(), 1920u);
    EXPECT_EQ(first[0], 1.0f);
    // The 32 latent values repeat through the frame: sample 33 shows value 33 % 32 = 1, which is 1
    // + 1/8.
    EXPECT_EQ(first[33], 1.125f);
    EXPECT_EQ(first[1919], 0.0f);  // the first state's element 0 as it came in
    for (const auto& [input, output] : keys_.stateMapping) EXPECT_EQ(state.tensors.at(input)->valueAt(0), 1.0) << input;
    // What the state now holds is what the next call reads: mark it and see the mark come back.
    const auto carried = state.tensors.at("upsample_partial");
    carried->setValue(0, 100.0);
    const auto second = P::runMimiDecoder(mimiLatent(0.0f), state, *model, keys_);
    EXPECT_EQ(second[1919], 100.0f);
    EXPECT_EQ(state.tensors.at("upsample_partial")->valueAt(0), 101.0);
    // The step puts a new tensor into the state and leaves the old object alone, so a pointer
    // taken before a step goes stale.
    EXPECT_NE(state.tensors.at("upsample_partial"), carried);
    // Two steps from zero give 2, here at an element far from the start, so the whole tensor is
    // carried and not just its head.
    EXPECT_EQ(state.tensors.at("attn0_cache")->valueAt(1000), 2.0);
}

TEST_F(PocketMimiStepTest, HalfPrecisionAudioGivesFloats) {
    const auto model = load({.halfAudio = true});
    // Makes sure the model really declares half precision; otherwise the test would pass without
    // any conversion.
    ASSERT_EQ(model->modelDescription().outputDescriptionsByName.at("audio").multiArrayConstraint->dataType,
              coreml::MLMultiArrayDataType::float16);
    auto state = P::loadMimiInitialState(folder_.path(), keys_);
    const auto samples = P::runMimiDecoder(mimiLatent(-2.0f), state, *model, keys_);
    ASSERT_EQ(samples.size(), 1920u);
    // The last sample is left out because it carries the echoed state, not the latent.
    for (std::size_t j = 0; j + 1 < samples.size(); ++j) ASSERT_EQ(samples[j], -2.0f + float(j % 32) / 8.0f) << j;
}

TEST_F(PocketMimiStepTest, MissingStateAndOutputs) {
    struct Row {
        const char* name;
        KitOptions options;
        std::string dropped;  // a state tensor taken away before the call
        std::string error;
    };
    const std::vector<Row> rows{
        // The bundle fails its first prediction: the refusal must come before the model runs.
        {"state", {.failingPrediction = 1}, "attn0_offset", "Mimi state missing tensor 'attn0_offset'"},
        {"audio", {.outputChanges = {{"audio", std::nullopt}}}, "", "Missing Mimi audio output"},
        {"state output",
         {.outputChanges = {{"var_3", std::nullopt}}},
         "",
         "Missing Mimi state output: var_3 (for attn0_offset)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto model = load();
        // The faulty bundle is run with the keys of the complete one. Keys discovered on the
        // faulty bundle itself could lack the very output whose absence is tested.
        const auto complete = keys_;
        const auto faulty = pockettest::loadKitModel(folder_, KitModel::mimiDecoder, row.options);
        auto state = P::loadMimiInitialState(folder_.path(), complete);
        if (!row.dropped.empty()) state.tensors.erase(row.dropped);
        // Copies the pointers, not the tensors, which is enough to see afterwards which entries
        // were replaced.
        const auto before = state.tensors;
        EXPECT_EQ(mimiFailureText([&] { P::runMimiDecoder(mimiLatent(0), state, *faulty, complete); }),
                  "Processing failed: " + row.error);
        if (row.name == std::string("state output")) {
            // Pairs before the failing one have moved on; the rest are as they were.
            EXPECT_NE(state.tensors.at("attn0_cache"), before.at("attn0_cache"));
            EXPECT_EQ(state.tensors.at("conv0_prev"), before.at("conv0_prev"));
        }
    }
}

}  // namespace
