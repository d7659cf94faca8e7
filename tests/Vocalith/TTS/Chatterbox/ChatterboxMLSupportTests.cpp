#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// An array over `storage` with the given shape and strides.
std::shared_ptr<MLMultiArray> supportArray(std::vector<float>& storage, std::vector<std::int64_t> shape,
                                           std::vector<std::int64_t> strides) {
    // The last argument counts bytes, not elements: 8 floats are passed as 32.
    return MLMultiArray::make(storage.data(), std::move(shape), MLMultiArrayDataType::float32, std::move(strides),
                              nullptr, storage.size() * sizeof(float));
}

// Runs the body and returns the message of the processingFailed error it raises. When no
// ChatterboxError is caught it returns "no error", so an expected refusal that does not happen
// shows up as a text mismatch in the caller.
std::string supportFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<ChatterboxError>(body);
    if (!error) return "no error";
    EXPECT_EQ(error->errorCase(), ChatterboxError::Case::processingFailed);
    return error->as<ChatterboxError::ProcessingFailed>()->message;
}

// Reads by logical index through valueAt and widens to float. The tests compare the result
// exactly, which works because they pick values a half can hold without rounding.
std::vector<float> halvesAsFloats(const MLMultiArray& array) {
    std::vector<float> values;
    for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(static_cast<float>(array.valueAt(i)));
    return values;
}

}  // namespace

TEST(ChatterboxFloatBuffer, ReadsRowsThroughTheirStrides) {
    // With strides {4, 1} the second row starts at index 4, so the -1 at index 3 is padding and
    // must not appear in the result; neither may the -2 at index 7.
    std::vector<float> padded{1, 2, 3, -1, 4, 5, 6, -2};
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*supportArray(padded, {2, 3}, {4, 1})),
              (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Outer dimensions walked innermost first: [2, 2, 2] with the middle axis outermost in memory.
    std::vector<float> permuted{0, 1, 4, 5, 2, 3, 6, 7};
    // Element [i, j, k] lies at 2i + 4j + k. For example [0, 1, 0] is read from index 4, which
    // holds 2, and [1, 0, 0] from index 2, which holds 4, so the output comes out in counting
    // order.
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*supportArray(permuted, {2, 2, 2}, {2, 4, 1})),
              (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Halves convert row by row.
    auto halves = MLMultiArray::make({2, 2}, MLMultiArrayDataType::float16);
    for (int i = 0; i < 4; ++i) halves->setValue(i, 0.5 * i - 1);
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*halves), (std::vector<float>{-1, -0.5f, 0, 0.5f}));
    // The vector keeps one element so that data() points at real storage; the zero comes from the
    // shape, whose first dimension is 0.
    std::vector<float> empty{0};
    EXPECT_TRUE(ChatterboxMLSupport::floatBuffer(*supportArray(empty, {0, 3}, {3, 1})).empty());
}

