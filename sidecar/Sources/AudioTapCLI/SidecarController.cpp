/*
 * Loads the speech models and then runs one capture at a time, from the audio taps to the events
 * on the sink. System audio is copied by its tap into a recogniser queue; microphone audio passes
 * through the EchoFeed, which holds the microphone's queue. The public methods take executor_, and
 * initialize() has to succeed before start() does anything. Engine configuration changes arrive on
 * a backend thread and are posted to worker_, marked with the capture's generation. tearDown ends
 * a capture after a stop, a failed start or the controller's destruction, and depends on its order
 * of steps.
 */
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/BleedGateKeeper.hpp"
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"
#include "sidecar/Sources/AudioTapCLI/TranscriptEvents.hpp"
#include "sidecar/Sources/AudioTapCLI/WavCapture.hpp"
#include "sidecar/Sources/AudioTapCore/BleedSuppressHistory.hpp"
#include "sidecar/Sources/AudioTapCore/Command.hpp"
#include "sidecar/Sources/AudioTapCore/VadTracker.hpp"

#include <algorithm>
#include <cmath>
#include <future>

namespace tandu {
namespace {

Event statusEvent(const char* state) {
    Event event = namedEvent("status");
    event["state"] = std::string(state);
    return event;
}

}  // namespace

ModelProgressReporter::ModelProgressReporter(EventSink& sink, std::int64_t byteEstimate,
                                             std::function<double()> absoluteTime)
    : sink_(sink), byteEstimate_(byteEstimate), absoluteTime_(std::move(absoluteTime)) {}

// Turns the hub's callbacks into one downloading_model status and a thinned-out run of
// model_progress events. The lock is held while emitting, so events leave in the order in which
// they were decided.
void ModelProgressReporter::downloadProgress(const vocalith::DownloadProgress& progress) {
    using Kind = vocalith::DownloadPhase::Kind;
    std::lock_guard guard(lock_);
    if (progress.phase.kind == Kind::compiling) return;
    if (!state_.didEmitDownloadStatus) {
        state_.didEmitDownloadStatus = true;
        sink_.emit(statusEvent("downloading_model"));
    }
    // Other phases announce the download but have no percentage to show.
    if (progress.phase.kind != Kind::downloading) return;
    // A hub that reports nonsense must not produce a percentage outside 0…100 or an overflow.
    if (!std::isfinite(progress.fractionCompleted)) return;
    const double fraction = std::clamp(progress.fractionCompleted, 0.0, 1.0);
    // Truncated and not rounded, so 0.999 gives 99 and 100 stands for a complete fraction.
    const auto percent = static_cast<std::int64_t>(fraction * 100);
    const double now = absoluteTime_();
    // A change that comes too soon is dropped without being stored, so the next callback is
    // compared with the last percentage sent. After 10 percent at 4.0 s, 11 at 4.3 s is dropped
    // and 12 at 4.6 s goes out.
    if (percent == state_.lastPercent || now - state_.lastEmitTime < 0.5) return;
    state_.lastPercent = percent;
    state_.lastEmitTime = now;
    Event event = namedEvent("model_progress");
    event["percent"] = percent;
    // Derived from the estimate, not counted: a fraction of 0.25 of 1000 estimated bytes gives
    // 250. The untruncated fraction is used, so the bytes can be finer than the percentage.
    event["bytes_downloaded"] = static_cast<std::int64_t>(static_cast<double>(byteEstimate_) * fraction);
    event["bytes_total"] = byteEstimate_;
    sink_.emit(event);
}

// The counterpart of downloadProgress, which ignores the compiling phase; the sliding-window load
// reports through it.
void ModelProgressReporter::compileStatus(const vocalith::DownloadProgress& progress) {
    std::lock_guard guard(lock_);
    if (progress.phase.kind != vocalith::DownloadPhase::Kind::compiling || state_.didEmitCompileStatus) return;
    state_.didEmitCompileStatus = true;
    sink_.emit(statusEvent("compiling_model"));
}

// Everything one capture is made of. Members are torn down by tearDown, in its order; what
// refers to another member is declared after it.
struct SidecarController::Capture {
    std::shared_ptr<AECProcessor> aec;
    // Null when there is no echo processor; the recognisers are then handed a null pointer.
    std::shared_ptr<BleedSuppressHistory> suppressHistory;
    std::shared_ptr<BleedGateKeeper> keeper;
    std::shared_ptr<DeliveryWatch> watch;
    std::unique_ptr<VadTracker> systemVad, micVad;
    // Filled only with the sliding-window engine, as the two sources below are only with Nemotron.
    std::unique_ptr<SlidingWindowRecogniser> systemAsr, micAsr;
    // These refer to the controller's Nemotron managers, which outlive the capture, and to the
    // trackers above.
    std::unique_ptr<NemotronSource> systemSource, micSource;
    // Their handlers hold plain pointers to the recognisers or sources above, so the queues have
    // to end before those do.
    std::shared_ptr<BufferQueue> systemAsrQueue, micAsrQueue;
    std::shared_ptr<EchoFeed> echo;
    // Kept so that a configuration change can install a new tap block that feeds the same path.
    BufferFeed systemFeed;
    StampedFeed micFeed;
    std::shared_ptr<platform::AudioEngine> systemEngine, micEngine;
    std::optional<SystemEngineHandles> systemTap;
    std::vector<std::jthread> tasks;
    // The engines whose change handler is set and has to be cleared at teardown.
    std::vector<std::shared_ptr<platform::AudioEngine>> observed;
};

SidecarController::SidecarController(ControllerDependencies dependencies)
    : deps_(std::move(dependencies)),
      worker_(std::make_shared<SerialFeedQueue<std::function<void()>>>([](std::function<void()> job) { job(); })) {}

SidecarController::~SidecarController() {
    // Stopped before executor_ is taken, because a job running there may itself be waiting for
    // that lock.
    worker_->stop();
    std::lock_guard guard(executor_);
    if (capture_) tearDown(*capture_, false);
}

SidecarController::State SidecarController::state() const {
    std::lock_guard guard(executor_);
    return state_;
}

// None when the Neural Engine is wanted, which leaves makeNemotron without a configuration from
// here; otherwise the recognisers are held to the CPU.
std::optional<coreml::MLModelConfiguration> SidecarController::nemotronConfiguration() const {
    if (deps_.settings->tanduAsrUsesNeuralEngine) return std::nullopt;
    return vocalith::MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly);
}

