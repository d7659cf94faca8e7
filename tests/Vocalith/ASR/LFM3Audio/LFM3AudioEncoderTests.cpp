#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoder.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

using EncoderModels = std::map<std::int64_t, std::shared_ptr<coreml::MLModel>>;

EncoderModels encoderModels(const harness::TempFolder& folder, const std::vector<std::int64_t>& sizes) {
    EncoderModels models;
    for (const auto& [rows, path] : lfm3::writeEncoders(folder.path(), sizes))
        models[rows] = coreml::MLModel::load(path);
    return models;
}

struct EncodedRow {
    std::int64_t audio, code, calls;
    bool operator==(const EncodedRow&) const = default;
};

std::vector<EncodedRow> encoderDecoded(const std::vector<platform::Half>& rows) {
    std::vector<EncodedRow> out;
    // A row is 2048 values, and only its first seven are read here. Each number is split into two
    // base-1024 digits because float16 holds whole numbers exactly only up to 2048; row 1500 would
    // arrive as 1 and 476, giving 1 * 1024 + 476.
    for (std::size_t at = 0; at + 2048 <= rows.size(); at += 2048) {
        const auto digit = [&](int i) { return std::int64_t(rows[at + std::size_t(i)].toFloat()); };
        EXPECT_EQ(digit(0), 1) << "row marker";
        out.push_back({digit(1) * 1024 + digit(2), digit(3) * 1024 + digit(4), digit(5) * 1024 + digit(6)});
    }
    return out;
}

// Returning "no error" when nothing was thrown lets a test compare plain strings, so a missing
// refusal shows up as a readable mismatch.
std::string encoderFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<LFM3AudioError>(body);
    return error ? error->what() : "no error";
}

TEST(LFM3AudioCoreMLEncoder, OfflineSizeIsTheSmallestThatHoldsTheRows) {
    harness::TempFolder folder{"lfm3-encoder"};
    LFM3AudioCoreMLEncoder encoder(encoderModels(folder, {12, 96, 375}));
    const struct {
        std::int64_t frames, size;
    } cases[] = {{0, 96}, {8, 96}, {100, 96}, {768, 96}, {769, 375}, {1000, 375}, {4000, 375}};
    for (const auto& c : cases) EXPECT_EQ(encoder.offlineRowsPerCall(c.frames), c.size) << c.frames;
    LFM3AudioCoreMLEncoder liveOnly(encoderModels(folder, {12}));
    EXPECT_EQ(liveOnly.offlineRowsPerCall(1000), 12);
}

TEST(LFM3AudioCoreMLEncoder, EncodesAToneScriptRowByRow) {
    harness::TempFolder folder{"lfm3-encoder"};
    LFM3AudioCoreMLEncoder encoder(encoderModels(folder, {12, 96}));
    std::vector<int> bands;
    // Every seventh entry, starting at index 3, is a rest (-1); the others spread over bands 80 to
    // 127. Entry 0 is band 80 and must come back as code 81.
    for (int i = 0; i < 200; ++i) bands.push_back(i % 7 == 3 ? -1 : 80 + (i * 13) % 48);
    const LFM3AudioLogMel mel;
    const auto frames = mel(programkit::lfm3::toneScript(bands));
    // 200 tones of 8 frames give one frame less than 1600, so the last row is encoded from an
    // incomplete group and must still appear.
    ASSERT_EQ(frames.frames, 1599);
    const auto rows = encoderDecoded(encoder.encode(frames));
    ASSERT_EQ(rows.size(), 200u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].audio, std::int64_t(i));
        EXPECT_EQ(rows[i].code, bands[i] < 0 ? 0 : bands[i] + 1) << i;
        // Rows 0 to 95 come from call 0, 96 to 191 from call 1, and the last eight from call 2.
        EXPECT_EQ(rows[i].calls, std::int64_t(i / 96));
    }
    // Encoding starts again from reset caches.
    EXPECT_EQ(encoderDecoded(encoder.encode(mel(programkit::lfm3::toneScript({90})))).front(), (EncodedRow{0, 91, 0}));
}

// The caches written by one call are read by the next, across runs, until reset.
TEST(LFM3AudioCoreMLEncoder, CachesCarryOverUntilReset) {
    harness::TempFolder folder{"lfm3-encoder"};
    LFM3AudioCoreMLEncoder encoder(encoderModels(folder, {12, 96}));
    const LFM3AudioLogMel mel;
    const auto frames = mel(programkit::lfm3::toneScript(std::vector<int>(60, 100)));
    // The planner's first argument matches the 12 rows passed to run, which selects the model of
    // that size.
    LFM3AudioEncoderPlanner planner(12, 31, 32);
    std::vector<platform::Half> rows;
    encoder.run(planner.push(frames.columns(0, 200), false), 12, rows);
    // The pushes end at frames 200 and 300, neither a multiple of the 96 frames behind 12 rows, so
    // the planner has to keep what is left over for the next push. run appends to rows, so the
    // three runs build one sequence of 60.
    encoder.run(planner.push(frames.columns(200, 300), false), 12, rows);
    encoder.run(planner.push(frames.columns(300, frames.frames), true), 12, rows);
    const auto decoded = encoderDecoded(rows);
    ASSERT_EQ(decoded.size(), 60u);
    EXPECT_EQ(decoded[59].code, 101);
    // The counter goes from 0 to 4 without restarting at a push, which holds only if the caches
    // survive from one run to the next.
    for (std::size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].calls, std::int64_t(i / 12)) << i;
    encoder.resetState();
    rows.clear();
    // The first planner has already been given its final push, so the audio starting over needs a
    // new one as well as reset caches.
    LFM3AudioEncoderPlanner again(12, 31, 32);
    encoder.run(again.push(frames.columns(0, 96), false), 12, rows);
    EXPECT_EQ(encoderDecoded(rows).front(), (EncodedRow{0, 101, 0}));
}