// The order of the two checks is visible in intsStrided, which breaks both rules: it is int32 and
// its innermost stride is 3. The stride message is the one expected, while ints, with an innermost
// stride of 1, gets as far as the type check.
TEST(ChatterboxFloatBuffer, RefusesStridesBeforeTypes) {
    std::vector<float> storage(8);
    std::vector<std::int32_t> integers(6);
    const auto ints = MLMultiArray::make(integers.data(), {2, 3}, MLMultiArrayDataType::int32, {3, 1}, nullptr);
    const auto intsStrided = MLMultiArray::make(integers.data(), {3, 2}, MLMultiArrayDataType::int32, {1, 3}, nullptr);
    const auto doubles = MLMultiArray::make({2}, MLMultiArrayDataType::float64);
    // A shape without dimensions has no innermost stride, so it is refused too and its strides
    // print as []. The type refusal prints the raw enum value, 131104 for int32 and 65600 for
    // float64.
    const struct {
        std::shared_ptr<MLMultiArray> array;
        const char* message;
    } cases[] = {
        {supportArray(storage, {3, 2}, {1, 2}), "innermost stride [1, 2] unsupported"},
        {supportArray(storage, {}, {}), "innermost stride [] unsupported"},
        {ints, "unexpected MLMultiArray dataType 131104"},
        {intsStrided, "innermost stride [1, 3] unsupported"},
        {doubles, "unexpected MLMultiArray dataType 65600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supportFailure([&] { ChatterboxMLSupport::floatBuffer(*c.array); }), c.message);
}

namespace {

// State buffers by name, as a stateful model would hold them.
struct SupportStates {
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    // Names in the order they were requested, which lets a test check the sequence of writes as
    // well as their contents.
    std::vector<std::string> opened;

    // The returned function holds a pointer to this object, so the object must outlive it. The
    // name is recorded before the lookup, and at() throws for a name without a buffer.
    ChatterboxMLSupport::StateBufferAccess access() {
        return [this](const std::string& name, const std::function<void(MLMultiArray&)>& body) {
            opened.push_back(name);
            body(*buffers.at(name));
        };
    }
};

}  // namespace

TEST(ChatterboxSeedState, PutsEachLayersSliceIntoItsStatesAsHalves) {
    // Two layers of 3 elements; the caches hold a fourth, unused value per row.
    std::vector<float> k{0, 1, 2, 3, 4, 5, 9}, v{10, 11, 12, 13, 14, 15, 19};
    // Each cache is one flat run in which layer n starts at n × 3: layer 0 takes indices 0 to 2
    // and layer 1 takes 3 to 5. The 9 and the 19 at index 6 lie beyond 2 × 3 and must not reach a
    // state.
    const auto kvK = supportArray(k, {7}, {1});
    const auto kvV = supportArray(v, {7}, {1});
    SupportStates states;
    for (const char* name : {"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"})
        states.buffers[name] = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float16);
    ChatterboxMLSupport::seedState(states.access(), *kvK, *kvV, 2, 3);
    // Within a layer the key state is opened before the value state, and layer 0 is finished
    // before layer 1 begins.
    EXPECT_EQ(states.opened, (std::vector<std::string>{"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"}));
    // The state has room for 4 elements but a slice fills only 3, so the last element keeps its 0.
    EXPECT_EQ(halvesAsFloats(*states.buffers["kv_k_0"]), (std::vector<float>{0, 1, 2, 0}));
    EXPECT_EQ(halvesAsFloats(*states.buffers["kv_v_0"]), (std::vector<float>{10, 11, 12, 0}));
    EXPECT_EQ(halvesAsFloats(*states.buffers["kv_k_1"]), (std::vector<float>{3, 4, 5, 0}));
    EXPECT_EQ(halvesAsFloats(*states.buffers["kv_v_1"]), (std::vector<float>{13, 14, 15, 0}));
}

// Each case spoils one thing and leaves the rest valid, so the message shows which check refused.
// The cache is measured against layers × elements (5 values against 2 × 3 = 6), the state against
// the elements of one layer.
TEST(ChatterboxSeedState, RefusesShortCachesAndBuffersItWouldScramble) {
    std::vector<float> k(6, 1.0f), v(6, 2.0f), shortV(5, 2.0f);
    // Raw storage for halves laid out as two rows of 3 with a row stride of 4, which leaves index
    // 3 unused between the rows. It holds 6 logical elements, more than the 3 needed, so only the
    // density check can refuse it.
    std::vector<std::uint16_t> gapped(8);
    const struct {
        const char* name;
        // A factory rather than an array, so the buffer is made anew when its case runs.
        std::function<std::shared_ptr<MLMultiArray>()> state;  // for "kv_k_1"
        bool shortValues;
        const char* message;
    } cases[] = {
        {"short value cache", [] { return MLMultiArray::make({3}, MLMultiArrayDataType::float16); }, true,
         "prefill cache holds 5 values, fewer than 6"},
        {"short state", [] { return MLMultiArray::make({2}, MLMultiArrayDataType::float16); }, false,
         "state kv_k_1 holds 2 elements, fewer than 3"},
        {"float32 state", [] { return MLMultiArray::make({3}, MLMultiArrayDataType::float32); }, false,
         "state kv_k_1 is not float16"},
        {"gapped state",
         [&] {
             return MLMultiArray::make(gapped.data(), {2, 3}, MLMultiArrayDataType::float16, {4, 1}, nullptr,
                                       gapped.size() * 2);
         },
         false, "state kv_k_1 is not dense"},
    };
    for (const auto& c : cases) {
        SupportStates states;
        // The states of layer 0 are valid, so a faulty kv_k_1 is met among the states of layer 1
        // and the message has to name that state.
        for (const char* name : {"kv_k_0", "kv_v_0"})
            states.buffers[name] = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
        states.buffers["kv_k_1"] = c.state();
        states.buffers["kv_v_1"] = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
        const auto kvK = supportArray(k, {6}, {1});
        const auto kvV = c.shortValues ? supportArray(shortV, {5}, {1}) : supportArray(v, {6}, {1});
        EXPECT_EQ(supportFailure([&] { ChatterboxMLSupport::seedState(states.access(), *kvK, *kvV, 2, 3); }), c.message)
            << c.name;
    }
}

// Runs the overload that takes a real model state instead of an access function. The model is
// described in JSON with two float16 states of shape {1, 2}, and the written values are read back
// from the same state.
TEST(ChatterboxSeedState, WritesAStatefulModelsBuffers) {
    harness::TempFolder folder("chatterbox-seed");
    const nlohmann::json description = {
        {"states",
         {{{"name", "kv_k_0"}, {"dataType", "float16"}, {"shape", {1, 2}}},
          {{"name", "kv_v_0"}, {"dataType", "float16"}, {"shape", {1, 2}}}}},
        {"functions",
         {{{"name", "main"}, {"outputs", {{{"name", "y"}, {"shape", {1}}}}}, {"executor", {{"kind", "zeros"}}}}}}};
    folder.write("decode.mlmodelc/standin.json", description.dump());
    const auto model = coreml::MLModel::load(folder / "decode.mlmodelc");
    const auto state = model->makeState();
    // Chosen for the conversion: 0.25 and -3 are exact as halves and 65504 is the largest finite
    // one. 1e-3 is not exact: in steps of 2^-20 it is 1048.576, which rounds to 1049, or (1 +
    // 25/1024) × 2^-10, whose bits are 0x1419.
    std::vector<float> k{0.25f, -3}, v{65504, 1e-3f};
    ChatterboxMLSupport::seedState(*state, *supportArray(k, {1, 2}, {2, 1}), *supportArray(v, {1, 2}, {2, 1}), 1, 2);
    state->withMultiArray("kv_k_0", [](MLMultiArray& a) {
        EXPECT_EQ(halvesAsFloats(a), (std::vector<float>{0.25f, -3}));
    });
    state->withMultiArray("kv_v_0", [](MLMultiArray& a) {
        EXPECT_EQ(a.dataAs<std::uint16_t>()[0], 0x7BFF);  // the largest half
        EXPECT_EQ(a.dataAs<std::uint16_t>()[1], 0x1419);  // 1e-3 rounded to nearest
    });
    // A layer the model does not declare fails as the state access does.
    EXPECT_THROW(ChatterboxMLSupport::seedState(*state, *supportArray(k, {1, 2}, {2, 1}),
                                                *supportArray(v, {1, 2}, {2, 1}), 2, 1),
                 coreml::MLModelError);
}

namespace {

// Captures log records for one test; restores the offline switch, the sink and the level.
class AuxRecoveryScene {
public:
    // The initializer list reads the current settings before the body replaces them; saving them
    // any later would make the destructor restore the test's own values. keep.txt is written next
    // to repo, not in it, so that the "../keep.txt" entry of auxFiles points at a real file.
    explicit AuxRecoveryScene(bool offline)
        : offline_(HFClient::offlineMode()),
          level_(AppLogger::minimumLevel()),
          previous_(platform::currentLogSink()),
          folder_("chatterbox-aux") {
        HFClient::setOfflineMode(offline);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
        sink_ = platform::MemoryLogSink::install();
        folder_.write("repo/a.bin", "a");
        folder_.write("repo/sub/b.json", "b");
        folder_.write("keep.txt", "k");
    }
    ~AuxRecoveryScene() {
        HFClient::setOfflineMode(offline_);
        AppLogger::setMinimumLevel(level_);
        platform::installLogSink(previous_);
    }
    // The lines of the logger the recovery is given ("test"); the cache logs under its own.
    std::vector<std::string> messages() const {
        // Filtering by category keeps lines from other loggers out of the exact comparisons.
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.category == "test") found.push_back(record.message);
        return found;
    }
    const harness::TempFolder& folder() const { return folder_; }

private:
    bool offline_;
    AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    harness::TempFolder folder_;
};

// "../keep.txt" would leave the repository folder.
const std::vector<std::string> auxFiles{"a.bin", "sub/b.json", "../keep.txt", "missing.bin"};

}  // namespace

