#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

using namespace vocalith;
namespace lfm3 = testsupport::lfm3;

namespace {

// Has to equal vocab_size and the first embedding dimension in the JSON below, and also chunks ·
// chunk_size = 2 · 4096.
constexpr std::int64_t backboneVocab = 8192;
// Equals cache_len, the number of slots that feeds can fill before the context is full.
constexpr std::int64_t backboneSpan = 512;

LFM3AudioPackConfig backbonePack(bool withTopk) {
    LFM3AudioPackConfig pack = LFM3AudioPackConfig::decode(nlohmann::json::parse(R"({
      "hidden_size": 2048, "vocab_size": 8192, "head_dim": 64, "cache_len": 512,
      "fifo_len": 16, "sliding_window": 16,
      "rope": {"full": {"theta": 1000000.0, "pairs": 32}, "sliding": {"theta": 10000, "pairs": 32}},
      "embedding": {"file": "embed_tokens.f16.bin", "shape": [8192, 2048]},
      "stages": [
        {"package": "A.mlpackage", "functions": [{"name": "decode", "q": 1, "role": "decode"},
                                                 {"name": "p64", "q": 64, "role": "prefill"},
                                                 {"name": "p256", "q": 256, "role": "prefill"}]},
        {"package": "B.mlpackage", "functions": [{"name": "decode", "q": 1, "role": "decode"},
                                                 {"name": "p64", "q": 64, "role": "prefill"},
                                                 {"name": "p256", "q": 256, "role": "prefill"}]}
      ],
      "prefill": {"buckets": [64, 256], "pad_first": true},
      "topk": {"k": 4, "chunks": 2, "chunk_size": 4096},
      "head": {"package": "Head.mlpackage"}
    })"));
    // Without topk the backbone takes the head's ids as absolute ones instead of ids within a
    // chunk.
    if (!withTopk) pack.topk.reset();
    return pack;
}

// The folder is declared first and so destroyed last, after the mapped table and the models opened
// from it. Deferred loaders capture this, so a fixture must stay in place and outlive a backbone
// that may still call them.
struct BackboneFixture {
    harness::TempFolder folder{"lfm3-backbone"};
    LFM3AudioEmbeddingTable table;
    std::map<std::string, LFM3AudioStageModel> stages;
    int deferredLoads = 0;

    explicit BackboneFixture(bool deferLive = false) {
        programkit::lfm3::writeEmbeddingTable(folder.path() / "embed.bin", backboneVocab, 400);
        // The size must match exactly: 8192 rows · 2048 halves · 2 bytes = 33,554,432 bytes.
        table = {backboneVocab, 2048,
                 std::make_shared<platform::MappedFile>(
                     LFM3AudioTables::mapped(folder.path() / "embed.bin", backboneVocab * 2048 * 2))};
        for (int j = 0; j < 2; ++j) {
            const auto bundle = folder.path() / ("Stage" + std::to_string(j) + ".mlmodelc");
            coreml::testing::writeBundle(
                bundle, lfm3::stageBundle({{"decode", 1}, {"p64", 64}, {"p256", 256}}, backboneSpan, 64, j, 42));
            // One bundle holds three functions, and each is loaded as a model of its own through
            // functionName. The key joins stage and function, as in "0:p64".
            for (const char* name : {"decode", "p64", "p256"}) {
                coreml::MLModelConfiguration configuration;
                configuration.functionName = name;
                const std::string key = std::to_string(j) + ":" + name;
                // Only p64 is deferred, in both stages; decode and p256 are loaded right here. The
                // loader captures bundle and configuration by value because both go out of scope
                // before it runs.
                if (deferLive && std::string(name) == "p64")
                    stages[key] = {LFM3AudioStageModel::Loader([this, bundle, configuration] {
                        ++deferredLoads;
                        return coreml::MLModel::load(bundle, configuration);
                    })};
                else
                    stages[key] = {coreml::MLModel::load(bundle, configuration)};
            }
        }
    }

    // Each call writes the same Head.mlmodelc again before loading it. The extras are pairs of
    // token id and score that compete with the token named by the stages.
    std::shared_ptr<coreml::MLModel> head(std::int64_t chunks,
                                          std::vector<std::pair<std::int64_t, double>> extras = {}) {
        const auto bundle = folder.path() / "Head.mlmodelc";
        coreml::testing::writeBundle(bundle, lfm3::headBundle(chunks, 4, 4096, extras, std::nullopt, backboneVocab));
        return coreml::MLModel::load(bundle);
    }
};

// A half holds every whole number exactly only up to 2048, so larger ones are split over two
// elements in base 1024: 5000 would be stored as 4 and 904.
std::int64_t backboneDigits(const std::vector<platform::Half>& row, int at) {
    return std::int64_t(row[std::size_t(at)].toFloat()) * 1024 + std::int64_t(row[std::size_t(at + 1)].toFloat());
}

std::string backboneFailure(const std::function<void()>& body) {
    const auto error = testsupport::caught<LFM3AudioError>(body);
    return error ? error->what() : "no error";
}

// Gives the ids first … first + count − 1; a count of 0 makes the empty feed that the refusal test
// needs.
LFM3AudioRows backboneIds(std::int32_t first, std::int32_t count) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), first);
    return {LFM3AudioRows::Ids{ids}};
}

