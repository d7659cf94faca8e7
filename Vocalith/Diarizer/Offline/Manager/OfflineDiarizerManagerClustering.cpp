/*
 * Turns prepared embeddings into a finished diarization result. The main call groups the finite
 * embeddings with AHC, refines the groups with VBx, derives centroids from the outcome, and then
 * scores the full set of embeddings against those centroids to get one cluster label each. The
 * labels become a chunk-by-speaker table, from which OfflineReconstruction builds segments and the
 * speaker database. Embeddings and assignments are matched purely by index, in the table, the
 * public list and the export alike, so neither vector may be reordered or filtered alone.
 */
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Reconstruction/OfflineReconstruction.hpp"
#include "Vocalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;
using Matrix = std::vector<std::vector<double>>;

// The steady clock does not follow changes of the system time, so a measured span cannot come out
// negative.
double clusteringSecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Averages the members of each label. The map hands the labels back in ascending order, so row
// number and label agree only while the labels run from 0 without gaps: labels 0 and 2 give rows 0
// and 1.
Matrix computeCentroidsFromClusters(const Matrix& embeddings, const std::vector<int64_t>& clusters) {
    if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] = sums[clusters[i]];
        // The first member fixes the dimension of its cluster. Extra values of a later, longer
        // member are dropped, and a shorter one adds nothing to the tail but still counts in the
        // divisor.
        if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
        for (std::size_t j = 0; j < std::min(sum.size(), embeddings[i].size()); ++j) sum[j] += embeddings[i][j];
        ++count;
    }
    Matrix centroids;
    for (auto& [label, entry] : sums) {
        for (double& value : entry.first) value /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

// Gives one centroid, the mean of the rows, so that clustering still has something to assign to
// when no other centroid could be made.
Matrix computeFallbackCentroids(const Matrix& features) {
    if (features.empty()) return {};
    std::vector<double> mean(features.front().size(), 0.0);
    for (const auto& feature : features)
        for (std::size_t j = 0; j < std::min(mean.size(), feature.size()); ++j) mean[j] += feature[j];
    for (double& value : mean) value /= static_cast<double>(features.size());
    return {mean};
}

// Picks the centroids from three sources in order: those set by an applied speaker-count
// constraint, then means weighted by the VBx responsibilities, then plain means of the initial AHC
// groups.
Matrix computeCentroids(const Matrix& training, const VBxOutput& vbx, const std::vector<int64_t>& initialClusters) {
    if (training.empty()) return {};
    if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        const std::size_t dimension = training.front().size();
        Matrix centroids;
        const std::size_t rows = std::min(training.size(), vbx.gamma.size());
        for (std::size_t s = 0; s < vbx.pi.size(); ++s) {
            // The negated test also skips a NaN weight. Skipped clusters leave no gap, so if
            // clusters 0 and 2 stay active they become rows 0 and 1; from here on a cluster number
            // means a centroid row, not a VBx column.
            if (!(vbx.pi[s] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> sum(dimension, 0.0);
            double weights = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                // Each training row counts by its share in cluster s. Values 1 and 2 with weights
                // 0.9 and 0.1 give (0.9 + 0.2) / 1.0 = 1.1. A gamma row too short to hold s counts
                // as 0.
                const double w = s < vbx.gamma[i].size() ? vbx.gamma[i][s] : 0.0;
                if (!(w > 0)) continue;
                for (std::size_t j = 0; j < std::min(dimension, training[i].size()); ++j) sum[j] += w * training[i][j];
                weights += w;
            }
            // An active cluster without any positive weight keeps a zero row instead of being
            // divided by zero; such a row later scores 0 against embeddings of finite values.
            if (weights > 0)
                for (double& value : sum) value /= weights;
            else
                std::fill(sum.begin(), sum.end(), 0.0);
            centroids.push_back(std::move(sum));
        }
        // When no cluster passed the test, control falls through to the means of the initial
        // groups.
        if (!centroids.empty()) return centroids;
    }
    return computeCentroidsFromClusters(training, initialClusters);
}

// Scales to unit length, so that a dot product of two results is their cosine: (3, 4) becomes
// (0.6, 0.8). A zero vector, or one whose squared sum is NaN, comes back unchanged, which avoids a
// division by zero.
std::vector<double> normalized(const std::vector<double>& vector) {
    double squared = 0;
    for (const double v : vector) squared += v * v;
    if (!(squared > 0)) return vector;
    const double norm = std::sqrt(squared);
    std::vector<double> out(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) out[i] = vector[i] / norm;
    return out;
}

// Returns one row per embedding and one column per centroid, holding cosine similarities.
// Centroids are normalized once up front rather than for each embedding.
Matrix centroidScores(const Matrix& embeddings, const Matrix& centroids) {
    Matrix normalizedCentroids;
    for (const auto& centroid : centroids) normalizedCentroids.push_back(normalized(centroid));
    Matrix scores;
    scores.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        const auto e = normalized(embedding);
        std::vector<double> row(centroids.size(), 0.0);
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            // A centroid of another dimension cannot be compared, so its score stays 0, between a
            // match and an opposite.
            if (e.empty() || e.size() != normalizedCentroids[c].size()) continue;
            double dot = 0;
            for (std::size_t j = 0; j < e.size(); ++j) dot += e[j] * normalizedCentroids[c][j];
            row[c] = dot;
        }
        scores.push_back(std::move(row));
    }
    return scores;
}

