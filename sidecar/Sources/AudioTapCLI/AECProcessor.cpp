#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"

#include "sidecar/native/tandu-aec/tandu_aec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tandu {

std::optional<std::vector<float>> convertOnce(platform::AudioFormatConverter& converter,
                                              const platform::PcmBuffer& buffer, std::uint32_t extraFrames,
                                              std::string& error) {
    const double outputRate = converter.outputFormat().sampleRate;
    const double inputRate = buffer.format().sampleRate;
    const double frames = std::trunc(outputRate / inputRate * static_cast<double>(buffer.frameLength()));
    if (!(frames >= 0 && frames + extraFrames <= static_cast<double>(std::numeric_limits<std::uint32_t>::max())))
        return std::nullopt;
    auto output = platform::PcmBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(frames) + extraFrames);
    if (!output) return std::nullopt;
    bool handedOver = false;
    const auto status = converter.convert(
        *output, error, [&](std::uint32_t, platform::ConverterInputStatus& inputStatus) -> const platform::PcmBuffer* {
            if (handedOver) {
                inputStatus = platform::ConverterInputStatus::noDataNow;
                return nullptr;
            }
            handedOver = true;
            inputStatus = platform::ConverterInputStatus::haveData;
            return &buffer;
        });
    if (status == platform::ConverterOutputStatus::error) {
        if (error.empty()) error = "unknown";
        return std::nullopt;
    }
    const float* samples = output->floatChannelData(0);
    return std::vector<float>(samples, samples + output->frameLength());
}

std::unique_ptr<AECProcessor> AECProcessor::make(std::shared_ptr<AECEngine> engine, DiagnosticWriter log) {
    if (!engine) return nullptr;
    const auto format = platform::AudioFormat::monoFloat32(engine->sampleRate());
    if (!format || engine->frameLength() < 1) return nullptr;
    return std::unique_ptr<AECProcessor>(new AECProcessor(std::move(engine), *format, std::move(log)));
}

AECProcessor::AECProcessor(std::shared_ptr<AECEngine> engine, platform::AudioFormat engineFormat, DiagnosticWriter log)
    : engine_(std::move(engine)),
      engineFormat_(engineFormat),
      log_(std::move(log)),
      renderReblocker_(engine_->frameLength()),
      captureReblocker_(engine_->frameLength()) {}

std::vector<float> AECProcessor::convert(Conversion& side, const platform::PcmBuffer& buffer) {
    if (!side.inputFormat || !(*side.inputFormat == buffer.format())) {
        // The format is stored even when no converter can be made, so the next buffer of the
        // same format does not try again.
        side.converter = platform::AudioFormatConverter::make(buffer.format(), engineFormat_);
        side.inputFormat = buffer.format();
        ++side.made;
        // What the old converter still held is lost: the count starts again.
        side.count = {};
    }
    if (!side.converter) return {};
    std::string error;
    auto samples = convertOnce(*side.converter, buffer, 1024, error);
    if (!samples) {
        if (!error.empty() && log_) log_("[aec] convert failed: " + error);
        return {};
    }
    return std::move(*samples);
}

double AECProcessor::frameSeconds() const {
    return static_cast<double>(engine_->frameLength()) / engineFormat_.sampleRate;
}

std::deque<AECProcessor::Frame> AECProcessor::frames(FrameReblocker& reblocker, Count& count,
                                                     std::vector<float> samples, const platform::PcmBuffer& buffer,
                                                     const BufferTiming& timing) const {
    const double rate = engineFormat_.sampleRate;
    const double seconds = static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
    // On a clock by which the buffer starts at `start`.
    const auto follow = [&](std::optional<double>& origin, std::optional<double> start, double bound) {
        if (!start || !std::isfinite(*start)) return;
        if (!origin || !(std::abs(*origin + count.inputSeconds - *start) <= bound))
            origin = *start - count.inputSeconds;
    };
    follow(count.stampOrigin, timing.stamp, kRestampSeconds);
    follow(count.arrivalOrigin, timing.arrival - seconds, kArrivalJitterSeconds);
    if (std::isfinite(seconds)) count.inputSeconds += seconds;
    // The pending samples were counted with an earlier buffer.
    double at = count.samples - static_cast<double>(reblocker.bufferedCount());
    count.samples += static_cast<double>(samples.size());
    std::deque<Frame> out;
    for (auto& frame : reblocker.push(samples)) {
        const double offset = at / rate;
        at += static_cast<double>(frame.size());
        out.push_back({std::move(frame),
                       timing.stamp && count.stampOrigin ? std::optional(*count.stampOrigin + offset) : std::nullopt,
                       count.arrivalOrigin.value_or(timing.arrival) + offset});
    }
    return out;
}

