#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"

#include "platform/accel/BLAS.hpp"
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
constexpr std::int64_t melBlockFrames = LFM3AudioLogMel::blockFrames;
// The folded frame: sums for samples 1 … 200, differences for samples 1 … 199.
constexpr std::int64_t melFoldedEven = melWindow / 2;
constexpr std::int64_t melFoldedOdd = melWindow / 2 - 1;
// Samples are held within ±2^60 (no audio comes near): the folded sums and the transform then stay
// finite, where an infinity of either sign would meet one of the other and give NaN.
constexpr float melSampleBound = 0x1p60f;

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
    // Samples 0 … 200; those after 200 mirror them (the window and the cosines are even about
    // sample 200, the sines odd), exactly, so that the folded products below use this basis.
    for (std::int64_t n = 0; n <= melWindow / 2; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(melWindow));
        for (std::int64_t k = 0; k < melBins; ++k) {
            // Reducing k·n first keeps the angle below 2π, where cos and sin are most accurate.
            const double angle = 2.0 * std::numbers::pi * double((k * n) % melWindow) / double(melWindow);
            float* cosine = tables->basis.data() + k * melWindow;
            float* sine = tables->basis.data() + (melBins + k) * melWindow;
            cosine[n] = float(window * std::cos(angle));
            sine[n] = float(-window * std::sin(angle));
            if (n > 0 && n < melWindow / 2) {
                cosine[melWindow - n] = cosine[n];
                sine[melWindow - n] = -sine[n];
            }
        }
    }
    // Sample 0 has weight 0 and sample 400 − n the weight of sample n (up to the sine's sign): the
    // transform is the cosine rows over samples 1 … 200 times the frame's sums x[n] + x[400 − n]
    // (x[200] alone), and the sine rows over samples 1 … 199 times its differences x[n] − x[400 − n].
    // Half the multiplications of the whole basis, and no less accurate.
    tables->cosineHalf.resize(static_cast<std::size_t>(melBins * melFoldedEven));
    tables->sineHalf.resize(static_cast<std::size_t>(melBins * melFoldedOdd));
    for (std::int64_t k = 0; k < melBins; ++k) {
        std::copy_n(tables->basis.data() + k * melWindow + 1, melFoldedEven,
                    tables->cosineHalf.data() + k * melFoldedEven);
        std::copy_n(tables->basis.data() + (melBins + k) * melWindow + 1, melFoldedOdd,
                    tables->sineHalf.data() + k * melFoldedOdd);
    }
    tables->filters = melFilters(melBands, sampleRate);
    // A triangle covers a few of the 201 bins: the filter bank's product runs over those alone
    // (the zero weights outside would add nothing to a finite power).
    for (std::int64_t m = 0; m < melBands; ++m) {
        const float* row = tables->filters.data() + m * melBins;
        std::int64_t first = 0, end = melBins;
        while (first < end && row[first] == 0.0f) ++first;
        while (end > first && row[end - 1] == 0.0f) --end;
        tables->bandFirst.push_back(first);
        tables->bandCount.push_back(end - first);
    }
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
    return blockAlignedFrames(samples, count, 0);
}