// Gives each embedding its most similar centroid, with no regard to what other embeddings of the
// same chunk receive. Without centroids they all get label 0.
std::vector<int64_t> assignEmbeddings(const Matrix& embeddings, const Matrix& centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<int64_t>(embeddings.size(), 0);
    std::vector<int64_t> assignments;
    for (const auto& row : centroidScores(embeddings, centroids)) {
        int64_t best = 0;
        // The strict comparison lets the lowest index win a tie. NaN compares false, so a row of
        // NaN scores ends at cluster 0.
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < row.size(); ++c)
            if (row[c] > bestScore) {
                bestScore = row[c];
                best = static_cast<int64_t>(c);
            }
        assignments.push_back(best);
    }
    return assignments;
}

// Lays the flat labels out by chunk and local speaker, the form buildSegments reads. The value -2
// marks a slot with no usable embedding; buildSegments skips negative entries.
std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                        const std::vector<int64_t>& assignments, int64_t clusterCount) {
    // Negative sizes are raised to 0 before the cast, since as unsigned values they would turn
    // into huge ones.
    const auto rows = static_cast<std::size_t>(std::max<int64_t>(segmentation.numChunks, 0));
    const auto columns = static_cast<std::size_t>(std::max<int64_t>(segmentation.numSpeakers, 0));
    std::vector<std::vector<int64_t>> table(rows, std::vector<int64_t>(columns, -2));
    for (std::size_t i = 0; i < std::min(timedEmbeddings.size(), assignments.size()); ++i) {
        const auto& embedding = timedEmbeddings[i];
        if (embedding.chunkIndex < 0 || static_cast<std::size_t>(embedding.chunkIndex) >= rows) continue;
        if (embedding.speakerIndex < 0 || static_cast<std::size_t>(embedding.speakerIndex) >= columns) continue;
        // Labels left out by the constrained assignment are negative and leave the slot at -2. If
        // two embeddings share a chunk and speaker, the later one overwrites the earlier.
        if (assignments[i] < 0 || assignments[i] >= clusterCount) continue;
        table[static_cast<std::size_t>(embedding.chunkIndex)][static_cast<std::size_t>(embedding.speakerIndex)] =
            assignments[i];
    }
    return table;
}

bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// JSON has no notation for NaN or infinity, so such a value ends the export with an error instead
// of producing text that parsers reject.
template <class T>
void appendNumbers(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]))
            throw OfflineDiarizationError::exportFailed("Embedding export holds a non-finite number");
        if (i) out += ',';
        out += decimalText(values[i]);
    }
    out += ']';
}

}  // namespace

