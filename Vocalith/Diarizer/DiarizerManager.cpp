/*
 * Turns a recording into timed segments with speaker ids by walking it in chunks that advance by a
 * fixed step. Each chunk is copied into a reused buffer, segmented into per-frame activity for a
 * few local slots, embedded slot by slot and matched against the speaker database, and runs of
 * active frames then become segments. The slot index ties activities, masks, embeddings and ids
 * together, so those lists must keep the same order. An empty id marks a slot that got no speaker,
 * and the later steps skip it. initialize has to run before a recording is processed or embedded.
 * The database outlives a call, so later chunks and later recordings are matched against what
 * earlier ones left in it.
 */
#include "Vocalith/Diarizer/DiarizerManager.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the square root of the vDSP sum of squares, so {3, 4} gives 5. An embedding's length feeds
// both the confidence and the quality score below.
float euclideanNorm(const std::vector<float>& values) {
    return std::sqrt(platform::vdsp::svesq(values.data(), values.size()));
}

// sampleRate × the seconds rounded half away from zero, or none when that is not a finite whole
// number of samples that an int64 holds.
std::optional<int64_t> samplesOf(float seconds, int64_t sampleRate) {
    // Infinity and NaN have no int64 value, so they must be refused before the cast below.
    if (!std::isfinite(seconds)) return std::nullopt;
    const float rounded = std::round(seconds);
    // Just under 2^63 (about 9.22e18), so a rounded value that passes the check can be cast to
    // int64 without undefined behaviour.
    constexpr float limit = 9.0e18f;
    if (!(std::fabs(rounded) < limit)) return std::nullopt;
    int64_t result = 0;
    // The seconds are already whole here: 2.5 s becomes 3 and gives 48000 samples at 16000 Hz, not
    // 40000. A product too large for int64 yields none instead of wrapping.
    if (__builtin_mul_overflow(sampleRate, static_cast<int64_t>(rounded), &result)) return std::nullopt;
    return result;
}

}  // namespace

// The speaker manager's first two arguments are derived from one setting: a clusteringThreshold of
// 0.7 gives about 0.84 and 0.56. They are fixed at construction, and config is const, so other
// thresholds need a new manager.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger("Diarizer"),
      config(config),
      speakerManager(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration) {}

// Null before initialize and after cleanup. A caller that holds the returned pointer keeps the
// model alive past cleanup.
std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