// Runs with executor_ held for the whole loading, so other calls wait. A failure leaves as an
// exception before state_ becomes idle, and the run loop passes it to handleFatal.
void SidecarController::initialize() {
    std::lock_guard guard(executor_);
    const Settings& settings = *deps_.settings;
    deps_.sink->emit(namedEvent("starting"));
    deps_.log("[sidecar] Starting Tandu sidecar (" + deps_.hostSystem + ")");
    const bool nemotron = settings.tanduAsrEngine == AsrEngine::nemotron;
    ModelProgressReporter progress(*deps_.sink, nemotron ? kNemotronByteEstimate : kSlidingWindowByteEstimate,
                                   deps_.absoluteTime);

    // A requested retry forgets the earlier failure and leaves the hub's mode alone. Otherwise a
    // recent failure turns the hub offline, which also decides how handleFatal treats a failure of
    // this attempt.
    if (settings.tanduModelRetry) {
        settings.modelLoadBackoff.clear();
    } else if (settings.modelLoadBackoff.isActive(deps_.now())) {
        deps_.log("[sidecar] Model failed to load recently \u2014 loading offline (no re-download) until retried");
        vocalith::ModelHub::setOfflineMode(true);
    }

    if (nemotron)
        initializeNemotron(progress);
    else
        initializeSlidingWindow(progress);

    // Both ways of loading throw on failure, so reaching this line proves that the models load and
    // the marker has no more reason to exist.
    settings.modelLoadBackoff.clear();
    deps_.log("[sidecar] Models loaded, sidecar ready");
    state_ = State::idle;
    deps_.sink->emit(namedEvent("ready"));
}

