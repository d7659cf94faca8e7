/*
 * Holds the behaviour of the diarizer's result types: construction of segments and timings, the
 * breakdown of time by stage, and conversion to and from JSON. Timings derive their two totals
 * once, in the constructor, and the breakdown divides by the stored total. The JSON writers and
 * readers use the same key names, so a renamed or added field has to be changed in both.
 */
#include "Vocalith/Diarizer/DiarizerTypes.hpp"

#include "Vocalith/Diarizer/JSONFields.hpp"
#include "platform/host/Random.hpp"

#include <array>
#include <utility>

namespace vocalith {
namespace {

// Paired by index with stageSeconds below. A change of order in one without the other would put
// times under the wrong names.
constexpr std::array<const char*, 6> stageNames{"Model Compilation",    "Audio Loading",      "Segmentation",
                                                "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::array<double, 6> stageSeconds(const PipelineTimings& t) {
    return {t.modelCompilationSeconds,    t.audioLoadingSeconds,      t.segmentationSeconds,
            t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds};
}

// nlohmann's json and ordered_json are distinct types, so a template lets both from_json overloads
// share one reader.
template <class Json>
ChunkEmbedding readChunkEmbedding(const Json& json) {
    using namespace jsonfields;
    // Filled as a separate value and assigned by from_json at the end, so a reader that throws
    // midway leaves the caller's object as it was.
    ChunkEmbedding e;
    e.speakerId = readString(field(json, "speakerId"), "speakerId");
    e.chunkIndex = readInteger(field(json, "chunkIndex"), "chunkIndex");
    e.speakerIndex = readInteger(field(json, "speakerIndex"), "speakerIndex");
    e.startTimeSeconds = readDouble(field(json, "startTimeSeconds"), "startTimeSeconds");
    e.endTimeSeconds = readDouble(field(json, "endTimeSeconds"), "endTimeSeconds");
    e.embedding256 = readFloats(field(json, "embedding256"), "embedding256");
    e.rho128 = readDoubles(field(json, "rho128"), "rho128");
    return e;
}

template <class Json>
PipelineTimings readTimings(const Json& json) {
    using namespace jsonfields;
    // The totals are read as stored and not worked out again from the stages, so the values in the
    // JSON win even where they differ from the sum.
    PipelineTimings t;
    t.modelCompilationSeconds = readDouble(field(json, "modelCompilationSeconds"), "modelCompilationSeconds");
    t.audioLoadingSeconds = readDouble(field(json, "audioLoadingSeconds"), "audioLoadingSeconds");
    t.segmentationSeconds = readDouble(field(json, "segmentationSeconds"), "segmentationSeconds");
    t.embeddingExtractionSeconds = readDouble(field(json, "embeddingExtractionSeconds"), "embeddingExtractionSeconds");
    t.speakerClusteringSeconds = readDouble(field(json, "speakerClusteringSeconds"), "speakerClusteringSeconds");
    t.postProcessingSeconds = readDouble(field(json, "postProcessingSeconds"), "postProcessingSeconds");
    t.totalInferenceSeconds = readDouble(field(json, "totalInferenceSeconds"), "totalInferenceSeconds");
    t.totalProcessingSeconds = readDouble(field(json, "totalProcessingSeconds"), "totalProcessingSeconds");
    return t;
}

}  // namespace

// Each construction draws a new UUID, so two segments built from equal arguments still differ in
// id, while a copy keeps the id of its source.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(platform::uuidString()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

// The parameters hide the members of the same name, so the totals are summed from the arguments.
// Stages of 2, 1, 3, 4, 1 and 0.5 s give 3 + 4 + 1 = 8 s of inference and 11.5 s of processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

// Gives each stage's share of the stored total: 3 s out of 12 s is 25. The map sorts by name, so
// its order is not that of the pipeline.
std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Catches zero, negative and NaN totals, for which shares would be meaningless, and returns an
    // empty map.
    if (!(totalProcessingSeconds > 0)) return percentages;
    const auto seconds = stageSeconds(*this);
    for (std::size_t i = 0; i < stageNames.size(); ++i)
        percentages[stageNames[i]] = seconds[i] / totalProcessingSeconds * 100;
    return percentages;
}

// Keeps the first of equal maxima because the comparison is strict. With all stages at zero it
// therefore names "Model Compilation" and does not signal that nothing was measured.
std::string PipelineTimings::bottleneckStage() const {
    const auto seconds = stageSeconds(*this);
    std::size_t best = 0;
    for (std::size_t i = 1; i < seconds.size(); ++i)
        if (seconds[i] > seconds[best]) best = i;
    return stageNames[best];
}

void to_json(nlohmann::ordered_json& json, const ChunkEmbedding& e) {
    // Starting from a fresh object drops whatever the target held. An ordered_json keeps insertion
    // order, so the lines below also set the order of keys in the output.
    json = nlohmann::ordered_json::object();
    json["speakerId"] = e.speakerId;
    json["chunkIndex"] = e.chunkIndex;
    json["speakerIndex"] = e.speakerIndex;
    json["startTimeSeconds"] = e.startTimeSeconds;
    json["endTimeSeconds"] = e.endTimeSeconds;
    json["embedding256"] = jsonfields::floatsJSON(e.embedding256);
    json["rho128"] = e.rho128;
}

void from_json(const nlohmann::json& json, ChunkEmbedding& e) { e = readChunkEmbedding(json); }
void from_json(const nlohmann::ordered_json& json, ChunkEmbedding& e) { e = readChunkEmbedding(json); }

// Writes the two totals along with the stages, because readTimings asks for them and does not
// derive them.
void to_json(nlohmann::ordered_json& json, const PipelineTimings& t) {
    json = nlohmann::ordered_json::object();
    json["modelCompilationSeconds"] = t.modelCompilationSeconds;
    json["audioLoadingSeconds"] = t.audioLoadingSeconds;
    json["segmentationSeconds"] = t.segmentationSeconds;
    json["embeddingExtractionSeconds"] = t.embeddingExtractionSeconds;
    json["speakerClusteringSeconds"] = t.speakerClusteringSeconds;
    json["postProcessingSeconds"] = t.postProcessingSeconds;
    json["totalInferenceSeconds"] = t.totalInferenceSeconds;
    json["totalProcessingSeconds"] = t.totalProcessingSeconds;
}

void from_json(const nlohmann::json& json, PipelineTimings& t) { t = readTimings(json); }
void from_json(const nlohmann::ordered_json& json, PipelineTimings& t) { t = readTimings(json); }

}  // namespace vocalith