TEST(LFM3AudioCoreMLEncoder, RefusesModelsThatCannotServeTheCalls) {
    harness::TempFolder folder{"lfm3-encoder"};
    const auto loaded = [&](std::int64_t key, const nlohmann::json& description) {
        const auto path = folder.path() / "odd.mlmodelc";
        // Every case reuses the same path, so the previous bundle is removed first and none of its
        // files can mix with the new description.
        std::filesystem::remove_all(path);
        coreml::testing::writeBundle(path, description);
        return EncoderModels{{key, coreml::MLModel::load(path)}};
    };
    // Keeps the usual 12-row mel shape and changes only the type, so the refusal can come from
    // nothing but int32.
    auto intMel = lfm3::halfFeature("mel", {1, 128, 104});
    intMel["dataType"] = "int32";
    const struct {
        std::int64_t key;
        nlohmann::json description;
        std::string message;
    } cases[] = {
        {12, lfm3::encoderBundle(12, {{"emb", lfm3::halfFeature("emb", {1, 5, 2048})}}),
         "Invalid LFM3-Audio model: tensor emb cannot hold 12 float16 rows of 2048"},
        {96, lfm3::encoderBundle(12), "Invalid LFM3-Audio model: tensor emb cannot hold 96 float16 rows of 2048"},
        {12, lfm3::encoderBundle(12, {{"mel", intMel}}), "Invalid LFM3-Audio model: tensor mel is not float16"},
        {12, lfm3::encoderBundle(12, {{"k_out", lfm3::halfFeature("k_out", {1, 2, 30, 8})}}),
         "Invalid LFM3-Audio model: tensor k_out is not shaped as its input"},
    };
    // The key is the row count the encoder is told to expect. In the second case a sound 12-row
    // bundle is filed under 96, and is refused because its emb tensor is too small for that key.
    for (const auto& c : cases)
        EXPECT_EQ(encoderFailure([&] { LFM3AudioCoreMLEncoder encoder(loaded(c.key, c.description)); }), c.message);
    EXPECT_EQ(encoderFailure([&] { LFM3AudioCoreMLEncoder encoder(EncoderModels{}); }),
              "LFM3-Audio model not found: AudioEncoder functions");
    // Caches of another shape in one of two functions: the other's caches cannot feed it.
    const std::map<std::string, nlohmann::json> shorter{{"k", lfm3::halfFeature("k", {1, 2, 30, 8})},
                                                        {"k_out", lfm3::halfFeature("k_out", {1, 2, 30, 8})}};
    EncoderModels pair = loaded(12, lfm3::encoderBundle(12));
    // k and k_out agree within this bundle, so it passes the check on a single model, and only the
    // comparison between the two functions can refuse it.
    coreml::testing::writeBundle(folder.path() / "other.mlmodelc", lfm3::encoderBundle(96, shorter));
    pair[96] = coreml::MLModel::load(folder.path() / "other.mlmodelc");
    EXPECT_EQ(encoderFailure([&] { LFM3AudioCoreMLEncoder encoder(pair); }),
              "Invalid LFM3-Audio model: tensor k differs between the functions");
}

TEST(LFM3AudioCoreMLEncoder, WrongInputSizeFailsBeforePredicting) {
    harness::TempFolder folder{"lfm3-encoder"};
    auto models = encoderModels(folder, {96});
    coreml::testing::writeBundle(folder.path() / "narrow.mlmodelc",
                                 lfm3::encoderBundle(12, {{"mel", lfm3::halfFeature("mel", {1, 128, 100})}}));
    models[12] = coreml::MLModel::load(folder.path() / "narrow.mlmodelc");
    // Construction accepts the narrow mel input; the mismatch surfaces in run, where the planner's
    // 128 * 104 = 13312 values meet a tensor of 128 * 100 = 12800.
    LFM3AudioCoreMLEncoder encoder(models);
    const auto silence = LFM3AudioLogMel{}(std::vector<float>(16000, 0.0f));
    LFM3AudioEncoderPlanner live(12, 31, 32);
    const auto calls = live.push(silence, true);
    std::vector<platform::Half> rows;
    EXPECT_EQ(encoderFailure([&] { encoder.run(calls, 12, rows); }),
              "LFM3-Audio processing failed: encoder input size 13312 != 12800");
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(encoderFailure([&] { encoder.run(calls, 7, rows); }),
              "LFM3-Audio model not found: AudioEncoder function n7");
    // Nothing ran: the next call still sees fresh caches.
    LFM3AudioEncoderPlanner offline(96, 31, 32);
    // The 96-row model needs calls planned for its own size, hence a second planner. A call
    // counter of 0 in the first row shows that neither refused run advanced the caches.
    encoder.run(offline.push(silence, true), 96, rows);
    const auto decoded = encoderDecoded(rows);
    ASSERT_EQ(decoded.size(), 13u);
    EXPECT_EQ(decoded.front(), (EncodedRow{0, 0, 0}));
}

}  // namespace