// Keeps the order of the input. Pairing goes by index, so differing sizes give an empty list and a
// warning rather than wrongly labelled entries. Cluster 0 is named "S1", the same scheme the
// segments use, so the ids can be matched.
std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int64_t>& assignments,
    const AppLogger& logger) {
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") " + "!= assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> out;
    out.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& embedding = timedEmbeddings[i];
        ChunkEmbedding chunk;
        // An embedding that the constrained assignment left out belongs to no speaker.
        chunk.speakerId = assignments[i] >= 0 ? "S" + std::to_string(assignments[i] + 1) : "";
        chunk.chunkIndex = embedding.chunkIndex;
        chunk.speakerIndex = embedding.speakerIndex;
        chunk.startTimeSeconds = embedding.startTime;
        chunk.endTimeSeconds = embedding.endTime;
        chunk.embedding256 = embedding.embedding256;
        chunk.rho128 = embedding.rho128;
        out.push_back(std::move(chunk));
    }
    return out;
}

std::string OfflineDiarizerManager::exportJSON(const std::vector<TimedEmbedding>& embeddings,
                                               const std::vector<int64_t>& assignments) {
    std::string out = "[";
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime))
            throw OfflineDiarizationError::exportFailed("Embedding export holds a non-finite number");
        if (i) out += ',';
        out += "{\"chunkIndex\":" + std::to_string(e.chunkIndex) +
               ",\"speakerIndex\":" + std::to_string(e.speakerIndex) +
               ",\"startFrame\":" + std::to_string(e.startFrame) + ",\"endFrame\":" + std::to_string(e.endFrame) +
               ",\"startTime\":" + decimalText(e.startTime) + ",\"endTime\":" + decimalText(e.endTime) +
               ",\"embedding256\":";
        appendNumbers(out, e.embedding256);
        out += ",\"rho128\":";
        appendNumbers(out, e.rho128);
        // An embedding beyond the end of the assignments is written with cluster -1.
        out += ",\"cluster\":" + std::to_string(i < assignments.size() ? assignments[i] : -1) + "}";
    }
    return out + "]";
}

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int64_t>& assignments, const std::string& path) const {
    // The text is built completely before the file is opened. Opening truncates, so a non-finite
    // number that throws here leaves an earlier export untouched.
    const std::string json = exportJSON(embeddings, assignments);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        throw std::filesystem::filesystem_error("Cannot write the embedding export", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    file.write(json.data(), static_cast<std::streamsize>(json.size()));
    // Closing flushes the buffer, so the check below also catches write errors that surface only
    // at that point.
    file.close();
    if (!file)
        throw std::filesystem::filesystem_error("Cannot write the embedding export", path,
                                                std::make_error_code(std::errc::io_error));
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

// Runs the whole stage from embeddings to segments. It throws when the models are not loaded or
// when there are no embeddings, and an error from the optional export also reaches the caller in
// place of a result.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto callStart = Clock::now();
    const OfflineDiarizerModels& models = *models_;
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    const auto& timed = prepared.timedEmbeddings;
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    Matrix embeddingFeatures;
    Matrix rhoFeatures;
    std::vector<int64_t> chunkIndices;
    for (const auto& embedding : timed) {
        embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoFeatures.push_back(embedding.rho128);
        chunkIndices.push_back(embedding.chunkIndex);
    }
    const auto clusteringStart = Clock::now();
    // Non-finite embeddings would spoil distances and means, so they are kept out of training but
    // still get a label later. Training and trainingRho are filled from the same index list and
    // must stay parallel.
    std::vector<std::size_t> trainingIndices;
    for (std::size_t i = 0; i < timed.size(); ++i)
        if (allFinite(timed[i].embedding256)) trainingIndices.push_back(i);
    // With no finite embedding at all, the full set is used, so training is never empty past this
    // point.
    if (trainingIndices.empty())
        for (std::size_t i = 0; i < timed.size(); ++i) trainingIndices.push_back(i);
    Matrix training;
    Matrix trainingRho;
    for (const std::size_t i : trainingIndices) {
        training.push_back(embeddingFeatures[i]);
        trainingRho.push_back(rhoFeatures[i]);
    }
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");

    std::vector<int64_t> initialClusters;
    // Grouping needs at least a pair; a lone embedding is simply cluster 0.
    if (training.size() >= 2)
        initialClusters = AHCClustering{}.cluster(training, config_.clustering.threshold);
    else if (training.size() == 1)
        initialClusters = {0};

    VBxOutput vbx;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& settings = config_.clustering;
        // With none of the three settings given, the constraints stay empty. Otherwise they are
        // resolved against the number of training rows, not of all embeddings.
        if (settings.numSpeakers || settings.minSpeakers || settings.maxSpeakers)
            constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(training.size()), settings.numSpeakers,
                                                           settings.minSpeakers, settings.maxSpeakers);
        // Refinement works on the rho vectors, while the constraint step receives the embedding256
        // rows, the space in which the centroids are compared below.
        const VBxClustering clustering{config_, plda};
        vbx = VBxClustering::applyConstraints(clustering.refine(trainingRho, initialClusters), training, constraints);
    } else {
        vbx.hardClusters = {initialClusters};
        vbx.numClusters =
            initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    }

    Matrix centroids = computeCentroids(training, vbx, initialClusters);
    if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);

    // The constrained assignment looks at chunk indices as well as scores. It is bypassed when a
    // speaker-count constraint changed the clusters or when there are fewer than two centroids to
    // choose from.
    std::vector<int64_t> assignments;
    if (config_.clustering.constrainedAssignment && !vbx.wasAdjusted && centroids.size() >= 2)
        assignments = ConstrainedClusterAssignment::assign(centroidScores(embeddingFeatures, centroids), chunkIndices);
    else
        assignments = assignEmbeddings(embeddingFeatures, centroids);
    const auto clusterCount = static_cast<int64_t>(centroids.size());
    const auto chunkAssignments = buildChunkAssignments(prepared.segmentation, timed, assignments, clusterCount);
    const double clusteringSeconds = clusteringSecondsSince(clusteringStart);

    // Labels 0, 0 and 1 are logged as [0: 2, 1: 1]; a negative label shows up under its own key.
    if (!assignments.empty()) {
        std::map<int64_t, int64_t> histogram;
        for (const int64_t a : assignments) ++histogram[a];
        std::string text = "[";
        for (const auto& [value, count] : histogram)
            text += (text.size() > 1 ? ", " : "") + std::to_string(value) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + decimalText(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: " + text + "])");
    } else {
        logger_.debug("Clustering completed in " + decimalText(clusteringSeconds) + "s with no assignments");
    }

    // An empty function tells buildSegments that re-embedding is off. The extractor is created on
    // the first request and reused for later spans. The lambda captures locals by reference, so it
    // must not be kept beyond this call.
    OfflineReconstruction::SpanEmbedder spanEmbedder;
    std::optional<OfflineEmbeddingExtractor> extractor;
    if (config_.zeroVoteReembed.enabled && !centroids.empty()) {
        spanEmbedder = [&](double start, double end) -> std::optional<std::vector<float>> {
            try {
                if (!extractor) extractor.emplace(models.fbankModel, models.embeddingModel, plda, config_);
                return extractor->embedSpan(*prepared.audioSource, start, end);
            } catch (const std::exception&) {
                // A failed span is not fatal: an empty result makes the reconstruction keep the
                // cluster it had already chosen.
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction{config_};
    auto segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    auto database = reconstruction.buildSpeakerDatabase(segments);

    if (config_.exportConfig.embeddingsPath) exportEmbeddings(timed, assignments, *config_.exportConfig.embeddingsPath);

    DiarizationResult result;
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);
    const double wall = clusteringSecondsSince(callStart);
    // Post-processing time is what remains of both stages after the measured steps: 10 s preparing
    // and 3 s here, less 4, 5 and 1, leaves 3 s. The floor of 0 keeps it from going negative.
    const double post = std::max(0.0, prepared.prepareWallSeconds + wall - prepared.segmentationSeconds -
                                          prepared.embeddingExtractionSeconds - clusteringSeconds);
    result.timings =
        PipelineTimings(models.compilationDuration, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                        prepared.embeddingExtractionSeconds, clusteringSeconds, post);
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(database);
    return result;
}

}  // namespace vocalith
