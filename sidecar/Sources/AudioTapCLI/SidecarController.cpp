#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"

#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <cmath>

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

void ModelProgressReporter::downloadProgress(const vocalith::DownloadProgress& progress) {
    using Kind = vocalith::DownloadPhase::Kind;
    std::lock_guard guard(lock_);
    if (progress.phase.kind == Kind::compiling) return;
    if (!state_.didEmitDownloadStatus) {
        state_.didEmitDownloadStatus = true;
        sink_.emit(statusEvent("downloading_model"));
    }
    if (progress.phase.kind != Kind::downloading) return;
    // A hub that reports nonsense must not produce a percentage outside 0…100 or an overflow.
    if (!std::isfinite(progress.fractionCompleted)) return;
    const double fraction = std::clamp(progress.fractionCompleted, 0.0, 1.0);
    const auto percent = static_cast<std::int64_t>(fraction * 100);
    const double now = absoluteTime_();
    if (percent == state_.lastPercent || now - state_.lastEmitTime < 0.5) return;
    state_.lastPercent = percent;
    state_.lastEmitTime = now;
    Event event = namedEvent("model_progress");
    event["percent"] = percent;
    event["bytes_downloaded"] = static_cast<std::int64_t>(static_cast<double>(byteEstimate_) * fraction);
    event["bytes_total"] = byteEstimate_;
    sink_.emit(event);
}

void ModelProgressReporter::compileStatus(const vocalith::DownloadProgress& progress) {
    std::lock_guard guard(lock_);
    if (progress.phase.kind != vocalith::DownloadPhase::Kind::compiling || state_.didEmitCompileStatus) return;
    state_.didEmitCompileStatus = true;
    sink_.emit(statusEvent("compiling_model"));
}

SidecarController::SidecarController(ControllerDependencies dependencies) : deps_(std::move(dependencies)) {}

SidecarController::~SidecarController() = default;

SidecarController::State SidecarController::state() const {
    std::lock_guard guard(executor_);
    return state_;
}

std::optional<coreml::MLModelConfiguration> SidecarController::nemotronConfiguration() const {
    if (deps_.settings->tanduAsrUsesNeuralEngine) return std::nullopt;
    return vocalith::MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly);
}

void SidecarController::initialize() {
    std::lock_guard guard(executor_);
    const Settings& settings = *deps_.settings;
    deps_.sink->emit(namedEvent("starting"));
    deps_.log("[sidecar] Starting Tandu sidecar (" + deps_.hostSystem + ")");
    const bool nemotron = settings.tanduAsrEngine == AsrEngine::nemotron;
    ModelProgressReporter progress(*deps_.sink, nemotron ? kNemotronByteEstimate : kSlidingWindowByteEstimate,
                                   deps_.absoluteTime);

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
    const vocalith::DownloadProgressHandler handler = [&progress](const vocalith::DownloadProgress& p) {
        progress.downloadProgress(p);
    };
    auto first = deps_.makeNemotron(nemotronConfiguration(), settings.tanduNemotronTier);
    deps_.ensureNemotronModels(handler);

    deps_.sink->emit(statusEvent("loading_model"));
    first->loadModels(handler);
    nemotronSystemManager_ = std::move(first);

    deps_.sink->emit(statusEvent("loading_model"));
    deps_.log("[sidecar] Loading second Nemotron instance (cache hit)...");
    auto second = deps_.makeNemotron(nemotronConfiguration(), settings.tanduNemotronTier);
    second->loadModels(handler);
    nemotronMicManager_ = std::move(second);
}

void SidecarController::initializeSlidingWindow(ModelProgressReporter& progress) {
    deps_.log("[sidecar] ASR engine: sliding-window");
    deps_.log("[sidecar] Checking Vocalith v3 model (downloads ~500MB on first run)...");
    const auto folder = deps_.slidingWindowModels.download(
        [&progress](const vocalith::DownloadProgress& p) { progress.downloadProgress(p); });
    deps_.sink->emit(statusEvent("loading_model"));
    deps_.log("[sidecar] Loading model weights...");
    models_ = deps_.slidingWindowModels.load(
        folder, [&progress](const vocalith::DownloadProgress& p) { progress.compileStatus(p); });
}

void SidecarController::start() {
    std::lock_guard guard(executor_);
    if (state_ == State::capturing || state_ == State::stopping) {
        Event event = namedEvent("error");
        event["message"] = std::string("Already capturing");
        deps_.sink->emit(event);
        return;
    }
    if (state_ != State::idle) {
        Event event = namedEvent("error");
        event["message"] = std::string("Models not loaded");
        deps_.sink->emit(event);
        return;
    }
    state_ = State::capturing;
}

void SidecarController::stop() {
    std::lock_guard guard(executor_);
    if (state_ != State::capturing) return;
    state_ = State::stopping;
    state_ = State::idle;
}

void SidecarController::setAecEnabled(bool) { std::lock_guard guard(executor_); }

void SidecarController::setAecMode(const std::string&) { std::lock_guard guard(executor_); }

}  // namespace tandu
