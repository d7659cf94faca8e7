/*
 * Prepares recordings for clustering, loads and warms up the models, and embeds spans. The process
 * overloads and the array form of prepare all lead to one prepare, where a segmentation thread
 * sends chunks through a channel to an embedding thread; the first failure on either side stops
 * both, and the results are read after both are joined. prepare and embedSpans load the models on
 * first need. initialize sets models_ and spanEmbedder_ together, so span requests use the set
 * installed last.
 */
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Vocalith/Shared/Audio/AudioSourceFactory.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/ModelFolderLoader.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "platform/concurrency/Channel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string describe(const std::exception& error) { return error.what(); }

PLDATransform pldaTransformOf(const OfflineDiarizerModels& models) {
    return PLDATransform(models.pldaRhoModel, models.pldaPsi);
}

// Runs `body` at scope exit, whether the scope ends normally or by an exception.
template <class Body>
struct AtExit {
    // Called from a destructor, where an escaping exception would end the program, so the body
    // must not throw.
    Body body;
    ~AtExit() { body(); }
};
template <class Body>
AtExit(Body) -> AtExit<Body>;

}  // namespace

std::vector<std::vector<float>> OfflineSpanEmbedder::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<OfflineEmbeddingExtractor::Span>& spans,
    std::stop_token stop) {
    std::lock_guard guard(mutex_);
    // If the constructor throws, the optional stays empty and the next request tries again.
    // nullopt stands where prepare passes the PLDA transform, so this extractor is built without
    // one.
    if (!extractor_) extractor_.emplace(models_.fbankModel, models_.embeddingModel, std::nullopt, config_);
    return extractor_->embedSpans(audioSource, spans, std::move(stop));
}

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    if (coreml::platformVersion().majorVersion == 14)
        logger_.warning(
            "macOS 14 has a known Apple BNNS bug that can crash offline diarization (EXC_BAD_ACCESS in libBNNS) when "
            "predictions run on the BNNS CPU path. Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an "
            "ANE; serialization does not help. GPU-enabled routing (.all) is reported to stop reproduction but is "
            "unverified. Fixed in macOS 15.");
    models_ = std::move(models);
    // Made anew with its own copy of the models, because the old embedder may hold an extractor
    // built from the previous set. models_ has to be assigned first, as it is read here.
    spanEmbedder_ = std::make_shared<OfflineSpanEmbedder>(*models_, config_);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) {
    const fs::path folder = ModelFolderLoader::modelFolder(Repo::diarizer, base);
    std::error_code error;
    // A folder that does not exist sets no error and there is nothing to remove; error is set only
    // when the path cannot be inspected, and that is thrown for the caller to log.
    const bool exists = fs::exists(folder, error);
    if (error) throw fs::filesystem_error("Cannot inspect the diarizer cache", folder, error);
    if (exists) fs::remove_all(folder);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<coreml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path base =
        fs::absolute(directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(base);
        } catch (const std::exception& error) {
            logger_.warning("Failed to purge diarizer cache during forced reload: " + describe(error));
        }
    }
    try {
        auto loaded = OfflineDiarizerModels::load(base, configuration);
        // Installed before the warm-up, which logs and swallows standard exceptions, so a model
        // that loads but fails its warm-up that way does not set off the fallback.
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (const std::exception& error) {
        logger_.error("Initial offline diarizer model load failed: " + describe(error));
    }
    logger_.info("Attempting fallback download and compilation");
    try {
        purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
        logger_.warning("Failed to remove cached diarizer repo before fallback: " + describe(error));
    }
    try {
        auto loaded = OfflineDiarizerModels::load(base, configuration);
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Fallback download + compile completed in " + fixedText(loaded.compilationDuration, 1) + "s at " +
                     base.string());
    } catch (const std::exception& error) {
        logger_.error("Fallback offline diarizer model load failed: " + describe(error));
        // models_ changes only in initialize, so when load itself fails both times, a set
        // installed earlier stays in place.
        throw;
    }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    prewarmSegmentationModel(models);
    prewarmEmbeddingStack(models);
}

