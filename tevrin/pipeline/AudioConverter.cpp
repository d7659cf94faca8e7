/*
 * Maps frames between two fixed formats by a strategy chosen once, in the constructor. convert()
 * switches on that choice: the simple kinds work directly on the caller's runs, while a
 * composition passes the frame through two nested converters with an intermediate buffer between
 * them. Resamplers are kept per channel from call to call, so one converter should serve one
 * stream, with its frames in order.
 */
#include "tevrin/pipeline/AudioConverter.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>

namespace tevrin {
namespace {

// Frames are compared before channels: 2 × 480 to 1 × 480 is a Downmix, to 2 × 160 a Resample, and
// to 1 × 160, where both differ, a Composition.
AudioConverter::Kind kindFor(std::size_t srcChannels, std::size_t srcFrames, std::size_t dstChannels,
                             std::size_t dstFrames) {
    using Kind = AudioConverter::Kind;
    if (srcFrames == dstFrames) {
        if (srcChannels == dstChannels) return Kind::Copy;
        return srcChannels < dstChannels ? Kind::Upmix : Kind::Downmix;
    }
    return srcChannels == dstChannels ? Kind::Resample : Kind::Composition;
}

void requireRuns(std::size_t count, std::size_t needed) { check(count >= needed, "too few channel runs"); }

}  // namespace

AudioConverter::AudioConverter(std::size_t srcChannels, std::size_t srcFrames, std::size_t dstChannels,
                               std::size_t dstFrames)
    : kind_(kindFor(srcChannels, srcFrames, dstChannels, dstFrames)),
      srcChannels_(srcChannels),
      srcFrames_(srcFrames),
      dstChannels_(dstChannels),
      dstFrames_(dstFrames) {
    switch (kind_) {
        case Kind::Copy:
        case Kind::Upmix:
        case Kind::Downmix: break;
        case Kind::Resample:
            resamplers_.reserve(srcChannels);
            for (std::size_t c = 0; c < srcChannels; ++c) resamplers_.emplace_back(srcFrames, dstFrames);
            break;
        case Kind::Composition:
            // Mixing down first leaves fewer channels to resample: 2 × 480 to 1 × 160 goes through
            // 1 × 480. Each nested converter changes just one dimension, so neither is itself a
            // composition.
            if (srcChannels > dstChannels) {
                first_ = std::make_unique<AudioConverter>(srcChannels, srcFrames, dstChannels, srcFrames);
                second_ = std::make_unique<AudioConverter>(dstChannels, srcFrames, dstChannels, dstFrames);
                intermediate_ = std::make_unique<ChannelBuffer>(srcFrames, dstChannels, 1);
            } else {
                // With more output channels the resampling comes first: 1 × 160 to 2 × 480 goes
                // through 1 × 480.
                first_ = std::make_unique<AudioConverter>(srcChannels, srcFrames, srcChannels, dstFrames);
                second_ = std::make_unique<AudioConverter>(srcChannels, dstFrames, dstChannels, dstFrames);
                intermediate_ = std::make_unique<ChannelBuffer>(dstFrames, srcChannels, 1);
            }
            // The views are built once so that convert() can pass them on for each frame. They
            // point into intermediate_, so that buffer must live as long as they do.
            for (std::size_t c = 0; c < first_->dstChannels_; ++c) {
                intermediateViews_.push_back(intermediate_->channel(c).first(first_->dstFrames_));
                intermediateReadViews_.push_back(intermediateViews_.back());
            }
            break;
    }
}

AudioConverter::~AudioConverter() = default;
// A move hands over the pointer to the intermediate buffer and not the buffer itself, so the
// stored views stay valid in the new owner.
AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;

void AudioConverter::convert(std::span<const std::span<const float>> src, std::span<const std::span<float>> dst) {
    switch (kind_) {
        case Kind::Copy:
            requireRuns(src.size(), srcChannels_);
            requireRuns(dst.size(), srcChannels_);
            for (std::size_t c = 0; c < srcChannels_; ++c) {
                // The runs are compared with each other, not with srcFrames_, and are copied at
                // their full length.
                check(src[c].size() == dst[c].size(), "copy runs of unequal length");
                std::copy(src[c].begin(), src[c].end(), dst[c].begin());
            }
            return;
        case Kind::Upmix:
            requireRuns(src.size(), 1);
            requireRuns(dst.size(), dstChannels_);
            check(src[0].size() >= dstFrames_, "input run too short");
            for (std::size_t c = 0; c < dstChannels_; ++c) check(dst[c].size() >= dstFrames_, "output run too short");
            for (std::size_t i = 0; i < dstFrames_; ++i) {
                for (std::size_t c = 0; c < dstChannels_; ++c) dst[c][i] = src[0][i];
            }
            return;
        case Kind::Downmix: {
            requireRuns(src.size(), srcChannels_);
            requireRuns(dst.size(), 1);
            for (std::size_t c = 0; c < srcChannels_; ++c) check(src[c].size() >= srcFrames_, "input run too short");
            check(dst[0].size() >= srcFrames_, "output run too short");
            // Equal weights keep the mix within the range of its inputs: 0.2 and 0.6 give 0.4.
            const float scale = 1.0f / static_cast<float>(srcChannels_);
            for (std::size_t i = 0; i < srcFrames_; ++i) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < srcChannels_; ++c) sum += src[c][i];
                dst[0][i] = scale * sum;
            }
            return;
        }
        case Kind::Resample:
            requireRuns(src.size(), resamplers_.size());
            requireRuns(dst.size(), resamplers_.size());
            for (std::size_t c = 0; c < resamplers_.size(); ++c) {
                check(src[c].size() >= srcFrames_, "input run too short");
                resamplers_[c].resample(src[c].first(srcFrames_), dst[c]);
            }
            return;
        case Kind::Composition:
            // first_ fills the memory that second_ then reads through the read-only views.
            first_->convert(src, intermediateViews_);
            second_->convert(intermediateReadViews_, dst);
            return;
    }
}

}  // namespace tevrin
