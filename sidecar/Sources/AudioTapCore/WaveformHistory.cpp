/*
 * Keeps recent samples of two audio sources and finds windows of both that end at the same host
 * time. append splits a source's samples into runs, anchored to host time when the blocks carry a
 * clock, and read turns a time back into positions within one run. latestPair combines the two,
 * counting starvation in seconds of heard audio to choose between an aligned pair, nothing, and
 * unaligned newest samples. The buffers have no lock of their own; WaveformHistory's lock_ covers
 * them.
 */
#include "sidecar/Sources/AudioTapCore/WaveformHistory.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tandu {

namespace {

constexpr double kHoleSeconds = 0.005;

}  // namespace

TimedSampleBuffer::TimedSampleBuffer(std::int64_t capacity, double sampleRate, double holeSeconds)
    : sampleRate_(sampleRate), capacity_(capacity), holeSeconds_(holeSeconds) {
    if (capacity < 1 || !(std::isfinite(sampleRate) && sampleRate > 0))
        throw std::invalid_argument("A sample history needs a capacity and a positive rate");
}

void TimedSampleBuffer::append(std::span<const float> samples, double inputSeconds,
                               std::optional<double> blockEndTime) {
    // A duration that is no number would poison every later position.
    if (!(std::isfinite(inputSeconds) && inputSeconds >= 0)) inputSeconds = 0;
    const bool hasClock = blockEndTime && std::isfinite(*blockEndTime);
    if (!hasClock) blockEndTime.reset();
    totalInput_ += inputSeconds;

    bool opensRun = startNewRun_;
    if (!opensRun && hasClock && lastBlockEnd_) {
        // Successive block ends should lie one block length apart. At a tolerance of 0.005, a 0.02
        // second block ending at 10.02 after one at 10.00 continues the run; ending at 10.05 it is
        // 0.03 off and counts as a break.
        if (std::abs((*blockEndTime - *lastBlockEnd_) - inputSeconds) > holeSeconds_) {
            ++breaks_;
            opensRun = true;
        }
    } else if (!opensRun) {
        opensRun = hasClock != lastBlockEnd_.has_value();
    }
    if (opensRun) {
        // Bounded so that an absurd input duration cannot overflow the conversion.
        const double atOutput = std::clamp(std::round(resamplerInput_ * sampleRate_), -9.0e18, 9.0e18);
        // The converter may still hold back earlier input, so the run waits until the output count
        // reaches this position. At 16000 samples a second with 1.0 second already fed, that is
        // 16000; if 15900 have come out, the next 100 still go to the old run.
        upcoming_.push_back({static_cast<std::int64_t>(atOutput), std::nullopt, resamplerInput_});
        startNewRun_ = false;
    }

    resamplerInput_ += inputSeconds;
    lastBlockEnd_ = blockEndTime;

    if (hasClock) {
        if (!upcoming_.empty()) {
            // The anchor is renewed with each clocked block, so it follows small clock drift. A
            // block ending at 100.5, with 0.5 seconds fed since the run began, puts its start at
            // 100.0.
            upcoming_.back().startTime = *blockEndTime - (resamplerInput_ - upcoming_.back().inputStart);
        } else if (!runs_.empty() && runs_.back().startTime) {
            runs_.back().startTime = *blockEndTime - (resamplerInput_ - runs_.back().inputStart);
        }
    }

    for (const float sample : samples) {
        while (!upcoming_.empty() && upcoming_.front().atOutput <= resamplerOutput_) {
            if (!runs_.empty() && runs_.back().count == 0) runs_.pop_back();
            runs_.push_back({firstIndex_ + count(), 0, upcoming_.front().startTime, upcoming_.front().inputStart});
            upcoming_.pop_front();
        }
        if (runs_.empty()) runs_.push_back({firstIndex_ + count(), 0, std::nullopt, resamplerInput_});
        samples_.push_back(sample);
        ++runs_.back().count;
        ++resamplerOutput_;
    }

    if (count() > capacity_) {
        const std::int64_t dropped = count() - capacity_;
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(dropped));
        firstIndex_ += dropped;
        // Runs evicted whole are removed, save the newest. A partly evicted one keeps its start
        // and anchor, which read still needs; firstIndex_ marks what is gone.
        std::size_t gone = 0;
        while (runs_.size() - gone > 1 && runs_[gone].start + runs_[gone].count <= firstIndex_) ++gone;
        runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(gone));
    }
}

void TimedSampleBuffer::resamplerRestarted() {
    // Positions now count from the new converter's zero, so waiting runs no longer apply. Samples,
    // runs and totalInput_ stay, and older windows remain readable.
    resamplerInput_ = 0;
    resamplerOutput_ = 0;
    upcoming_.clear();
    startNewRun_ = true;
}

std::optional<double> TimedSampleBuffer::newestTime() const {
    if (!hasClock()) return std::nullopt;
    return *runs_.back().startTime + static_cast<double>(runs_.back().count) / sampleRate_;
}

std::optional<std::vector<float>> TimedSampleBuffer::read(std::int64_t n, double endingAt) const {
    if (n < 1 || !std::isfinite(endingAt)) return std::nullopt;
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
        if (!run->startTime) continue;
        const double offset = std::round((endingAt - *run->startTime) * sampleRate_);
        if (!(std::abs(offset) < 1e12)) continue;
        const std::int64_t end = run->start + static_cast<std::int64_t>(offset);
        // Past this run's end lies a hole or audio not yet here, so older runs cannot help; at or
        // before its start, an older run may hold the window.
        if (run->start + run->count < end) return std::nullopt;
        if (end <= run->start) continue;
        const std::int64_t from = end - n;
        // A window may not cross runs. For a run from index 1000 starting at 20.0, at 1000 samples
        // a second, time 20.3 gives end 1300: 200 samples start at 1100, but 400 would start at
        // 900 and yield none.
        if (from < run->start || from < firstIndex_) return std::nullopt;
        return std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(from - firstIndex_),
                                  samples_.begin() + static_cast<std::ptrdiff_t>(end - firstIndex_));
    }
    return std::nullopt;
}