void SidecarController::initializeNemotron(ModelProgressReporter& progress) {
    const Settings& settings = *deps_.settings;
    deps_.log("[sidecar] ASR engine: nemotron (tier " + std::to_string(vocalith::rawValue(settings.tanduNemotronTier)) +
              "ms, " + (settings.tanduAsrUsesNeuralEngine ? "Neural Engine" : "CPU") +
              ", downloads ~564MB on first run)");
    // Refers to the reporter on initialize()'s stack, so it must not be used once loading is over.
    const vocalith::DownloadProgressHandler handler = [&progress](const vocalith::DownloadProgress& p) {
        progress.downloadProgress(p);
    };
    auto first = deps_.makeNemotron(nemotronConfiguration(), settings.tanduNemotronTier);
    deps_.ensureNemotronModels(handler);

    deps_.sink->emit(statusEvent("loading_model"));
    try {
        first->loadModels(handler);
    } catch (...) {
        // The hook sees the load failure first. If it throws, its exception replaces the original
        // one on the way to handleFatal; otherwise the original goes on.
        if (deps_.refuseUnrepairableModels) deps_.refuseUnrepairableModels(std::current_exception());
        throw;
    }
    if (deps_.confirmNemotronModels) deps_.confirmNemotronModels();
    // Stored only after its load succeeded, so a manager that is not null is a loaded one; start()
    // relies on that.
    nemotronSystemManager_ = std::move(first);

    deps_.sink->emit(statusEvent("loading_model"));
    deps_.log("[sidecar] Loading second Nemotron instance (cache hit)...");
    // System audio and microphone are recognised side by side, and each manager is reset and fed
    // for its own source, so one instance cannot serve both.
    auto second = deps_.makeNemotron(nemotronConfiguration(), settings.tanduNemotronTier);
    second->loadModels(handler);
    nemotronMicManager_ = std::move(second);
}

void SidecarController::initializeSlidingWindow(ModelProgressReporter& progress) {
    deps_.log("[sidecar] ASR engine: sliding-window");
    deps_.log("[sidecar] Checking Vocalith v3 model (downloads ~500MB on first run)...");
    // The download reports percentages, while the load below reports only that compiling has
    // begun.
    const auto folder = deps_.slidingWindowModels.download(
        [&progress](const vocalith::DownloadProgress& p) { progress.downloadProgress(p); });
    deps_.sink->emit(statusEvent("loading_model"));
    deps_.log("[sidecar] Loading model weights...");
    models_ = deps_.slidingWindowModels.load(
        folder, [&progress](const vocalith::DownloadProgress& p) { progress.compileStatus(p); });
}

void SidecarController::emitError(const std::string& message) const {
    Event event = namedEvent("error");
    event["message"] = message;
    deps_.sink->emit(event);
}

// The suffix starts with the unit: a t0 of 10.0 and a time of 10.25 give "t+250ms" and the rest of
// the text.
void SidecarController::timingLine(double t0, const char* suffix) const {
    const auto ms = static_cast<std::int64_t>((deps_.absoluteTime() - t0) * 1000);
    deps_.log("[sidecar] t+" + std::to_string(ms) + suffix);
}

CaptureServices SidecarController::captureServices() {
    // Made on first use and kept for later captures. observe and tearDown use backend_ directly,
    // so build calls this before anything else.
    if (!backend_) backend_ = deps_.audioBackend();
    return {backend_, deps_.sink, deps_.log, deps_.absoluteTime, deps_.wavCapture, deps_.processID, toldOwnSound_};
}

void SidecarController::start() {
    std::lock_guard guard(executor_);
    // Refusals are sent as events and not thrown, and they leave the running capture and the state
    // untouched.
    if (state_ == State::capturing || state_ == State::stopping) return emitError("Already capturing");
    const bool nemotron = deps_.settings->tanduAsrEngine == AsrEngine::nemotron;
    // Nemotron needs both of its managers, the sliding-window engine the one set of models that
    // both sources share.
    if (state_ != State::idle || (nemotron ? !nemotronSystemManager_ || !nemotronMicManager_ : !models_))
        return emitError("Models not loaded");

    const double t0 = deps_.absoluteTime();
    deps_.log("[sidecar] Starting audio capture...");
    auto capture = std::make_unique<Capture>();
    // Raised before build installs any change handler, since each handler keeps this number. A
    // change still queued from the previous capture then no longer matches.
    ++generation_;
    try {
        build(*capture, t0);
    } catch (...) {
        // The half-built capture has not reached capture_, so it is taken apart here. build may
        // have thrown at any step, which is why tearDown tests members for null.
        tearDown(*capture, false);
        throw;
    }
    capture_ = std::move(capture);
    deps_.log("[sidecar] Audio capture started");
    state_ = State::capturing;
}