void AECProcessor::Ring::add(std::span<const float> frame) {
    for (const float x : frame) samples[static_cast<std::size_t>(fed++ % kCorrelationSamples)] = x;
}

std::vector<float> AECProcessor::Ring::latest() const {
    const auto at = static_cast<std::ptrdiff_t>(fed % kCorrelationSamples);
    std::vector<float> out(samples.begin() + at, samples.end());
    out.insert(out.end(), samples.begin(), samples.begin() + at);
    return out;
}

std::optional<double> AECProcessor::correlatedEchoDelay() const {
    if (renderRing_.fed < kCorrelationSamples || captureRing_.fed < kCorrelationSamples) return std::nullopt;
    const std::vector<float> capture = captureRing_.latest();
    const std::vector<float> render = renderRing_.latest();
    const auto maxLag = static_cast<std::size_t>(kMaxRenderWaitSeconds * engineFormat_.sampleRate);
    float peak = 0;
    std::int32_t lag = 0;
    if (tandu_gcc_phat(capture.data(), render.data(), capture.size(), maxLag, &peak, &lag) != 0 || peak < kLostPeak)
        return std::nullopt;
    // The microphone's window ends a frame after the time its last frame's far end was fed up to.
    return static_cast<double>(lag) / engineFormat_.sampleRate + frameSeconds();
}

void AECProcessor::feedRenderFrame(const Frame& frame) {
    engine_->processRender(frame.samples);
    renderRing_.add(frame.samples);
    for (const float x : frame.samples) renderSquares_ += static_cast<double>(x) * x;
    renderSamples_ += static_cast<std::int64_t>(frame.samples.size());
    const double length = frameSeconds();
    if (frame.stamp) covered_.stamp = std::max(covered_.stamp.value_or(*frame.stamp), *frame.stamp + length);
    covered_.arrival = std::max(covered_.arrival.value_or(frame.arrival), frame.arrival + length);
}

void AECProcessor::cleanCapture(const Frame& frame, double room) {
    const std::vector<float> cleaned = engine_->processCapture(frame.samples);
    captureRing_.add(frame.samples);
    filterEnergy_.add(frame.samples, cleaned);
    cleaned_.raw.insert(cleaned_.raw.end(), frame.samples.begin(), frame.samples.end());
    cleaned_.cleaned.insert(cleaned_.cleaned.end(), cleaned.begin(), cleaned.end());
    followEchoDelay(frame, cleaned, room);
}

void AECProcessor::followEchoDelay(const Frame& frame, const std::vector<float>& cleaned, double room) {
    const double length = frameSeconds();
    cleanedSinceLeadMove_ += length;
    lostWindow_.add(frame.samples, cleaned);
    room_ = std::min(room_, room);
    std::optional<double> delay = engine_->echoDelaySeconds();
    if (delay && !std::isfinite(*delay)) delay.reset();
    if (!delay || !measure_ || std::abs(*delay - *measure_) > kSameMeasureSeconds) {
        measure_ = delay;
        measureHeld_ = 0;
    } else {
        measureHeld_ += length;
    }
    // The engine's first word is where it starts looking, not what it found.
    if (!measureAtMove_) measureAtMove_ = delay;
    // A measure the engine took since the lead last moved answers that move.
    const bool fresh = measure_ && measureAtMove_ && std::abs(*measure_ - *measureAtMove_) > kSameMeasureSeconds;
    if (!fresh) {
        answers_.clear();
    } else if (measureHeld_ == 0 || answers_.empty()) {
        answers_.push_back({*measure_, length});
    } else {
        answers_.back().held += length;
    }
    double answered = 0;
    for (const Answer& a : answers_) answered += a.held;
    while (answers_.size() > 1 && answered - answers_.front().held >= kDropHoldSeconds) {
        answered -= answers_.front().held;
        answers_.pop_front();
    }
    if (cleanedSinceLeadMove_ < kLeadHoldSeconds) return;
    if (fresh && measureHeld_ >= kMeasureHoldSeconds) {
        // Every second less of lead is a second less of echo delay for the engine. It comes down only
        // as far as every answer of the last kDropHoldSeconds asks.
        double move = leadMove_ + kEchoDelayTargetSeconds - *measure_;
        if (move < leadMove_) {
            double least = *measure_;
            for (const Answer& a : answers_) least = std::min(least, a.measure);
            // A lead beyond the microphone's bounded wait comes down at the engine's first word.
            const bool waitedTooLong = silentRenderFrames_ > silentAtLastWindow_;
            if (answered < kDropHoldSeconds && !waitedTooLong) least = kEchoDelayTargetSeconds;
            move = leadMove_ + kEchoDelayTargetSeconds - least;
        }
        if (std::abs(move - leadMove_) >= kLeadStepSeconds && moveLead(move)) return;
    }
    if (lostWindow_.samples * length < kLeadHoldSeconds * static_cast<double>(engine_->frameLength())) return;
    const std::optional<float> share = lostWindow_.keptShare();
    const bool loud = renderSamples_ > 0 && renderSquares_ / static_cast<double>(renderSamples_) >= kLoudFarEnd;
    // The echo is lost when the engine found nothing new over the hold while the microphone kept much
    // of its energy, or, since the lead last moved, kept more than a little, and kept it where the
    // far end comes too late.
    const bool quiet = measureHeld_ >= kLeadHoldSeconds;
    std::optional<double> echoDelay;
    if (loud && quiet && share && (*share > kLostShare || (!fresh && *share > kStaleShare)))
        echoDelay = correlatedEchoDelay();
    const bool lost = echoDelay && *echoDelay < kLostDelaySeconds;
    startLossWindow();
    lastRoom_ = std::exchange(room_, kNoBound);
    silentAtLastWindow_ = std::exchange(silentAtWindow_, silentRenderFrames_);
    // After a rise for a lost echo the engine takes a while to find it where the lead put it.
    if (lost && !(raisedForLoss_ && cleanedSinceLeadMove_ < kLostHoldSeconds) &&
        moveLead(leadMove_ + kLostRiseToSeconds - *echoDelay))
        raisedForLoss_ = true;
}