TEST(LFM3AudioCoreMLBackbone, AFirstFeedIsPaddedAtItsFront) {
    BackboneFixture fixture;
    LFM3AudioCoreMLBackbone backbone(backbonePack(true), fixture.table, fixture.stages, fixture.head(2));
    // 300 rows: a padded 64-row call (20 padding, 44 real), then 256 rows; the last row sits at
    // slot 319 with rotary position 299, and both stages moved its marker on. No audio was heard:
    // the stages name their stuck token 42.
    const auto result = backbone.feed(backboneIds(0, 300), {LFM3AudioWant::Hidden{}});
    ASSERT_EQ(result.hidden.size(), 2048u);
    // Only the hidden row was asked for, so no token is picked and −1 comes back.
    EXPECT_EQ(result.token, -1);
    EXPECT_EQ(result.hidden[0].toFloat(), 3.0f);
    EXPECT_EQ(backboneDigits(result.hidden, 8), 42);
    EXPECT_EQ(backboneDigits(result.hidden, 1), 299);
    EXPECT_EQ(backboneDigits(result.hidden, 10), 319);
    // The first rotary pair turns by one radian a position, so element 12 is the cosine of the
    // position itself. The tolerance covers the rounding to a half.
    EXPECT_NEAR(result.hidden[12].toFloat(), std::cos(299.0), 2e-3);
    // Padding takes slots but no positions: 20 + 300 = 320 slots stand against 300 positions, and
    // this gap of 20 stays for later feeds.
    EXPECT_EQ(backbone.slot(), 320);
    // A later feed is never padded: one decode row at slot 320, position 300.
    const auto next = backbone.feed(backboneIds(7, 1), {LFM3AudioWant::Hidden{}});
    EXPECT_EQ(backboneDigits(next.hidden, 10), 320);
    EXPECT_NEAR(next.hidden[12].toFloat(), std::cos(300.0), 2e-3);
    EXPECT_EQ(backbone.slot(), 321);
    backbone.reset();
    EXPECT_EQ(backbone.slot(), 0);
    const auto fresh = backbone.feed(backboneIds(9, 1), {LFM3AudioWant::Hidden{}});
    // After a reset one row is padded again: 63 padding rows, the row at slot 63, position 0.
    EXPECT_EQ(backboneDigits(fresh.hidden, 10), 63);
    EXPECT_EQ(fresh.hidden[12].toFloat(), 1.0f);
    EXPECT_EQ(backbone.slot(), 64);
}