// Works from the receiving end towards the source: the echo path first, then for each source its
// recogniser, queue and feed, and its engine last. A tap therefore has somewhere to deliver its
// first buffer.
void SidecarController::build(Capture& capture, double t0) {
    const CaptureServices services = captureServices();
    // Asked first, but a refusal only leaves out the microphone part further down; system audio is
    // captured all the same.
    const bool micGranted = checkMicrophonePermission(services);
    timingLine(t0, "ms mic permission resolved");

    std::shared_ptr<AECEngine> engine = makeCaptureEchoEngine(deps_.log);
    // Asked before the engine is moved into the processor; the answer serves only the log line.
    const bool tevrin = dynamic_cast<TevrinAECEngine*>(engine.get()) != nullptr;
    capture.aec = AECProcessor::make(std::move(engine), deps_.log);
    // Read again for each capture, so a mode set by set_config lasts until the next start.
    const AECMode mode = aecModeFromEnvironment(deps_.environment("TANDU_AEC"));
    aecState_->setMode(mode);
    // A flag left by the previous capture must not route this one's microphone.
    aecState_->setGateEngaged(false);
    if (capture.aec) {
        deps_.log(std::string("[sidecar] AEC ready (engine=") + (tevrin ? "tevrin-aec3" : "passthrough") +
                  ", mode=" + std::string(rawValue(mode)) + ")");
        // Created only along with a processor; setUpSource passes it on to the recognisers as a
        // plain pointer.
        capture.suppressHistory = std::make_shared<BleedSuppressHistory>(300, 1.1);
        capture.keeper = BleedGateKeeper::make({aecState_, capture.suppressHistory, capture.aec, deps_.sink, deps_.log,
                                                deps_.absoluteTime, deps_.environment});
    } else {
        deps_.log("[sidecar] WARN: AEC processor init failed \u2014 mic will stream raw");
    }
    if (capture.keeper) {
        // Looks at the gate every half second, but evaluates it only in gated mode, so a change of
        // mode takes effect without restarting the task. It holds shared pointers and not the
        // capture itself.
        capture.tasks.emplace_back([state = aecState_, keeper = capture.keeper](std::stop_token stop) {
            for (;;) {
                try {
                    platform::sleepFor(std::chrono::milliseconds(500), stop);
                } catch (const platform::CancellationError&) {
                    // A stop request interrupts the sleep with this exception, so teardown need
                    // not wait out the half second.
                    return;
                }
                if (state->mode() == AECMode::gated) keeper->evaluate();
            }
        });
    }
    // Timed by the audio host clock, as the echo feed below is, and not by deps_.absoluteTime.
    capture.watch = std::make_shared<DeliveryWatch>(
        deps_.log, [] { return platform::secondsForHostTime(platform::hostTimeNow()); });
    capture.echo = std::make_shared<EchoFeed>(capture.aec, aecState_,
                                              [] { return platform::secondsForHostTime(platform::hostTimeNow()); });
    const CaptureRouting routing{capture.aec, aecState_, capture.keeper, capture.watch, capture.echo};

    setUpSource(capture, RmsHistory::Source::system);
    timingLine(t0, "ms sys ASR ready");
    // The buffer comes by reference, so the queue is given a copy of its own. The second argument
    // is its length in seconds, the unit of the backlog limits: 4800 frames at 48000 Hz count as
    // 0.1.
    capture.systemFeed = [queue = capture.systemAsrQueue](const platform::PcmBuffer& buffer) {
        queue->enqueue(buffer.copy(), buffer.frameLength() / buffer.format().sampleRate);
    };
    // A missing system engine does not fail the start: the echo path is told that no far end will
    // come, and the microphone can still be captured. The handles are kept because tearDown
    // destroys the tap and the aggregate device by their ids.
    if (auto system = startSystemAudioEngine(services, capture.systemFeed, rmsHistory_, t0, routing)) {
        capture.systemTap = system->handles;
        capture.systemEngine = system->handles.engine;
    } else {
        capture.echo->withoutFarEnd();
    }
    timingLine(t0, "ms sys engine started");
    if (capture.systemEngine) observe(capture, capture.systemEngine, true);

    if (micGranted) {
        setUpSource(capture, RmsHistory::Source::mic);
        // Set before the microphone engine starts, so the echo path has a queue to pass its first
        // buffer to.
        capture.echo->setRecogniserQueue(capture.micAsrQueue);
        timingLine(t0, "ms mic ASR ready");
        capture.micFeed = [echo = capture.echo](const platform::PcmBuffer& buffer,
                                                const platform::AudioTimeStamp& when) { echo->capture(buffer, when); };
        capture.micEngine = startMicEngine(services, capture.micFeed, rmsHistory_, t0, routing);
        timingLine(t0, "ms mic engine started");
        observe(capture, capture.micEngine, false);
    } else {
        deps_.log("[sidecar] Microphone permission denied \u2014 continuing without mic capture");
    }

    // The monitors start once both sources are set up. Without microphone permission, the lag
    // monitor receives a null microphone queue.
    const MonitorSleep sleep = deps_.sleep;
    capture.tasks.emplace_back(
        [mic = capture.micAsrQueue, system = capture.systemAsrQueue, sink = deps_.sink, log = deps_.log,
         interval = deps_.settings->asrLagSampleInterval,
         sleep](std::stop_token stop) { runAsrLagMonitor(stop, mic, system, *sink, log, interval, sleep); });
    capture.tasks.emplace_back([backend = backend_, sink = deps_.sink, sleep](std::stop_token stop) {
        runDeviceMonitor(stop, backend, *sink, sleep);
    });
    capture.tasks.emplace_back(
        [watch = capture.watch, sleep](std::stop_token stop) { runDeliveryWatch(stop, *watch, sleep); });
}