LFM3AudioMelBuffer LFM3AudioLogMel::blockAlignedFrames(const float* samples, std::size_t count,
                                                       std::int64_t skip) const {
    LFM3AudioMelBuffer out;
    if (count < std::size_t(melWindow)) return out;
    const auto total = static_cast<std::int64_t>((count - std::size_t(melWindow)) / std::size_t(melHop) + 1);
    if (total <= skip) return out;
    out.frames = total - skip;
    out.data.resize(static_cast<std::size_t>(melBands * out.frames));

    // One frame per row of the folded windows; the transform has one frame per column, so that
    // the power and the filter bank run along contiguous rows.
    std::vector<float> clean(static_cast<std::size_t>((melBlockFrames - 1) * melHop + melWindow));
    std::vector<float> even(static_cast<std::size_t>(melBlockFrames * melFoldedEven), 0.0f);
    std::vector<float> odd(static_cast<std::size_t>(melBlockFrames * melFoldedOdd), 0.0f);
    std::vector<float> transform(static_cast<std::size_t>(2 * melBins * melBlockFrames));
    std::vector<float> power(static_cast<std::size_t>(melBins * melBlockFrames));
    namespace blas = platform::blas;
    for (std::int64_t start = skip / melBlockFrames * melBlockFrames; start < total; start += melBlockFrames) {
        const std::int64_t f = std::min(melBlockFrames, total - start);
        const float* from = samples + start * melHop;
        const std::int64_t length = (f - 1) * melHop + melWindow;
        for (std::int64_t i = 0; i < length; ++i) {
            // A NaN or infinite sample (a broken decoder, a hostile file) would turn every band of
            // every frame it falls in into NaN; it counts as silence instead.
            const float v = from[i], magnitude = std::fabs(v);
            clean[std::size_t(i)] = magnitude <= melSampleBound                      ? v
                                    : magnitude <= std::numeric_limits<float>::max() ? std::copysign(melSampleBound, v)
                                                                                     : 0.0f;
        }
        for (std::int64_t t = 0; t < f; ++t) {
            const float* x = clean.data() + t * melHop;
            float* sums = even.data() + t * melFoldedEven;
            float* differences = odd.data() + t * melFoldedOdd;
            for (std::int64_t n = 1; n < melWindow / 2; ++n) {
                sums[n - 1] = x[n] + x[melWindow - n];
                differences[n - 1] = x[n] - x[melWindow - n];
            }
            sums[melFoldedEven - 1] = x[melWindow / 2];
        }
        if (f < melBlockFrames) {
            std::fill(even.begin() + f * melFoldedEven, even.end(), 0.0f);
            std::fill(odd.begin() + f * melFoldedOdd, odd.end(), 0.0f);
        }
        blas::cblas_sgemm(blas::Layout::rowMajor, blas::Transpose::noTrans, blas::Transpose::trans, int(melBins),
                          int(melBlockFrames), int(melFoldedEven), 1.0f, tables_->cosineHalf.data(), int(melFoldedEven),
                          even.data(), int(melFoldedEven), 0.0f, transform.data(), int(melBlockFrames));
        blas::cblas_sgemm(blas::Layout::rowMajor, blas::Transpose::noTrans, blas::Transpose::trans, int(melBins),
                          int(melBlockFrames), int(melFoldedOdd), 1.0f, tables_->sineHalf.data(), int(melFoldedOdd),
                          odd.data(), int(melFoldedOdd), 0.0f, transform.data() + melBins * melBlockFrames,
                          int(melBlockFrames));
        // Only the frames asked for go on: a live stream computes a block again as it fills.
        const std::int64_t first = std::max<std::int64_t>(skip - start, 0);
        const std::size_t n = std::size_t(f - first);
        for (std::int64_t k = 0; k < melBins; ++k) {
            const float* re = transform.data() + k * melBlockFrames + first;
            const float* im = re + melBins * melBlockFrames;
            platform::vdsp::vmma(re, re, im, im, power.data() + k * melBlockFrames + first, n);
        }
        for (std::int64_t m = 0; m < melBands; ++m) {
            float* row = out.data.data() + m * out.frames + (start + first - skip);
            std::fill_n(row, n, 0.0f);
            // Bin by bin, each frame's sum in the order of the bins, whatever the block.
            for (std::int64_t l = tables_->bandFirst[std::size_t(m)], end = l + tables_->bandCount[std::size_t(m)];
                 l < end; ++l) {
                const float weight = tables_->filters[std::size_t(m * melBins + l)];
                const float* p = power.data() + l * melBlockFrames + first;
                for (std::size_t t = 0; t < n; ++t) row[t] += weight * p[t];
            }
            platform::vforce::vvlog10f(row, row, n);
            platform::vdsp::vclip(row, -12.0f, std::numeric_limits<float>::max(), row, n);
            platform::vdsp::vsmsa(row, 0.25f, 1.0f, row, n);
        }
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
    const std::int64_t blockStart = emittedFrames_ / melBlockFrames * melBlockFrames;
    const std::int64_t skip = emittedFrames_ - blockStart;
    std::size_t needed = 0;
    if (!isFinal) {
        if (std::int64_t(pending_.size()) < melWindow) return {};
        const std::int64_t available = (std::int64_t(pending_.size()) - melWindow) / melHop + 1;
        if (available <= skip) return {};
        needed = std::size_t(melWindow + melHop * (available - 1));
    } else {
        finished_ = true;
        const std::int64_t lastIndex = (LFM3AudioLogMel::paddedLength(totalSamples_) - melWindow) / melHop;
        const std::int64_t count = lastIndex - emittedFrames_ + 1;
        if (count > 0) {
            needed = std::size_t(melHop * (skip + count - 1) + melWindow);
            if (pending_.size() < needed) pending_.resize(needed, 0.0f);
        }
    }
    LFM3AudioMelBuffer out = mel_.blockAlignedFrames(pending_.data(), needed, skip);
    emittedFrames_ += out.frames;
    if (finished_) {
        pending_.clear();
        pending_.shrink_to_fit();
    } else {
        const std::int64_t nextBlockStart = emittedFrames_ / melBlockFrames * melBlockFrames;
        pending_.erase(pending_.begin(), pending_.begin() + (nextBlockStart - blockStart) * melHop);
    }
    return out;
}

}  // namespace vocalith