std::optional<std::vector<float>> TimedSampleBuffer::newest(std::int64_t n) const {
    if (n < 0 || n > count()) return std::nullopt;
    return latest(n);
}

std::vector<float> TimedSampleBuffer::latest(std::int64_t n) const {
    const std::int64_t taken = std::clamp<std::int64_t>(n, 0, count());
    return std::vector<float>(samples_.end() - static_cast<std::ptrdiff_t>(taken), samples_.end());
}

// recover_ is raised to at least maxStarvedSeconds because it caps starved_ in latestPair, which
// otherwise could not reach the fallback threshold.
WaveformHistory::WaveformHistory(std::int64_t capacitySamples, double sampleRate, double maxSkewSeconds,
                                 double maxStarvedSeconds, double recoverSeconds)
    : mic_(capacitySamples, sampleRate, kHoleSeconds),
      sys_(capacitySamples, sampleRate, kHoleSeconds),
      sampleRate_(sampleRate),
      capacity_(capacitySamples),
      maxSkew_(maxSkewSeconds),
      maxStarved_(maxStarvedSeconds),
      recover_(std::max(maxStarvedSeconds, recoverSeconds)) {}

void WaveformHistory::append(std::span<const float> samples, Source source, double inputSeconds,
                             std::optional<double> blockEndTime) {
    std::lock_guard guard(lock_);
    buffer(source).append(samples, inputSeconds, blockEndTime);
}

void WaveformHistory::append(std::span<const float> samples, Source source) {
    std::lock_guard guard(lock_);
    buffer(source).append(samples, static_cast<double>(samples.size()) / sampleRate_, std::nullopt);
}

void WaveformHistory::resamplerRestarted(Source source) {
    std::lock_guard guard(lock_);
    buffer(source).resamplerRestarted();
}

std::vector<float> WaveformHistory::latest(std::int64_t n, Source source) const {
    std::lock_guard guard(lock_);
    return buffer(source).latest(n);
}

std::optional<WaveformHistory::Pair> WaveformHistory::latestPair(std::int64_t n) {
    std::lock_guard guard(lock_);
    // The source with less input sets the pace: totals of 12.0 and 11.5 after a lastHeard_ of
    // 11.25 give a delta of 0.25.
    const double heard = std::min(mic_.totalInput(), sys_.totalInput());
    const double delta = std::max(0.0, heard - lastHeard_);
    lastHeard_ = heard;

    const auto micNewest = mic_.newestTime();
    const auto sysNewest = sys_.newestTime();
    const bool withinSkew = micNewest && sysNewest && std::abs(*micNewest - *sysNewest) <= maxSkew_;
    bool waiting = false;
    bool repaying = false;
    if (withinSkew) {
        const double end = std::min(*micNewest, *sysNewest);
        auto mic = mic_.read(n, end);
        auto sys = mic ? sys_.read(n, end) : std::nullopt;
        if (mic && sys) {
            // Aligned audio pays starvation back, and fallback ends at 0, not at the threshold, so
            // the two modes do not flip rapidly. With recover_ at 3 this takes up to 3 heard
            // seconds.
            starved_ = std::max(0.0, starved_ - delta);
            if (starved_ == 0) fallingBack_ = false;
            // Nothing heard since the last pair (a stalled source): these are the windows already
            // read, not two that ended together now.
            if (starved_ == 0 || !fallingBack_)
                return Pair{std::move(*mic), std::move(*sys), delta > 0, *micNewest - *sysNewest};
            repaying = true;
        } else {
            waiting = true;
        }
    }
    if (!repaying) {
        starved_ = std::min(recover_, starved_ + delta);
        if (starved_ >= maxStarved_) fallingBack_ = true;
        // Within the skew but without a full window, as just after a break, the caller gets
        // nothing until starvation reaches the limit. Sources out of skew or without a clock skip
        // this wait.
        if (waiting && !fallingBack_) return std::nullopt;
    }
    auto mic = mic_.newest(n);
    auto sys = sys_.newest(n);
    if (!mic || !sys) return std::nullopt;
    return Pair{std::move(*mic), std::move(*sys), false, 0};
}

std::int64_t WaveformHistory::breaks() const {
    std::lock_guard guard(lock_);
    return mic_.breaks() + sys_.breaks();
}

std::pair<std::int64_t, std::int64_t> WaveformHistory::counts() const {
    std::lock_guard guard(lock_);
    return {mic_.count(), sys_.count()};
}

double WaveformHistory::starved() const {
    std::lock_guard guard(lock_);
    return starved_;
}

bool WaveformHistory::fallingBack() const {
    std::lock_guard guard(lock_);
    return fallingBack_;
}

void WaveformHistory::reset() {
    std::lock_guard guard(lock_);
    mic_ = TimedSampleBuffer(capacity_, sampleRate_, kHoleSeconds);
    sys_ = TimedSampleBuffer(capacity_, sampleRate_, kHoleSeconds);
    starved_ = 0;
    // The new buffers count input from 0, so an old lastHeard_ would hold delta at 0 until they
    // caught up.
    lastHeard_ = 0;
    fallingBack_ = false;
}

}  // namespace tandu