// The voice-activity tracker, recogniser and recogniser queue of one source.
void SidecarController::setUpSource(Capture& capture, RmsHistory::Source source) {
    const bool system = source == RmsHistory::Source::system;
    // The speaker number in events: 1 for the microphone, 2 for system audio. The skip message
    // below turns it back into a name.
    const std::int64_t speaker = system ? 2 : 1;
    // A reference, so the assignment fills the capture's own member; the recogniser set up below
    // then keeps referring to that tracker.
    auto& vad = system ? capture.systemVad : capture.micVad;
    vad = std::make_unique<VadTracker>(speaker, *deps_.sink, 1.5);
    BufferQueue::Handler handler;
    NemotronSource* nemotronSource = nullptr;
    if (deps_.settings->tanduAsrEngine == AsrEngine::nemotron) {
        NemotronStreamingRecogniser& manager = system ? *nemotronSystemManager_ : *nemotronMicManager_;
        // The managers are reused from capture to capture, so what the last stream left in them is
        // cleared before the new one is fed.
        manager.reset();
        auto& recogniserSource = system ? capture.systemSource : capture.micSource;
        recogniserSource = std::make_unique<NemotronSource>(manager, speaker, source, *rmsHistory_,
                                                            capture.suppressHistory.get(), *vad, *deps_.sink,
                                                            deps_.settings->tanduItnEnabled, deps_.sourceEnvironment);
        // Stays null with the sliding-window engine, where the skip callback then has no source
        // whose times need moving.
        nemotronSource = recogniserSource.get();
        handler = [feedTo = nemotronSource](std::shared_ptr<const platform::PcmBuffer> buffer) {
            feedTo->feed(*buffer);
        };
    } else {
        auto& asr = system ? capture.systemAsr : capture.micAsr;
        asr = deps_.makeSlidingWindow(deps_.settings->tanduAsrConfig);
        asr->loadModels(models_);
        asr->startStreaming(system ? vocalith::AudioSource::system : vocalith::AudioSource::microphone);
        // The consumer task joins the capture's other tasks, so tearDown stops and joins it before
        // the recogniser and tracker it refers to are destroyed.
        capture.tasks.push_back(
            consumeTranscripts(*asr, speaker, *vad, *rmsHistory_, capture.suppressHistory.get(), source, *deps_.sink));
        // A plain pointer suffices because the recogniser belongs to the capture and the queue is
        // finished or stopped before the capture goes.
        handler = [feedTo = asr.get()](std::shared_ptr<const platform::PcmBuffer> buffer) {
            feedTo->streamAudio(*buffer);
        };
    }
    const Settings& settings = *deps_.settings;
    BufferQueue::Bound bound{settings.asrBacklogLimitSeconds, settings.asrBacklogKeepSeconds, {}};
    // Told on the queue's thread before the audio after the span is fed: the source's times move on
    // by the span, so later words keep their place on the stream.
    bound.skipped = [sink = deps_.sink, log = deps_.log, speaker, nemotronSource,
                     limit = settings.asrBacklogLimitSeconds](double start, double end) {
        if (nemotronSource) nemotronSource->skip(end - start);
        log(std::string("[sidecar] WARN: ") + (speaker == 2 ? "system" : "mic") + " recognition fell " +
            vocalith::fixedText(limit, 1) + " s behind — skipped its audio from " + vocalith::fixedText(start, 2) +
            " s to " + vocalith::fixedText(end, 2) + " s");
        sink->emit(asrSkippedEvent(speaker, start, end));
    };
    (system ? capture.systemAsrQueue : capture.micAsrQueue) =
        std::make_shared<BufferQueue>(std::move(handler), std::move(bound));
}