// The extractor has to be built before the move, which would leave models.embeddingModel null. If
// building it throws, the former models and extractor both stay in place.
void DiarizerManager::initialize(DiarizerModels models) {
    logger.info("Initializing diarization system");
    embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// models_ is what the processing methods test, so after this they throw notInitialized until
// initialize runs again, although the extractor still exists.
void DiarizerManager::cleanup() {
    models_.reset();
    logger.info("Diarization resources cleaned up");
}

bool DiarizerManager::validateEmbedding(const std::vector<float>& embedding) const {
    return audioValidation_.validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// Treats the whole input as one speaker: a single mask of ones, as long as the segmentation
// model's frame count, marks each frame as usable. The segmentation model is consulted for its
// declared output shape and is not run.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto segments = outputs.find("segments");
    const char* unreadable = "Cannot determine segmentation frame count from model output shape";
    if (segments == outputs.end() || segments->second.type != coreml::MLFeatureType::multiArray ||
        !segments->second.multiArrayConstraint || segments->second.multiArrayConstraint->shape.size() < 2)
        throw DiarizerError::processingFailed(unreadable);
    // The second dimension is the frame count, so a declared shape of {1, 589, 7} gives a mask of
    // 589 values. The size check above must come first, or this read could pass the end of the
    // shape.
    const int64_t frames = segments->second.multiArrayConstraint->shape[1];
    // The description comes from the bundle: a frame count outside one frame per window sample
    // cannot be a mask length.
    if (frames < 1 || frames > modelWindowSamples) throw DiarizerError::processingFailed(unreadable);
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
    // The samples the extractor can place in its three window rows, as a recording holds them.
    const auto reachable =
        samples.first(std::min<std::size_t>(samples.size(), 3 * static_cast<std::size_t>(modelWindowSamples)));
    // The caller's samples are read-only and makeRecordable edits in place, so it works on a copy
    // of at most 3 × 160000 = 480000 samples.
    std::vector<float> recordable(reachable.begin(), reachable.end());
    AudioConverter::makeRecordable(recordable);
    auto embeddings = embeddingExtractor->getEmbeddings(recordable, masks, 10.0f);
    // front() on an empty list is undefined, so an extractor that returns nothing has to be turned
    // into an error first.
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

// Checks the settings, then runs the chunks in order and joins their results. The checks all come
// before the first chunk, so a rejected call leaves the speaker database untouched.
DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime,
                                                              const std::function<void(double)>& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    if (sampleRate < 1) throw DiarizerError::processingFailed("Sample rate must be positive");
    const auto chunkSize = samplesOf(config.chunkDuration, sampleRate);
    const auto overlapSize = samplesOf(config.chunkOverlap, sampleRate);
    if (!chunkSize || !overlapSize) throw DiarizerError::processingFailed("Chunk duration or overlap out of range");
    int64_t step = 0;
    // A step of zero or less would keep chunkStart from advancing and the loop from ending. The
    // overlap may be negative, so the subtraction itself can overflow and is checked too.
    if (__builtin_sub_overflow(*chunkSize, *overlapSize, &step) || step <= 0)
        throw DiarizerError::processingFailed("Chunk duration must exceed the chunk overlap");
    // The segmentation model sees only the first window of each chunk: a longer step would skip the audio between
    // and report the rest as if it were all.
    if (step > modelWindowSamples)
        throw DiarizerError::processingFailed(
            "Chunk step of " + std::to_string(step) + " samples (chunkDuration " + decimalText(config.chunkDuration) +
            " s, chunkOverlap " + decimalText(config.chunkOverlap) + " s at " + std::to_string(sampleRate) +
            " Hz) exceeds the " + std::to_string(modelWindowSamples) + "-sample segmentation window");
    // A NaN threshold matches no speaker, so every slot would become a new one.
    if (!std::isfinite(config.clusteringThreshold))
        throw DiarizerError::processingFailed("Clustering threshold must be finite (clusteringThreshold " +
                                              decimalText(config.clusteringThreshold) + ")");

    // The copy shares ownership of the models, so they outlive the loop even if the progress
    // handler calls cleanup.
    const DiarizerModels models = *models_;
    // Only the first three model windows of a chunk ever reach a model; a longer buffer would hold
    // samples nobody reads.
    std::vector<float> chunkBuffer(
        static_cast<std::size_t>(std::max<int64_t>(std::min(*chunkSize, 3 * modelWindowSamples), 1)), 0.0f);
    const auto total = static_cast<int64_t>(samples.size());
    std::vector<TimedSpeakerSegment> segments;
    std::vector<ChunkEmbedding> chunkEmbeddings;
    ChunkTimings sums;

    int64_t chunkStart = 0;
    for (int64_t chunkIndex = 0; chunkStart < total; ++chunkIndex) {
        // The last chunk may be short. With 400000 samples and chunk and step both 160000, the
        // chunks start at 0, 160000 and 320000 and hold 160000, 160000 and 80000 samples.
        const int64_t length = std::min(*chunkSize, total - chunkStart);
        const auto chunk = samples.subspan(static_cast<std::size_t>(chunkStart), static_cast<std::size_t>(length));
        // Start of the chunk on the caller's time line: sample 320000 at 16000 Hz with atTime 5
        // gives 25 s. Doubles keep the offset precise in long recordings.
        const double chunkOffset = static_cast<double>(chunkStart) / static_cast<double>(sampleRate) + atTime;
        auto result = processChunkWithSpeakerTracking(chunk, chunkIndex, chunkOffset, models, *chunkSize, chunkBuffer);
        // Results are appended chunk by chunk, with no merging or sorting across chunks. With an
        // overlap, a segment may therefore start before one that an earlier chunk already added.
        for (auto& segment : result.segments) segments.push_back(std::move(segment));
        for (auto& embedding : result.chunkEmbeddings) chunkEmbeddings.push_back(std::move(embedding));
        sums.segmentation += result.timings.segmentation;
        sums.embeddingExtraction += result.timings.embeddingExtraction;
        sums.speakerClustering += result.timings.speakerClustering;
        // Compares the step with what remains, so chunkStart + step is computed only when it stays
        // below total and cannot overflow. The test looks at the step, not the chunk length: with
        // chunk 160000, step 128000 and 160000 samples in total, a second chunk still starts at
        // 128000 and holds the last 32000.
        const bool last = step >= total - chunkStart;
        const int64_t reached = last ? total : chunkStart + step;
        if (progressHandler) progressHandler(static_cast<double>(reached) / static_cast<double>(total));
        if (last) break;
        chunkStart += step;
    }
    // For a non-empty recording the last chunk has already reported 1.0, so the handler receives
    // it twice. For an empty one the loop never runs, and this is the sole report.
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    DiarizationResult result;
    result.segments = std::move(segments);
    const double postProcessing = secondsSince(postStart);
    if (config.exposeChunkEmbeddings) result.chunkEmbeddings = std::move(chunkEmbeddings);
    // The database and the timings are filled in debug mode only. The database copy covers
    // speakers known from earlier calls as well as this recording's. Audio loading counts as 0
    // because the samples arrive already loaded.
    if (config.debugMode) {
        std::unordered_map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager.speakerDatabase()) database[id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, sums.segmentation, sums.embeddingExtraction,
                                         sums.speakerClustering, postProcessing);
    }
    return result;
}