void OfflineDiarizerManager::prewarmSegmentationModel(const OfflineDiarizerModels& models) const {
    const auto start = Clock::now();
    try {
        // One prediction on an array of a single window's shape is enough here, and its result is
        // dropped. A standard exception is only logged, so the caller goes on either way.
        const auto input = ANEMemoryOptimizer().createAlignedArray({1, 1, config_.samplesPerWindow()},
                                                                   coreml::MLMultiArrayDataType::float32);
        const ZeroCopyDiarizerFeatureProvider provider(
            {{"audio", coreml::MLFeatureValue::featureValueWithMultiArray(input)}});
        (void)models.segmentationModel->prediction(provider);
        logger_.debug("Segmentation model prewarmed in " + fixedText(secondsSince(start), 2) + "s");
    } catch (const std::exception& error) {
        logger_.debug("Segmentation prewarm skipped: " + describe(error));
    }
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const auto start = Clock::now();
    try {
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, pldaTransformOf(models),
                                                  config_);
        SegmentationOutput segmentation;
        segmentation.logProbs = {FrameTable(1, {0.0f})};
        segmentation.speakerWeights = {FrameTable(1, {1.0f})};
        segmentation.chunkOffsets = {0.0};
        segmentation.numChunks = 1;
        segmentation.numFrames = 1;
        segmentation.numSpeakers = 1;
        // The single frame spans the whole window, so a 10 s window gives a 10 s frame; a
        // configured 0 becomes 0.001 and keeps the duration above zero.
        segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        // A negative count must become 0 before the cast, which would otherwise turn it into a
        // huge size.
        const std::vector<float> silence(static_cast<std::size_t>(std::max<int64_t>(config_.samplesPerWindow(), 0)),
                                         0.0f);
        (void)extractor.extractEmbeddings(silence, segmentation);
        logger_.debug("Embedding stack prewarmed in " + fixedText(secondsSince(start), 2) + "s");
    } catch (const std::exception& error) {
        logger_.debug("Embedding prewarm skipped: " + describe(error));
    }
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& url, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    auto loaded = AudioSourceFactory().makeDiskBackedSource(url, config_.segmentation.sampleRate);
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(loaded.source));
    // Set up before prepare so that it also runs when prepare or cluster throws. prepared is
    // declared later and so destroyed earlier, which means cleanup waits until cluster has
    // returned and prepared is gone.
    AtExit cleanup{[&] { source->cleanup(); }};
    const auto prepared = prepare(source, loaded.loadDuration, progressCallback, std::move(stop));
    return cluster(prepared);
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    return cluster(prepare(std::move(audio), progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, std::move(stop)));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                    std::stop_token stop) {
    return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback, std::move(stop));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> source,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback, std::stop_token stop) {
    // One NaN or absurd sample would otherwise reach every frame of each window that holds it.
    std::shared_ptr<const AudioSampleSource> audioSource =
        std::make_shared<RecordableAudioSampleSource>(std::move(source));
    config_.validate();
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;

    // Taken after any model loading, so prepareWallSeconds leaves that out.
    const auto start = Clock::now();
    const int64_t samples = audioSource->sampleCount();
    const int64_t step = config.samplesPerStep();
    // Steps rounded up, at least 1: 25 samples at a step of 10 give 3, and an empty source gives
    // 1.
    const int64_t estimate = std::max<int64_t>(1, samples / step + (samples % step > 0 ? 1 : 0));

    auto channel = std::make_shared<platform::Channel<SegmentationChunk>>();
    // A separate stop source lets a failing worker stop the other without touching the caller's
    // token. The callback passes the caller's stop on, at once if it was already requested, and is
    // declared after group so that it is destroyed first.
    std::stop_source group;
    const std::stop_callback forward(stop, [&group] { group.request_stop(); });

    std::mutex failureLock;
    std::exception_ptr firstFailure;
    // Keeps the first error, then stops. The order matters: the stop can make the other worker
    // throw too, and with the error already stored that later one is dropped.
    const auto fail = [&](std::exception_ptr error) {
        {
            std::lock_guard guard(failureLock);
            if (!firstFailure) firstFailure = error;
        }
        group.request_stop();
        channel->finish(error);
    };

    // Each result and its time are written by one worker only and read after both are joined, so
    // they need no lock. An empty optional means that worker did not complete.
    std::optional<SegmentationOutput> segmentation;
    double segmentationSeconds = 0;
    std::optional<std::vector<TimedEmbedding>> embeddings;
    double embeddingSeconds = 0;

    const auto segmentationWorker = [&, token = group.get_token()] {
        try {
            const OfflineSegmentationProcessor processor;
            const auto workerStart = Clock::now();
            auto output = processor.process(
                *audioSource, *models.segmentationModel, config,
                [&](const SegmentationChunk& chunk) {
                    if (progressCallback) progressCallback(chunk.chunkIndex + 1, estimate);
                    return channel->send(chunk) ? SegmentationChunkContinuation::continueDelivery
                                                : SegmentationChunkContinuation::stop;
                },
                token);
            segmentationSeconds = secondsSince(workerStart);
            segmentation = std::move(output);
            // Closes the channel without an error, which marks the end of the chunks for the
            // embedding worker.
            channel->finish();
        } catch (...) {
            // An exception leaving a thread's function would end the program, so everything is
            // caught here and kept for the calling thread to rethrow.
            fail(std::current_exception());
        }
    };
    const auto embeddingWorker = [&, token = group.get_token()] {
        try {
            const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, pldaTransformOf(models),
                                                      config);
            // Started after the extractor is built, so the time leaves that out. The worker runs
            // alongside segmentation, so the two times overlap and do not add up to the wall time.
            const auto workerStart = Clock::now();
            auto output = extractor.extractEmbeddings(*audioSource, *channel, token);
            embeddingSeconds = secondsSince(workerStart);
            embeddings = std::move(output);
        } catch (...) {
            fail(std::current_exception());
        }
    };
    {
        // The jthread destructors join: the embedding thread at the end of the try block, this one
        // at the end of the outer block. They also request a stop, but on the threads' own tokens,
        // which these lambdas do not take, so the work is not cut short.
        std::jthread segmentationThread(segmentationWorker);
        try {
            std::jthread embeddingThread(embeddingWorker);
        } catch (...) {
            // No consumer: the producer is stopped and joined when its thread object goes.
            fail(std::current_exception());
        }
    }
    // Both threads are joined, so this is read without failureLock. It comes before the
    // completeness check so that the real cause is thrown and not the general message.
    if (firstFailure) std::rethrow_exception(firstFailure);
    if (!segmentation || !embeddings)
        throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");

    logger_.debug("Segmentation completed in " + decimalText(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings->size()) + " vectors in " +
                  decimalText(embeddingSeconds) + "s (async)");
    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(*segmentation);
    prepared.timedEmbeddings = std::move(*embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    prepared.prepareWallSeconds = secondsSince(start);
    return prepared;
}

std::vector<std::vector<float>> OfflineDiarizerManager::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<OfflineEmbeddingExtractor::Span>& spans,
    std::stop_token stop) {
    config_.validate();
    if (!models_) prepareModels();
    if (!spanEmbedder_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // The caller's source, read where it lies, as a recording holds it.
    const RecordableAudioSampleSource recordable(
        std::shared_ptr<const AudioSampleSource>(std::shared_ptr<void>(), &audioSource));
    return spanEmbedder_->embedSpans(recordable, spans, std::move(stop));
}

}  // namespace vocalith