void SidecarController::observe(Capture& capture, const std::shared_ptr<platform::AudioEngine>& engine, bool system) {
    // The backend's thread only posts: the restart waits for the controller on the worker.
    backend_->setConfigurationChangeHandler(
        *engine, [this, worker = std::weak_ptr(worker_), generation = generation_, system] {
            // The handler holds the worker weakly, so a change reported after the controller has
            // let go of it is dropped.
            const auto queue = worker.lock();
            if (!queue) return;
            queue->enqueue(
                [this, generation, system] {
                    // The handler called below locks executor_ again on the same thread, so this
                    // mutex has to be a recursive one.
                    std::lock_guard guard(executor_);
                    // The capture may have been stopped, or another one started, while the job
                    // waited; an old change must not restart the new capture's engine.
                    if (generation != generation_) return;
                    system ? handleSystemAudioConfigChange() : handleMicConfigChange();
                },
                0);
        });
    capture.observed.push_back(engine);
}

void SidecarController::stop() {
    std::lock_guard guard(executor_);
    // A second stop, or one without a capture, returns quietly; the run loop sends its stopped
    // event either way.
    if (state_ != State::capturing) return;
    state_ = State::stopping;
    // True asks for the waiting audio to be transcribed and the last words sent, which a failed
    // start or the destructor does without.
    tearDown(*capture_, true);
    capture_.reset();
    deps_.log("[sidecar] Audio capture stopped");
    state_ = State::idle;
}