void AECProcessor::startLossWindow() {
    lostWindow_ = {};
    renderSquares_ = 0;
    renderSamples_ = 0;
}

bool AECProcessor::moveLead(double move) {
    move = std::max(move, -kMaxLeadDropSeconds);
    // A microphone frame waits for its far end at most kMaxRenderWaitSeconds: a lead that rises
    // beyond what that leaves would have silence stand in for the far end.
    // Up to where it started it may always rise.
    const double room = std::min(lastRoom_, room_) - kLeadStepSeconds;
    if (move > leadMove_) move = std::max(leadMove_, std::min(move, leadMove_ + room));
    if (!(std::abs(move - leadMove_) >= kLeadStepSeconds / 2)) return false;
    lastRoom_ -= move - leadMove_;
    room_ -= move - leadMove_;
    leadMove_ = move;
    cleanedSinceLeadMove_ = 0;
    raisedForLoss_ = false;
    measureAtMove_ = measure_;
    answers_.clear();
    startLossWindow();
    return true;
}

namespace {
// Times closer than this are the same time: frame times are sums of doubles.
constexpr double kSameTime = 1e-9;
}  // namespace

void AECProcessor::release(bool flushing) {
    while (!heldCapture_.empty()) {
        const Frame& capture = heldCapture_.front();
        const bool stamped = capture.stamp && !renderUnstamped_;
        const double needed =
            (stamped ? *capture.stamp + kStampLeadSeconds : capture.arrival + arrivalLead_) + leadMove_;
        const auto timeOf = [stamped](const Frame& frame) {
            return stamped ? frame.stamp : std::optional(frame.arrival);
        };
        while (!heldRender_.empty()) {
            const auto at = timeOf(heldRender_.front());
            if (at && *at >= needed - kSameTime) break;
            feedRenderFrame(heldRender_.front());
            heldRender_.pop_front();
        }
        const auto reached = stamped ? covered_.stamp : covered_.arrival;
        const bool come = !heldRender_.empty() || (reached && *reached >= needed - kSameTime);
        const auto end = stamped ? captureEnd_.stamp : captureEnd_.arrival;
        const double at = stamped ? *capture.stamp : capture.arrival;
        if (!come) {
            if (!flushing && !(end && *end - at > kMaxRenderWaitSeconds + kSameTime)) return;
            // The far end lags too far: silence stands in for it, and what comes of it later is
            // dropped, so the engine never sees it after the microphone it belongs before.
            const std::vector<float> silence(static_cast<std::size_t>(engine_->frameLength()), 0.0f);
            engine_->processRender(silence);
            renderRing_.add(silence);
            ++silentRenderFrames_;
            auto& reach = stamped ? covered_.stamp : covered_.arrival;
            reach = std::max(reach.value_or(needed), needed);
        }
        // The lead could have risen by the far end that had come beyond what the frame needed; past
        // that, the frame would have waited for the next buffer of the far end, and by what its wait
        // would then have left of its bound.
        const auto fed = stamped ? covered_.stamp : covered_.arrival;
        const double ahead =
            std::max(0.0, (heldRender_.empty() ? fed.value_or(needed)
                                               : timeOf(heldRender_.back()).value_or(needed) + frameSeconds()) -
                              needed);
        const double nextRender =
            std::clamp(renderArrived_ + renderBufferSeconds_ - arrived_, 0.0, renderBufferSeconds_);
        const double waited = end ? *end - at : 0;
        cleanCapture(capture, ahead + std::max(0.0, kMaxRenderWaitSeconds - waited - nextRender));
        heldCapture_.pop_front();
    }
}