// With a working first load the recovery passes the loader's value through, does not refetch and
// logs nothing.
TEST(ChatterboxAuxRecovery, AFirstLoadThatWorksIsAllThatRuns) {
    AuxRecoveryScene scene(false);
    int refetches = 0;
    const int value = ChatterboxMLSupport::loadAuxWithRecovery(
        scene.folder() / "repo", auxFiles, AppLogger("test"), [&] { ++refetches; }, [] { return 7; });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(refetches, 0);
    EXPECT_TRUE(scene.messages().empty());
}

// Covers both ends of the retry. Load 1 throws "bad 1", the files leave their places, the refetch
// runs, and load 2 either returns its value or throws "bad 2". The list also names missing.bin,
// which does not exist, so an absent file must not stop the recovery.
TEST(ChatterboxAuxRecovery, RefetchesOnceThenLoadsOnceMore) {
    for (const bool secondWorks : {true, false}) {
        AuxRecoveryScene scene(false);
        const AppLogger logger("test");
        int loads = 0, refetches = 0;
        bool deletedBeforeRefetch = false;
        const auto run = [&] {
            return ChatterboxMLSupport::loadAuxWithRecovery(
                scene.folder() / "repo", auxFiles, logger,
                [&] {
                    ++refetches;
                    // Checked inside the refetch callback, since only there can the test see that
                    // the old files were already out of the way before new ones arrive.
                    deletedBeforeRefetch = !std::filesystem::exists(scene.folder() / "repo/a.bin") &&
                                           !std::filesystem::exists(scene.folder() / "repo/sub/b.json");
                },
                [&]() -> std::string {
                    if (++loads == 1 || !secondWorks)
                        throw ChatterboxError::malformedAsset("bad " + std::to_string(loads));
                    return "loaded";
                });
        };
        if (secondWorks) {
            EXPECT_EQ(run(), "loaded");
        } else {
            const auto error = testsupport::caught<ChatterboxError>([&] { run(); });
            ASSERT_TRUE(error);
            // The caller gets the error of the second load, not the one that started the recovery.
            EXPECT_EQ(std::string(error->what()), "Chatterbox asset is malformed: bad 2");
        }
        EXPECT_EQ(loads, 2);
        EXPECT_EQ(refetches, 1);
        EXPECT_TRUE(deletedBeforeRefetch);
        EXPECT_TRUE(std::filesystem::exists(scene.folder() / "keep.txt"));  // outside the folder: left alone
        // One line in both runs: it quotes the first error, and a second failure is raised without
        // being logged.
        EXPECT_EQ(scene.messages(), (std::vector<std::string>{"Aux assets failed to load (ChatterboxError."
                                                              "malformedAsset(Chatterbox asset is malformed: bad "
                                                              "1)); re-fetching"}));
    }
}