// Silences the producers first, then drains or stops the queues, ends the recognisers and tasks,
// and resets the shared state last. The caller holds executor_. The capture may be only partly
// built.
void SidecarController::tearDown(Capture& capture, bool finishing) {
    // Cleared before the engines are touched, so that stopping them cannot post a restart.
    for (const auto& engine : capture.observed) backend_->setConfigurationChangeHandler(*engine, nullptr);
    capture.observed.clear();
    for (const auto& engine : {capture.systemEngine, capture.micEngine}) {
        if (!engine) continue;
        // With the taps gone no new audio enters, so the queues drained below can run empty.
        engine->removeTap(0);
        engine->stop();
    }
    // The stop is no stall.
    if (capture.watch) capture.watch->forgetAll();
    if (capture.systemTap) {
        const auto& tap = *capture.systemTap;
        // An id of 0 means there is nothing to destroy. The aggregate device goes before the
        // process tap, and a failure is only logged so that the rest of the teardown still
        // happens.
        if (tap.aggregateDeviceID != 0)
            if (const auto status = backend_->destroyAggregateDevice(tap.aggregateDeviceID); status != 0)
                deps_.log("[sidecar] WARN: AudioHardwareDestroyAggregateDevice(" +
                          std::to_string(tap.aggregateDeviceID) + ") failed (" + std::to_string(status) + ")");
        if (tap.tapObjectID != 0)
            if (const auto status = backend_->destroyProcessTap(tap.tapObjectID); status != 0)
                deps_.log("[sidecar] WARN: AudioHardwareDestroyProcessTap(" + std::to_string(tap.tapObjectID) +
                          ") failed (" + std::to_string(status) + ")");
    }
    // Comes before the join further down, because the tasks include those that read these
    // recognisers' transcripts.
    for (const auto& asr : {capture.systemAsr.get(), capture.micAsr.get()})
        if (asr) asr->cancel();
    // A buffer being handled is finished before the queues stop: without its developer delay.
    for (const auto& source : {capture.systemSource.get(), capture.micSource.get()})
        if (source) source->endDelays();
    if (finishing) {
        finishRecognition(capture);
    } else {
        // The echo path feeds the microphone's queue, so it is stopped before that queue.
        if (capture.echo) capture.echo->stop();
        for (const auto& queue : {capture.systemAsrQueue, capture.micAsrQueue})
            if (queue) queue->stop();
    }
    // The queues have finished by now, so a source's closing words follow the audio it was fed.
    if (finishing)
        for (const auto& source : {capture.systemSource.get(), capture.micSource.get()})
            if (source) source->finishSession();
    // Two passes: every task is asked to stop before the first join, so they wind down together
    // and not one after another.
    for (auto& task : capture.tasks) task.request_stop();
    for (auto& task : capture.tasks)
        if (task.joinable()) task.join();
    capture.tasks.clear();
    // Flushed only after the sources and transcript tasks have ended, since those refer to the
    // trackers and may still have had speech to report.
    if (finishing)
        for (const auto& vad : {capture.systemVad.get(), capture.micVad.get()})
            if (vad) vad->flush();
    if (capture.aec) capture.aec->reset();
    // The task that evaluates the gate has been joined, so it cannot run again between the close
    // and the reset.
    if (capture.keeper) {
        capture.keeper->close();
        capture.keeper->reset();
    }
    // The history belongs to the controller and not to the capture, so levels from this one would
    // otherwise carry over to the next.
    rmsHistory_->reset();
    if (deps_.wavCapture) deps_.wavCapture->finalizeAll();
}

// The audio that waits for the recognisers is transcribed, the echo path's first, until the drain
// time is up; the rest is told by one event.
void SidecarController::finishRecognition(Capture& capture) {
    // The time check has to be handed to the queues before the deadline is known, and the promise
    // bridges that gap. Its future is shared because std::function needs a callable that can be
    // copied, which a plain future is not.
    std::promise<double> deadline;
    // A buffer that asks before the deadline is set waits for it (a moment).
    const std::function<bool()> timeUp = [clock = deps_.steadyTime, deadline = deadline.get_future().share()] {
        return clock() >= deadline.get();
    };
    // Each buffer waiting from here on asks for the time, the microphone's that the echo path still
    // hands on among them.
    for (const auto& queue : {capture.systemAsrQueue, capture.micAsrQueue})
        if (queue) queue->drainUntil(timeUp);
    // One deadline for the echo path and both queues, so with the default of 10 s the waits below
    // do not each get 10 s of their own.
    deadline.set_value(deps_.steadyTime() + deps_.settings->asrStopDrainSeconds);
    // The echo path finishes first because it still hands audio to the microphone's queue. Each
    // call returns the seconds left over: 0.4 from the echo path and 1.5 from the queue are told
    // as 1.9 s of microphone audio.
    double mic = capture.echo ? capture.echo->finish(timeUp) : 0;
    if (capture.micAsrQueue) mic += capture.micAsrQueue->finish(timeUp);
    const double system = capture.systemAsrQueue ? capture.systemAsrQueue->finish(timeUp) : 0;
    // Nothing was left behind, so there is nothing to tell.
    if (mic <= 0 && system <= 0) return;
    deps_.log("[sidecar] WARN: stopped before the recognisers caught up \u2014 left untranscribed: mic " +
              vocalith::fixedText(mic, 2) + " s, system " + vocalith::fixedText(system, 2) + " s");
    deps_.sink->emit(streamSecondsEvent("asr_untranscribed", mic, system));
}

// The two-valued switch reaches only on and off; gated has to be asked for through setAecMode.
void SidecarController::setAecEnabled(bool enabled) {
    std::lock_guard guard(executor_);
    aecState_->setMode(enabled ? AECMode::on : AECMode::off);
    deps_.log(std::string("[sidecar] set_config aec_enabled=") + (enabled ? "true" : "false") +
              " (mode=" + std::string(rawValue(aecState_->mode())) + ")");
}