void AECProcessor::feedRender(const platform::PcmBuffer& buffer, const BufferTiming& timing) {
    std::lock_guard guard(lock_);
    // A buffer that yields no samples yet (the converter holds them back) still counts its time.
    std::vector<float> samples = convert(render_, buffer);
    const double length = frameSeconds();
    renderUnstamped_ = !timing.stamp;
    renderBufferSeconds_ = static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
    renderArrived_ = arrived_ = timing.arrival;
    arrivalLead_ = std::min(renderBufferSeconds_, kMaxArrivalLeadSeconds);
    for (auto& frame : frames(renderReblocker_, render_.count, std::move(samples), buffer, timing)) {
        // Its time already went by in silence.
        const bool late = frame.stamp && covered_.stamp
                              ? *frame.stamp + length / 2 <= *covered_.stamp + kSameTime
                              : covered_.arrival && frame.arrival + length / 2 <= *covered_.arrival + kSameTime;
        if (!late) heldRender_.push_back(std::move(frame));
    }
    release(false);
    // Far end that no microphone frame has asked for yet goes to the engine once it is too far ahead.
    const auto hold = static_cast<std::size_t>(std::ceil(kMaxRenderHoldSeconds / length));
    while (heldRender_.size() > hold) {
        feedRenderFrame(heldRender_.front());
        heldRender_.pop_front();
    }
}

void AECProcessor::feedCapture(const platform::PcmBuffer& buffer, const BufferTiming& timing) {
    std::lock_guard guard(lock_);
    std::vector<float> samples = convert(capture_, buffer);
    const double seconds = static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
    captureEnd_.stamp =
        timing.stamp && std::isfinite(*timing.stamp + seconds) ? std::optional(*timing.stamp + seconds) : std::nullopt;
    captureEnd_.arrival = timing.arrival;
    arrived_ = timing.arrival;
    for (auto& frame : frames(captureReblocker_, capture_.count, std::move(samples), buffer, timing))
        heldCapture_.push_back(std::move(frame));
    release(false);
}

void AECProcessor::flush() {
    std::lock_guard guard(lock_);
    release(true);
}

CleanedCapture AECProcessor::takeCleaned() {
    std::lock_guard guard(lock_);
    return std::exchange(cleaned_, CleanedCapture{});
}

void AECProcessor::reset() {
    std::lock_guard guard(lock_);
    filterEnergy_ = {};
    renderReblocker_.reset();
    captureReblocker_.reset();
    heldRender_.clear();
    heldCapture_.clear();
    render_.count = {};
    capture_.count = {};
    covered_ = {};
    captureEnd_ = {};
    renderUnstamped_ = false;
    arrivalLead_ = 0;
    renderBufferSeconds_ = 0;
    renderArrived_ = arrived_ = 0;
    leadMove_ = 0;
    cleanedSinceLeadMove_ = 0;
    raisedForLoss_ = false;
    measureAtMove_.reset();
    measure_.reset();
    measureHeld_ = 0;
    answers_.clear();
    startLossWindow();
    renderRing_ = {};
    captureRing_ = {};
    room_ = kNoBound;
    lastRoom_ = kNoBound;
    silentAtLastWindow_ = silentAtWindow_ = 0;
    cleaned_ = {};
    silentRenderFrames_ = 0;
    engine_->reset();
}

FilterEnergy AECProcessor::takeFilterEnergy() {
    std::lock_guard guard(lock_);
    return std::exchange(filterEnergy_, FilterEnergy{});
}

std::int64_t AECProcessor::silentRenderFrames() const {
    std::lock_guard guard(lock_);
    return silentRenderFrames_;
}

double AECProcessor::leadMove() const {
    std::lock_guard guard(lock_);
    return leadMove_;
}

std::int64_t AECProcessor::heldFrames(Side side) const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(side == Side::render ? heldRender_.size() : heldCapture_.size());
}

std::int64_t AECProcessor::pendingSamples(Side side) const {
    std::lock_guard guard(lock_);
    return side == Side::render ? renderReblocker_.bufferedCount() : captureReblocker_.bufferedCount();
}

std::int64_t AECProcessor::convertersMade(Side side) const {
    std::lock_guard guard(lock_);
    return side == Side::render ? render_.made : capture_.made;
}

}  // namespace tandu
