#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"

#include "platform/accel/VDSP.hpp"
#include "platform/accel/VForce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vocalith {

namespace {

constexpr std::int64_t melBands = LFM3AudioMelBuffer::bands;
constexpr std::int64_t melWindow = LFM3AudioLogMel::frameLength;
constexpr std::int64_t melHop = LFM3AudioLogMel::hop;
constexpr std::int64_t melBins = LFM3AudioLogMel::bins;
// Frames transformed per matrix product: bounds the scratch memory of a long recording to a few
// megabytes. Each frame's values do not depend on the block it falls in.
constexpr std::int64_t melBlockFrames = 512;

// 27 / ln 6.4 and its inverse: Slaney's log-spaced mel steps above 1 kHz.
constexpr double slaneyLogStep = 14.54507850578556;
constexpr double slaneyLogStepInverse = 0.06875177742094912;

double slaneyMel(double hz) {
    if (hz < 1000.0) return 3.0 * hz / 200.0;
    return 15.0 + std::log(std::max(hz / 1000.0, 1e-30)) * slaneyLogStep;
}

double slaneyHz(double mel) {
    if (mel < 15.0) return 200.0 / 3.0 * mel;
    return 1000.0 * std::exp((mel - 15.0) * slaneyLogStepInverse);
}

}  // namespace

void LFM3AudioMelBuffer::append(const LFM3AudioMelBuffer& other) {
    if (other.frames <= 0) return;
    const std::int64_t total = frames + other.frames;
    std::vector<float> joined(static_cast<std::size_t>(bands * total));
    for (std::int64_t m = 0; m < bands; ++m) {
        float* row = joined.data() + m * total;
        if (frames > 0) std::copy_n(data.data() + m * frames, frames, row);
        std::copy_n(other.data.data() + m * other.frames, other.frames, row + frames);
    }
    data = std::move(joined);
    frames = total;
}

LFM3AudioMelBuffer LFM3AudioMelBuffer::columns(std::int64_t first, std::int64_t end) const {
    first = std::clamp<std::int64_t>(first, 0, frames);
    end = std::clamp<std::int64_t>(end, first, frames);
    LFM3AudioMelBuffer out;
    out.frames = end - first;
    if (out.frames == 0) return out;
    out.data.resize(static_cast<std::size_t>(bands * out.frames));
    for (std::int64_t m = 0; m < bands; ++m)
        std::copy_n(data.data() + m * frames + first, out.frames, out.data.data() + m * out.frames);
    return out;
}

LFM3AudioLogMel::LFM3AudioLogMel() {
    auto tables = std::make_shared<Tables>();
    tables->basis.resize(static_cast<std::size_t>(2 * melBins * melWindow));
    for (std::int64_t n = 0; n < melWindow; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(melWindow));
        for (std::int64_t k = 0; k < melBins; ++k) {
            // Reducing k·n first keeps the angle below 2π, where cos and sin are most accurate.
            const double angle = 2.0 * std::numbers::pi * double((k * n) % melWindow) / double(melWindow);
            tables->basis[std::size_t(k * melWindow + n)] = float(window * std::cos(angle));
            tables->basis[std::size_t((melBins + k) * melWindow + n)] = float(-window * std::sin(angle));
        }
    }
    tables->filters = melFilters(melBands, sampleRate);
    tables->basisColumns.resize(tables->basis.size());
    for (std::int64_t r = 0; r < 2 * melBins; ++r)
        for (std::int64_t n = 0; n < melWindow; ++n)
            tables->basisColumns[std::size_t(n * 2 * melBins + r)] = tables->basis[std::size_t(r * melWindow + n)];
    tables->filterColumns.resize(tables->filters.size());
    for (std::int64_t m = 0; m < melBands; ++m)
        for (std::int64_t l = 0; l < melBins; ++l)
            tables->filterColumns[std::size_t(l * melBands + m)] = tables->filters[std::size_t(m * melBins + l)];
    tables_ = std::move(tables);
}

std::vector<float> LFM3AudioLogMel::melFilters(std::int64_t mels, std::int64_t rate) {
    const double top = double(rate) / 2.0;
    const double melTop = slaneyMel(top);
    std::vector<double> points(static_cast<std::size_t>(mels + 2));
    for (std::int64_t j = 0; j < mels + 2; ++j)
        points[std::size_t(j)] = slaneyHz(melTop * double(j) / double(mels + 1));
    std::vector<float> filters(static_cast<std::size_t>(mels * melBins));
    for (std::int64_t m = 0; m < mels; ++m) {
        const double lo = points[std::size_t(m)], ce = points[std::size_t(m + 1)], hi = points[std::size_t(m + 2)];
        const double area = 2.0 / (hi - lo);
        for (std::int64_t l = 0; l < melBins; ++l) {
            const double g = top * double(l) / double(melBins - 1);
            const double rise = (g - lo) / (ce - lo), fall = (hi - g) / (hi - ce);
            filters[std::size_t(m * melBins + l)] = float(std::max(0.0, std::min(rise, fall)) * area);
        }
    }
    return filters;
}