void SidecarController::setAecMode(const std::string& raw) {
    std::lock_guard guard(executor_);
    const auto mode = aecModeFromRawValue(raw);
    // An unknown text leaves the current mode in force and is logged, without an error event.
    if (!mode) {
        deps_.log("[sidecar] set_config aec_mode=" + loggedCommandText(raw) + " ignored (expected off|on|gated)");
        return;
    }
    aecState_->setMode(*mode);
    if (*mode != AECMode::gated) {
        // Outside gated mode nothing evaluates the gate any more, so an engaged flag would
        // otherwise stay as it was.
        aecState_->setGateEngaged(false);
        // Posted to the worker and not called here, so the reset runs without executor_. The job's
        // own shared pointer keeps the keeper alive if the capture ends first.
        if (capture_ && capture_->keeper) worker_->enqueue([keeper = capture_->keeper] { keeper->reset(); }, 0);
    }
    deps_.log("[sidecar] set_config aec_mode=" + std::string(rawValue(*mode)));
}

// The log gets the failure's textual form, the event its localised description.
void SidecarController::reportRestartFailure(const std::string& engine, const std::exception_ptr& failure) const {
    const std::string what = engine + " audio engine restart failed: ";
    deps_.log("[sidecar] " + what + vocalith::textualForm(failure));
    emitError(what + vocalith::localizedDescription(failure));
}

void SidecarController::handleSystemAudioConfigChange() {
    std::lock_guard guard(executor_);
    // Without a capture, a system engine or a feed there is nothing to restart.
    if (!capture_ || !capture_->systemEngine || !capture_->systemFeed) return;
    platform::AudioEngine& engine = *capture_->systemEngine;
    deps_.log("[sidecar] System audio engine configuration changed \u2014 restarting engine");
    engine.removeTap(0);
    // The silence during the restart is expected, so the watch drops what it knew of this stream.
    capture_->watch->forget("system");
    deps_.log("[sidecar] System audio new format: " + engine.inputNodeOutputFormat().description());
    try {
        engine.start();
    } catch (...) {
        reportRestartFailure("System", std::current_exception());
        // The system stream stays without a tap, but the capture goes on and the controller
        // remains in its capturing state.
        return;
    }
    // Read once the engine is running again, so the new tap is installed with the format that
    // holds after the change.
    const platform::AudioFormat format = engine.inputNodeInputFormat();
    auto stats = std::make_shared<AudioStreamStats>(captureServices(), "sys", "system", std::nullopt, rmsHistory_,
                                                    RmsHistory::Source::system);
    // The block is built from the capture's existing feed, echo path and keeper, so recognition
    // goes on in the same session; only the stream statistics start afresh.
    engine.installTap(0, kTapFrames, format,
                      systemTapBlock(std::move(stats), capture_->systemFeed,
                                     {capture_->aec, aecState_, capture_->keeper, capture_->watch, capture_->echo}));
    deps_.log("[sidecar] System audio engine restarted successfully");
}

void SidecarController::handleMicConfigChange() {
    std::lock_guard guard(executor_);
    if (!capture_ || !capture_->micEngine || !capture_->micFeed) return;
    platform::AudioEngine& engine = *capture_->micEngine;
    deps_.log("[sidecar] Mic audio engine configuration changed \u2014 restarting engine");
    engine.removeTap(0);
    capture_->watch->forget("microphone");
    // Read before the engine starts, because on this side the tap is installed first and the start
    // comes last, the reverse of the system engine's order.
    const platform::AudioFormat format = engine.inputNodeOutputFormat();
    deps_.log("[sidecar] Mic new format: " + format.description());
    auto stats = std::make_shared<AudioStreamStats>(captureServices(), "mic", "microphone", std::nullopt, rmsHistory_,
                                                    RmsHistory::Source::mic);
    engine.installTap(0, kTapFrames, format,
                      micTapBlock(std::move(stats), capture_->micFeed,
                                  {capture_->aec, aecState_, capture_->keeper, capture_->watch, capture_->echo}));
    try {
        engine.start();
        deps_.log("[sidecar] Mic audio engine restarted successfully");
    } catch (...) {
        // Reported as an event and not thrown, since this runs on the worker with no command
        // waiting for it; system audio is not affected.
        reportRestartFailure("Mic", std::current_exception());
    }
}

}  // namespace tandu
