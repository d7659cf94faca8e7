/*
 * Checks the diarizer's plain data types and its error texts directly, without loading a model.
 * The timing tests build values from six stage durations, compare the sums derived from them, then
 * send one value through JSON and damage copies of the text to see what decoding refuses. Chunk
 * embeddings go through the same cycle of writing, reading back and spoiling one key at a time.
 * The tests share no state, so they can run in any order.
 */
#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/DiarizerTypes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

// The values are compared exactly, without a tolerance, because literals such as 0.7f are expected
// back unchanged. A changed default must be changed here too.
TEST(DiarizerConfig, Defaults) {
    const auto config = DiarizerConfig::defaults();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // Inference is the sum of segmentation, embedding and clustering; processing is the sum of all
    // six stages. In the tie row 4 + 4 + 2 = 10 and 10 + 1 + 0.5 + 1 = 12.5, so a 4 second stage
    // takes 32 %.
    struct Case {
        PipelineTimings timings;
        double inference, processing;
        std::string bottleneck;
        std::map<std::string, double> percentages;
    };
    // The last row shows that the bottleneck is the largest value rather than the largest
    // magnitude: -1 loses to the zeros after it, and the first of those is audio loading.
    const Case cases[] = {
        {PipelineTimings(0, 0, 1, 2, 3, 0),
         6,
         6,
         "Speaker Clustering",
         {{"Model Compilation", 0},
          {"Audio Loading", 0},
          {"Segmentation", 100.0 / 6},
          {"Embedding Extraction", 200.0 / 6},
          {"Speaker Clustering", 50},
          {"Post Processing", 0}}},
        {PipelineTimings(0, 0, 0, 0, 0, 0), 0, 0, "Model Compilation", {}},
        // A tie goes to the earlier stage.
        {PipelineTimings(1, 0.5, 4, 4, 2, 1),
         10,
         12.5,
         "Segmentation",
         {{"Model Compilation", 8},
          {"Audio Loading", 4},
          {"Segmentation", 32},
          {"Embedding Extraction", 32},
          {"Speaker Clustering", 16},
          {"Post Processing", 8}}},
        // Compilation and loading count towards processing, not inference.
        {PipelineTimings(5, 3, 0, 0, 0, 2),
         0,
         10,
         "Model Compilation",
         {{"Model Compilation", 50},
          {"Audio Loading", 30},
          {"Segmentation", 0},
          {"Embedding Extraction", 0},
          {"Speaker Clustering", 0},
          {"Post Processing", 20}}},
        // A negative total gives no percentages.
        {PipelineTimings(-1, 0, 0, 0, 0, 0), 0, -1, "Audio Loading", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.timings.totalInferenceSeconds, c.inference);
        EXPECT_EQ(c.timings.totalProcessingSeconds, c.processing);
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
        const auto percentages = c.timings.stagePercentages();
        // Equal sizes together with the lookup of each expected stage rule out extra entries. This
        // also proves the map empty for zero and negative totals, where the loop below has nothing
        // to check.
        ASSERT_EQ(percentages.size(), c.percentages.size()) << c.bottleneck;
        for (const auto& [stage, percent] : c.percentages) EXPECT_DOUBLE_EQ(percentages.at(stage), percent) << stage;
    }
}