// Runs one chunk through segmentation, embedding and clustering, timing each stage separately. It
// changes the speaker database through assignSpeaker, so chunks must be passed in the order their
// speakers should be learned.
DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              int64_t chunkIndex, double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              int64_t chunkSize,
                                                                              std::vector<float>& chunkBuffer) {
    ChunkResult result;
    auto start = Clock::now();
    const auto bufferSize = static_cast<std::size_t>(std::max<int64_t>(std::min(chunkSize, 3 * modelWindowSamples), 1));
    if (chunkBuffer.size() != bufferSize) chunkBuffer.assign(bufferSize, 0.0f);
    // The buffer is reused, so without clearing it a short last chunk would be followed by samples
    // of the previous one. An 80000-sample chunk in a 160000-sample buffer leaves the second half
    // silent.
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    const std::size_t copied = std::min(chunk.size(), chunkBuffer.size());
    std::copy_n(chunk.begin(), copied, chunkBuffer.begin());
    // One NaN or absurd sample would otherwise reach every frame and embedding of the chunk.
    AudioConverter::makeRecordable(std::span(chunkBuffer).first(copied));

    auto [decoded, output] =
        segmentationProcessor.getSegments(chunkBuffer, *models.segmentationModel, modelWindowSamples);
    // Keeps the first decoded window as the sole element, which is why the helpers below read
    // segmentation.front().
    const SpeakerSegments segmentation{std::move(decoded.front())};
    result.timings.segmentation = secondsSince(start);

    start = Clock::now();
    if (!embeddingExtractor) throw DiarizerError::notInitialized();
    const auto& frames = segmentation.front();
    const std::size_t slots = SegmentationProcessor::speakersPerFrame;
    // One mask per slot with one value per frame, all zero at first, so a frame skipped below
    // counts for no slot.
    std::vector<std::vector<float>> masks(slots, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const float sum = platform::vdsp::sve(frames[f].data(), frames[f].size());
        // Leaves out frames where speakers overlap, so that an embedding is drawn from one voice.
        // Activity {1, 0, 0} sums to 1 and is copied to the masks; {1, 1, 0} sums to 2 and stays
        // zero in all of them. Written as a negation, the test also skips a NaN sum.
        if (!(sum < overlapCut)) continue;
        for (std::size_t s = 0; s < slots && s < frames[f].size(); ++s) masks[s][f] = frames[f][s];
    }
    // Entry i is read below as the embedding of slot i, so the result has to follow the order of
    // the masks.
    const auto embeddings = embeddingExtractor->getEmbeddings(chunkBuffer, masks, config.minActiveFramesCount);
    result.timings.embeddingExtraction = secondsSince(start);

    start = Clock::now();
    // These sums include the overlapped frames that the masks leave out, so a slot's activity can
    // exceed what its embedding was drawn from.
    const auto activities = calculateSpeakerActivities(segmentation);
    std::vector<std::string> speakerIds(activities.size());
    for (std::size_t i = 0; i < activities.size() && i < embeddings.size(); ++i) {
        // The comparison is strict, so a slot exactly at minActiveFramesCount gets no id and, with
        // that, no segment. A NaN activity fails it too.
        if (!(activities[i] > config.minActiveFramesCount) || !validateEmbedding(embeddings[i])) continue;
        const float norm = euclideanNorm(embeddings[i]);
        // Share of the chunk's frames times the embedding length, capped at 1. Activity 300 over
        // 600 frames with a norm of 8 gives 0.5 × 0.8 = 0.4; any norm of 10 or more counts as 1.
        const float confidence =
            (activities[i] / static_cast<float>(frames.size())) * std::min(norm / embeddingNormScale, 1.0f);
        // Frames become seconds through the frame step: an activity of 300 is about 5.06 s of
        // speech.
        const auto speaker =
            speakerManager.assignSpeaker(embeddings[i], activities[i] * static_cast<float>(frameStep), confidence);
        // Without a match or a new speaker the id stays empty, which drops the slot from the
        // segments and the chunk embeddings.
        if (speaker) speakerIds[i] = speaker->id;
    }
    result.timings.speakerClustering = secondsSince(start);

    const SlidingWindow window{chunkOffset, frameDuration, frameStep};
    result.segments = createTimedSegments(segmentation, window, embeddings, speakerIds, activities);
    if (config.exposeChunkEmbeddings)
        result.chunkEmbeddings = buildChunkEmbeddings(chunkIndex, speakerIds, embeddings, segmentation, window);
    return result;
}