// Two failures that must not lead to a refetch. Offline, the load error is logged once and the
// files stay; a cancellation also leaves them, but without a log line, since it says nothing about
// the state of the files.
TEST(ChatterboxAuxRecovery, OfflineWarnsOnceAndCancellationStaysSilent) {
    const struct {
        const char* name;
        bool offline;
        std::function<void()> fail;
        std::vector<std::string> messages;
    } cases[] = {
        {"offline",
         true,
         [] { throw ChatterboxError::malformedAsset("x"); },
         {"Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox asset is malformed: x"}},
        {"cancelled", false, [] { throw platform::CancellationError(); }, {}},
    };
    for (const auto& c : cases) {
        AuxRecoveryScene scene(c.offline);
        int loads = 0, refetches = 0;
        EXPECT_ANY_THROW(ChatterboxMLSupport::loadAuxWithRecovery(
            scene.folder() / "repo", auxFiles, AppLogger("test"), [&] { ++refetches; },
            [&] {
                ++loads;
                c.fail();
                // Not reached, because fail() throws in both cases; it gives the lambda an int
                // return type.
                return 0;
            }))
            << c.name;
        EXPECT_EQ(loads, 1) << c.name;
        EXPECT_EQ(refetches, 0) << c.name;
        EXPECT_TRUE(std::filesystem::exists(scene.folder() / "repo/a.bin")) << c.name;
        EXPECT_EQ(scene.messages(), c.messages) << c.name;
    }
    // A refetch that cannot finish (it wrote half a file) leaves the files as they were and raises
    // the load's error, with no second load.
    AuxRecoveryScene scene(false);
    int loads = 0;
    const auto error = testsupport::caught<ChatterboxError>([&] {
        ChatterboxMLSupport::loadAuxWithRecovery(
            scene.folder() / "repo", auxFiles, AppLogger("test"),
            [&] {
                // Overwrites the original path before failing, so the "a" expected further down
                // can only come from the copy that was set aside.
                scene.folder().write("repo/a.bin", "half");
                throw std::runtime_error("hub unreachable");
            },
            [&] {
                ++loads;
                throw ChatterboxError::malformedAsset("x");
                return 0;
            });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "Chatterbox asset is malformed: x");
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(harness::TempFolder::read(scene.folder() / "repo/a.bin"), "a");
    EXPECT_EQ(harness::TempFolder::read(scene.folder() / "repo/sub/b.json"), "b");
    // The folder that held the old files during the refetch sits next to repo and must be gone
    // once they are back.
    EXPECT_FALSE(std::filesystem::exists(scene.folder() / ".vocalith-set-aside"));
    EXPECT_EQ(scene.messages().back(), "Re-fetch failed; the aux assets stay as they were. hub unreachable");
}