TEST(LFM3AudioCoreMLBackbone, GreedyPicksTheBestUnsuppressedCandidate) {
    // Token 42 scores 5.0, so an extra of 1.0 loses, 7.0 wins and 5.0 ties. Ids 5000 and 4100 lie
    // in the second chunk at 904 and 4, so a result without the chunk's offset of 4096 would be
    // wrong.
    struct Case {
        const char* name;
        bool topk;
        std::int64_t chunks;
        std::vector<std::pair<std::int64_t, double>> extras;
        std::set<std::int32_t> suppress;
        std::string expected;
    } cases[] = {
        {"the named token", true, 2, {{5000, 1.0}}, {}, "42"},
        {"a higher extra in the second chunk", true, 2, {{5000, 7.0}}, {}, "5000"},
        {"a tie goes to the earlier chunk", true, 2, {{4100, 5.0}}, {}, "42"},
        {"a tie in the second chunk, first suppressed", true, 2, {{4100, 5.0}}, {42}, "4100"},
        {"all suppressed",
         true,
         2,
         {{4100, 5.0}},
         {42, 4100},
         "LFM3-Audio processing failed: head returned no candidate"},
        {"no topk: absolute ids", false, 0, {{3000, 6.0}}, {}, "3000"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case makes its feed a first one and keeps the head bundles, which
        // share one file name, apart.
        BackboneFixture fixture;
        LFM3AudioCoreMLBackbone backbone(backbonePack(c.topk), fixture.table, fixture.stages,
                                         fixture.head(c.chunks, c.extras));
        // Tokens and error messages land in the same string, so one table can hold both outcomes.
        std::string got;
        try {
            got = std::to_string(backbone.feed(backboneIds(42, 1), {LFM3AudioWant::Greedy{c.suppress}}).token);
        } catch (const LFM3AudioError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(LFM3AudioCoreMLBackbone, RefusesFeedsItCannotPlace) {
    BackboneFixture fixture;
    LFM3AudioCoreMLBackbone backbone(backbonePack(true), fixture.table, fixture.stages, fixture.head(2));
    EXPECT_EQ(backboneFailure([&] { backbone.feed(backboneIds(0, 0), {LFM3AudioWant::Hidden{}}); }),
              "LFM3-Audio processing failed: empty feed");
    // Fills the 256-row bucket exactly, so no padding is added and the slot ends at 256. The next
    // 257 rows would need 256 + 257 = 513 slots out of 512.
    backbone.feed(backboneIds(0, 256), {LFM3AudioWant::Hidden{}});
    const auto full =
        testsupport::caught<LFM3AudioError>([&] { backbone.feed(backboneIds(0, 257), {LFM3AudioWant::Hidden{}}); });
    ASSERT_TRUE(full);
    const auto* counts = full->as<LFM3AudioError::ContextFull>();
    ASSERT_NE(counts, nullptr) << full->what();
    EXPECT_EQ(counts->needed, 513);
    EXPECT_EQ(counts->available, 512);
}

TEST(LFM3AudioCoreMLBackbone, DeferredFunctionsLoadOnPrepareOnce) {
    BackboneFixture fixture(true);
    LFM3AudioCoreMLBackbone backbone(backbonePack(true), fixture.table, fixture.stages, fixture.head(2));
    // Building the backbone must not run the loaders, although it does check the models that are
    // already loaded.
    EXPECT_EQ(fixture.deferredLoads, 0);
    backbone.prepare(64);
    // One load of p64 for each of the two stages.
    EXPECT_EQ(fixture.deferredLoads, 2);
    backbone.prepare(64);
    // 64 rows fit the 64-row bucket, so this feed uses the functions just prepared; the unchanged
    // count shows that they were kept.
    backbone.feed(backboneIds(0, 64), {LFM3AudioWant::Hidden{}});
    EXPECT_EQ(fixture.deferredLoads, 2);
}

TEST(LFM3AudioCoreMLBackbone, RefusesPacksAndModelsThatCannotServeTheCalls) {
    BackboneFixture fixture;
    auto noRope = backbonePack(true);
    // Removing one of the two rope kinds is enough for the refusal.
    noRope.rope.erase("sliding");
    EXPECT_EQ(backboneFailure([&] { LFM3AudioCoreMLBackbone(noRope, fixture.table, fixture.stages, fixture.head(2)); }),
              "Invalid LFM3-Audio model: pack config has no RoPE tables");
    auto missing = fixture.stages;
    missing.erase("1:p64");
    const std::string text =
        backboneFailure([&] { LFM3AudioCoreMLBackbone(backbonePack(true), fixture.table, missing, fixture.head(2)); });
    EXPECT_NE(text.find("backbone stage 1 function p64"), std::string::npos) << text;
    // Stage models whose tensors cannot hold what a call of 64 rows writes or reads.
    const struct {
        const char* name;
        int output;  // -1: an input
        // Position in the bundle's input or output list, so it depends on the order in which
        // stageBundle writes the features.
        int index;
        nlohmann::json feature;
        const char* expected;
    } cases[] = {
        {"narrow x", -1, 0, lfm3::halfFeature("x", {1, 32, 2048}), "tensor x holds fewer than 131072 values"},
        {"narrow h", 0, 0, lfm3::halfFeature("h", {1, 63, 2048}), "tensor h holds fewer than 131072 values"},
        {"short rotary table", -1, 1, lfm3::halfFeature("cos_g", {1, 64, 32}), "tensor cos_g holds fewer than 4096"},
        {"onehot short of the span", -1, 4, lfm3::halfFeature("onehot", {1, backboneSpan - 1}),
         "tensor onehot holds fewer than 512 values"},
        {"write_pos of halves", -1, 3, lfm3::halfFeature("write_pos", {1}), "tensor write_pos is not int32"},
    };
    for (const auto& c : cases) {
        const auto bundle = fixture.folder.path() / (std::string(c.name) + ".mlmodelc");
        // The bundle holds p64 alone, which is why functions[0] below is the function to alter.
        auto document = lfm3::stageBundle({{"p64", 64}}, backboneSpan, 64);
        document["functions"][0][c.output < 0 ? "inputs" : "outputs"][c.index] = c.feature;
        coreml::testing::writeBundle(bundle, document);
        // Each case alters a fresh copy, so one bad model does not reach the next case.
        auto bad = fixture.stages;
        coreml::MLModelConfiguration configuration;
        configuration.functionName = "p64";
        bad["0:p64"] = {coreml::MLModel::load(bundle, configuration)};
        const std::string text =
            backboneFailure([&] { LFM3AudioCoreMLBackbone(backbonePack(true), fixture.table, bad, fixture.head(2)); });
        EXPECT_TRUE(text.starts_with("Invalid LFM3-Audio model: ")) << c.name << ": " << text;
        // The prefix and the tensor text are checked separately, which leaves the words between
        // them open.
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
    }
}

}  // namespace