// Adds up each slot's values over the frames. With values of 0 and 1 this is a count of active
// frames: {1, 0, 0} and {1, 1, 0} give {2, 1, 0}. Slots that a frame lacks add nothing.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const SpeakerSegments& segmentation) {
    std::vector<float> activities(SegmentationProcessor::speakersPerFrame, 0.0f);
    for (const auto& frame : segmentation.front())
        for (std::size_t s = 0; s < activities.size() && s < frame.size(); ++s) activities[s] += frame[s];
    return activities;
}

// Scans each slot's frames for unbroken active runs and hands each run to createSegmentIfValid as
// a half-open range, start included and end excluded. Runs of different slots may overlap in time.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const SpeakerSegments& segmentation,
                                                                      const SlidingWindow& slidingWindow,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> segments;
    const auto& frames = segmentation.front();
    // The slot count is taken from the first frame, so there must be one.
    if (frames.empty()) return segments;
    const std::size_t speakers = frames.front().size();
    const auto frameCount = static_cast<int64_t>(frames.size());
    for (std::size_t s = 0; s < speakers && s < activities.size(); ++s) {
        if (!(activities[s] >= config.minActiveFramesCount)) continue;
        bool inSegment = false;
        int64_t segmentStart = 0;
        for (int64_t f = 0; f < frameCount; ++f) {
            const auto& values = frames[static_cast<std::size_t>(f)];
            bool otherActive = false;
            for (std::size_t o = 0; o < values.size(); ++o)
                if (o != s && values[o] > onsetThreshold) otherActive = true;
            const float own = s < values.size() ? values[s] : 0.0f;
            // A slot needs less activity when another is active in the same frame. A value of 0.2
            // is inactive alone, since it is not above 0.3, but active beside a slot at 0.9, since
            // it is above 0.15.
            const bool active = otherActive ? own > overlapOnsetThreshold : own > onsetThreshold;
            if (active && !inSegment) {
                inSegment = true;
                segmentStart = f;
            } else if (!active && inSegment) {
                inSegment = false;
                // f is the first inactive frame and so the excluded end: active frames 10 to 19
                // arrive here with f = 20 and make a run of 10 frames.
                if (auto segment =
                        createSegmentIfValid(s, segmentStart, f, slidingWindow, embeddings, speakerIds, activities))
                    segments.push_back(std::move(*segment));
            }
        }
        // A run still open at the last frame has no inactive frame to close it, so it ends at
        // frameCount. Without this, speech that lasts to the end of the chunk would be lost.
        if (inSegment)
            if (auto segment = createSegmentIfValid(s, segmentStart, frameCount, slidingWindow, embeddings, speakerIds,
                                                    activities))
                segments.push_back(std::move(*segment));
    }
    // The scan goes slot by slot, so the list has to be put in time order. The stable sort keeps
    // slot order for equal start times.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