TEST(PipelineTimings, JSONKeepsKeyOrderAndTotalsAsRead) {
    // An ordered_json keeps insertion order, whereas plain nlohmann::json sorts its keys and would
    // hide the order this test compares.
    nlohmann::ordered_json json = PipelineTimings(0.5, 0, 1, 2, 3, 0.25);
    EXPECT_EQ(json.dump(),
              R"({"modelCompilationSeconds":0.5,"audioLoadingSeconds":0.0,"segmentationSeconds":1.0,)"
              R"("embeddingExtractionSeconds":2.0,"speakerClusteringSeconds":3.0,"postProcessingSeconds":0.25,)"
              R"("totalInferenceSeconds":6.0,"totalProcessingSeconds":6.75})");

    // The stages still add up to 6 and 6.75, so decoding 99 and 1 shows that the totals are taken
    // from the text and not computed again.
    auto disagreeing = nlohmann::json::parse(json.dump());
    disagreeing["totalInferenceSeconds"] = 99;
    disagreeing["totalProcessingSeconds"] = 1;
    const auto decoded = disagreeing.get<PipelineTimings>();
    EXPECT_EQ(decoded.totalInferenceSeconds, 99);
    EXPECT_EQ(decoded.totalProcessingSeconds, 1);
    EXPECT_EQ(decoded.speakerClusteringSeconds, 3);

    // A total is as mandatory as a stage: decoding does not fall back to summing the stages when
    // one is absent. Each round erases from a fresh copy, so just one key is missing.
    for (const char* key : {"modelCompilationSeconds", "totalInferenceSeconds", "totalProcessingSeconds"}) {
        auto missing = nlohmann::json::parse(json.dump());
        missing.erase(key);
        EXPECT_THROW(missing.get<PipelineTimings>(), nlohmann::json::exception) << key;
    }
    // Neither a number written as text nor a boolean is converted to seconds.
    auto wrongType = nlohmann::json::parse(json.dump());
    wrongType["segmentationSeconds"] = "1";
    EXPECT_THROW(wrongType.get<PipelineTimings>(), nlohmann::json::exception);
    wrongType["segmentationSeconds"] = true;
    EXPECT_THROW(wrongType.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(ChunkEmbedding, JSONRoundTripAndRequiredKeys) {
    // The float values have no exact binary form. They must be written with the shortest float
    // digits, 0.1 rather than 0.10000000149011612, for the text below to match.
    const ChunkEmbedding embedding{"3", 4, 1, 40.0, 49.5, {0.1f, -0.3f, 1e-7f}, {0.125, -2.5}};
    nlohmann::ordered_json json = embedding;
    EXPECT_EQ(json.dump(),
              R"({"speakerId":"3","chunkIndex":4,"speakerIndex":1,"startTimeSeconds":40.0,"endTimeSeconds":49.5,)"
              R"("embedding256":[0.1,-0.3,1e-07],"rho128":[0.125,-2.5]})");
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<ChunkEmbedding>(), embedding);

    // An empty array is a valid value for this key, while leaving the key out is an error, as the
    // loop below checks.
    auto empty = nlohmann::json::parse(json.dump());
    empty["rho128"] = nlohmann::json::array();
    EXPECT_TRUE(empty.get<ChunkEmbedding>().rho128.empty());

    for (const char* key :
         {"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds", "embedding256", "rho128"}) {
        auto missing = nlohmann::json::parse(json.dump());
        missing.erase(key);
        EXPECT_THROW(missing.get<ChunkEmbedding>(), nlohmann::json::exception) << key;
    }
    struct Bad {
        const char* key;
        nlohmann::json value;
    };
    // Beside wrong types, the table holds a fraction for an integer, 2^63, which is one more than
    // int64_t can hold, and 1e39, which is beyond the largest float of about 3.4e38. The inner
    // braces make JSON arrays.
    const Bad bad[] = {{"chunkIndex", 1.5},      {"chunkIndex", 9223372036854775808ull},
                       {"speakerId", 3},         {"embedding256", {1, "x"}},
                       {"embedding256", {1e39}}, {"rho128", 0.5}};
    for (const auto& b : bad) {
        auto json2 = nlohmann::json::parse(json.dump());
        json2[b.key] = b.value;
        EXPECT_THROW(json2.get<ChunkEmbedding>(), nlohmann::json::exception) << b.key << " " << b.value.dump();
    }
}

TEST(TimedSpeakerSegment, FreshIdentityAndDuration) {
    // Equal arguments must still give different ids, so an id identifies the object and not its
    // content. Its 36 characters are the length of a UUID written with hyphens.
    const TimedSpeakerSegment a("1", {0.5f}, 1.25f, 3.0f, 0.9f);
    const TimedSpeakerSegment b("1", {0.5f}, 1.25f, 3.0f, 0.9f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.durationSeconds(), 1.75f);
}

TEST(DiarizerError, Descriptions) {
    // The first row is the one whose text comes from the caller, placed behind a fixed prefix; the
    // other rows have constant texts.
    const std::pair<DiarizerError, std::string> cases[] = {
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         "Processing failed: Missing segments output from segmentation model"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
    EXPECT_EQ(DiarizerError::notInitialized().errorCase(), DiarizerError::Case::notInitialized);
}

}  // namespace
}  // namespace vocalith