std::int64_t LFM3AudioLogMel::paddedLength(std::int64_t samples) {
    if (samples < melWindow) return melWindow;
    return melWindow + (samples - melWindow + melHop - 1) / melHop * melHop;
}

LFM3AudioMelBuffer LFM3AudioLogMel::frames(const float* samples, std::size_t count) const {
    LFM3AudioMelBuffer out;
    if (count < std::size_t(melWindow)) return out;
    const auto total = static_cast<std::int64_t>((count - std::size_t(melWindow)) / std::size_t(melHop) + 1);
    out.frames = total;
    out.data.resize(static_cast<std::size_t>(melBands * total));

    const std::int64_t block = std::min(total, melBlockFrames);
    std::vector<float> windows(static_cast<std::size_t>(block * melWindow));
    std::vector<float> transform(static_cast<std::size_t>(block * 2 * melBins));
    std::vector<float> power(static_cast<std::size_t>(block * melBins));
    std::vector<float> energies(static_cast<std::size_t>(block * melBands));
    for (std::int64_t start = 0; start < total; start += block) {
        const std::int64_t f = std::min(block, total - start);
        for (std::int64_t t = 0; t < f; ++t) {
            const float* from = samples + (start + t) * melHop;
            float* to = windows.data() + t * melWindow;
            // A NaN or infinite sample (a broken decoder, a hostile file) would turn every band
            // of every frame it falls in into NaN; it counts as silence instead.
            for (std::int64_t n = 0; n < melWindow; ++n) to[n] = std::isfinite(from[n]) ? from[n] : 0.0f;
        }
        // One frame per row, so the products run along the 402 transform rows and the 128 bands
        // however few frames there are. Each element is summed in a fixed order whatever the
        // block's size: the live stream's frames, computed a few at a time, equal the offline ones
        // bit for bit (an optimised GEMM picks other kernels, and other roundings, for other sizes).
        platform::vdsp::mmul(windows.data(), tables_->basisColumns.data(), transform.data(), std::size_t(f),
                             std::size_t(2 * melBins), std::size_t(melWindow));
        for (std::int64_t t = 0; t < f; ++t) {
            const float* re = transform.data() + t * 2 * melBins;
            platform::vdsp::vmma(re, re, re + melBins, re + melBins, power.data() + t * melBins, std::size_t(melBins));
        }
        platform::vdsp::mmul(power.data(), tables_->filterColumns.data(), energies.data(), std::size_t(f),
                             std::size_t(melBands), std::size_t(melBins));
        const std::size_t values = std::size_t(melBands * f);
        platform::vforce::vvlog10f(energies.data(), energies.data(), values);
        platform::vdsp::vclip(energies.data(), -12.0f, std::numeric_limits<float>::max(), energies.data(), values);
        platform::vdsp::vsmsa(energies.data(), 0.25f, 1.0f, energies.data(), values);
        for (std::int64_t t = 0; t < f; ++t)
            for (std::int64_t m = 0; m < melBands; ++m)
                out.data[std::size_t(m * total + start + t)] = energies[std::size_t(t * melBands + m)];
    }
    return out;
}

LFM3AudioMelBuffer LFM3AudioLogMel::operator()(std::span<const float> samples) const {
    std::vector<float> block(static_cast<std::size_t>(paddedLength(std::int64_t(samples.size()))), 0.0f);
    std::copy(samples.begin(), samples.end(), block.begin());
    return frames(block.data(), block.size());
}

LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool isFinal) {
    if (finished_) return {};
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    totalSamples_ += std::int64_t(samples.size());
    if (!isFinal) {
        if (std::int64_t(pending_.size()) < melWindow) return {};
        const std::int64_t count = (std::int64_t(pending_.size()) - melWindow) / melHop + 1;
        LFM3AudioMelBuffer out = mel_.frames(pending_.data(), std::size_t(melWindow + melHop * (count - 1)));
        pending_.erase(pending_.begin(), pending_.begin() + count * melHop);
        emittedFrames_ += count;
        return out;
    }
    finished_ = true;
    const std::int64_t lastIndex = (LFM3AudioLogMel::paddedLength(totalSamples_) - melWindow) / melHop;
    const std::int64_t count = lastIndex - emittedFrames_ + 1;
    LFM3AudioMelBuffer out;
    if (count > 0) {
        const std::size_t needed = std::size_t(melHop * (count - 1) + melWindow);
        if (pending_.size() < needed) pending_.resize(needed, 0.0f);
        out = mel_.frames(pending_.data(), needed);
        emittedFrames_ += count;
    }
    pending_.clear();
    pending_.shrink_to_fit();
    return out;
}

}  // namespace vocalith