// Turns a frame range into a segment, or none when the slot has no id or embedding or the range is
// too short.
std::optional<TimedSpeakerSegment> DiarizerManager::createSegmentIfValid(
    std::size_t speakerIndex, int64_t startFrame, int64_t endFrame, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& activities) const {
    if (speakerIndex >= speakerIds.size() || speakerIds[speakerIndex].empty() || speakerIndex >= embeddings.size())
        return std::nullopt;
    // Times are worked out in double and narrowed at the end. With a chunk start of 20 s, frames
    // 100 to 200 run from 21.6875 s to 23.375 s, which lasts 1.6875 s. A length equal to
    // minSpeechDuration is kept.
    const double start = static_cast<double>(startFrame) * slidingWindow.step + slidingWindow.start;
    const double end = static_cast<double>(endFrame) * slidingWindow.step + slidingWindow.start;
    if (static_cast<float>(end - start) < config.minSpeechDuration) return std::nullopt;
    const auto& embedding = embeddings[speakerIndex];
    // createTimedSegments closes a run at least one frame after its start, so the divisor is never
    // zero. Another caller must keep endFrame above startFrame.
    const float quality = (activities[speakerIndex] / static_cast<float>(endFrame - startFrame)) *
                          std::min(euclideanNorm(embedding) / embeddingNormScale, 1.0f);
    return TimedSpeakerSegment(speakerIds[speakerIndex], embedding, static_cast<float>(start), static_cast<float>(end),
                               quality);
}

// Gives one record per identified slot, spanning its first to its last frame above zero with the
// pauses between them included. Unlike the segments, it applies neither the onset thresholds nor
// the minimum duration.
std::vector<ChunkEmbedding> DiarizerManager::buildChunkEmbeddings(int64_t chunkIndex,
                                                                  const std::vector<std::string>& speakerIds,
                                                                  const std::vector<std::vector<float>>& embeddings,
                                                                  const SpeakerSegments& segmentation,
                                                                  const SlidingWindow& slidingWindow) {
    std::vector<ChunkEmbedding> result;
    const auto& frames = segmentation.front();
    for (std::size_t i = 0; i < speakerIds.size() && i < embeddings.size(); ++i) {
        if (speakerIds[i].empty()) continue;
        // Optional, so that a slot first active in frame 0 can be told from one that is never
        // active and is skipped.
        std::optional<int64_t> first;
        int64_t last = 0;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            if (!(i < frames[f].size() && frames[f][i] > 0)) continue;
            if (!first) first = static_cast<int64_t>(f);
            last = static_cast<int64_t>(f);
        }
        if (!first) continue;
        ChunkEmbedding embedding;
        embedding.speakerId = speakerIds[i];
        embedding.chunkIndex = chunkIndex;
        embedding.speakerIndex = static_cast<int64_t>(i);
        embedding.startTimeSeconds = static_cast<double>(*first) * slidingWindow.step + slidingWindow.start;
        // One past the last active frame, so a single frame still spans one step. Activity in
        // frames 5 and 40 gives 0.084375 s to 0.691875 s after the chunk start.
        embedding.endTimeSeconds = static_cast<double>(last + 1) * slidingWindow.step + slidingWindow.start;
        embedding.embedding256 = embeddings[i];
        result.push_back(std::move(embedding));
    }
    return result;
}

}  // namespace vocalith
