/*
 * Turns audio buffers, sample arrays and files into float samples at the target rate. Buffers of
 * one or two channels pass through a platform converter, while those with three or more are
 * averaged to mono and interpolated by hand. Arrays and files share streamResample(), which pulls
 * chunks from a callback and drains the converter slice by slice; the file path first reduces each
 * block it reads to mono at the file's own rate. Converters are created per call, so no filter
 * state passes from one call to the next. Failures surface as AudioConverterError, except for
 * invalid constructor arguments and errors raised by the file reader.
 */
#include "Vocalith/Shared/Audio/AudioConverter.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormatConverter.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace vocalith {

using platform::AudioFormat;
using platform::AudioFormatConverter;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PcmBuffer;

// ---- Errors

std::string AudioConverterErrorCases::describe(const Payload& payload) {
    // The variant's index is cast straight to Case, so the enumerators and the payload
    // alternatives must stay in the same order. The empty string at the end is returned only if
    // the index matches no case.
    switch (static_cast<Case>(payload.index())) {
        case Case::conversionFailed:
            return "Audio conversion failed: " +
                   std::get<ConversionFailed>(payload).underlying.value_or("Unknown error");
        case Case::sampleBufferCopyFailed:
            return "Failed to copy samples from CMSampleBuffer (status: " +
                   std::to_string(std::get<SampleBufferCopyFailed>(payload).status) + ")";
        case Case::failedToCreateConverter: return "Failed to create audio converter";
        case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
        case Case::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
        case Case::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return "";
}

// ---- Construction

namespace {

// A rate for which no format can be made stops the construction, so a converter never exists
// without a usable target.
AudioFormat monoTarget(double sampleRate) {
    auto format = AudioFormat::monoFloat32(sampleRate);
    if (!format) throw std::invalid_argument("AudioConverter needs a positive, finite target sample rate");
    return *format;
}

// ceil(ratio × frames) as a frame count, saturated so that huge or odd rates cannot overflow.
int64_t scaledFrames(double ratio, double frames) {
    // Rounds up so that a partial frame still gets room: 0.5 × 4801 = 2400.5 gives 2401. The
    // negated comparison also catches NaN, which becomes 0, and anything from 2^40 upwards is held
    // there, since casting a larger double could overflow.
    const double value = std::ceil(ratio * frames);
    if (!(value > 0)) return 0;
    return value >= 0x1p40 ? int64_t(1) << 40 : static_cast<int64_t>(value);
}

// Reservations follow lengths from file headers: keep them sane, the vector grows past them if needed.
std::size_t reservation(int64_t frames) {
    // The ceiling is 2^26 frames, or 256 MiB of floats. This limits only the memory reserved up
    // front, not the length of the result.
    return static_cast<std::size_t>(std::clamp<int64_t>(frames, 0, int64_t(1) << 26));
}

// Takes channel 0 only. A buffer without float data or without frames adds nothing.
void append(std::vector<float>& result, const PcmBuffer& buffer) {
    const float* channel = buffer.floatChannelData(0);
    if (channel && buffer.frameLength() > 0) result.insert(result.end(), channel, channel + buffer.frameLength());
}

}  // namespace

AudioConverter::AudioConverter(double sampleRate, bool debug) : targetFormat_(monoTarget(sampleRate)), debug_(debug) {}

// Without a format the target is 16000 Hz mono float. A format passed in is checked in the body,
// after the member has been set; the default was already checked by monoTarget().
AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : monoTarget(16000)), debug_(debug) {
    if (!targetFormat_.isValid()) throw std::invalid_argument("AudioConverter needs a valid target format");
}

// ---- Buffers

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::extractFloatArray(const PcmBuffer& buffer) {
    std::vector<float> result;
    append(result, buffer);
    return result;
}

void AudioConverter::makeRecordable(std::span<float> samples) {
    // Finiteness is tested first because clamp would let NaN through. So 1.7 becomes 1, but
    // infinity becomes 0, as NaN does.
    for (float& sample : samples) sample = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
}

std::vector<float> AudioConverter::recordableAtTargetRate(std::span<const float> samples,
                                                          std::optional<double> sourceRate) const {
    std::vector<float> recordable(samples.begin(), samples.end());
    // Cleaned before resampling, because a single NaN would otherwise spread into every output
    // sample computed from it.
    makeRecordable(recordable);
    // A missing source rate means the samples are taken to be at the target rate already.
    if (!sourceRate || *sourceRate == targetFormat_.sampleRate) return recordable;
    return resample(recordable, *sourceRate);
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    // A buffer already in the target format is copied as it is, with no converter involved.
    if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
    return convertBuffer(buffer, targetFormat_, bufferSliceFrames);
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& format,
                                                 uint32_t outputSliceFrames) const {
    // Three or more channels never reach the platform converter; they are mixed down to mono by
    // hand.
    if (buffer.format().channelCount >= 3) return linearResample(buffer, format);

    auto converter = AudioFormatConverter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    const int64_t estimate = scaledFrames(format.sampleRate / buffer.format().sampleRate, buffer.frameLength());
    // Room for the estimate plus 4096 spare frames, limited to the slice size but never below
    // 4096. An estimate of 4000 asks for 8096 if the slice allows it. Too small a buffer loses
    // nothing, because the loop below keeps draining.
    const int64_t capacity = std::max<int64_t>(4096, std::min<int64_t>(estimate + 4096, outputSliceFrames));
    auto output = PcmBuffer::make(format, static_cast<uint32_t>(capacity));
    if (!output) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(reservation(estimate));

    // A fresh converter that gets the whole buffer once and is then drained: nothing carries over
    // from one buffer to the next.
    bool handedOver = false;
    const AudioFormatConverter::InputBlock input = [&](uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
        // The second request is answered with end of stream, not with "no data now", which tells
        // the converter to flush the frames its filter still holds.
        if (handedOver) {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        }
        handedOver = true;
        status = ConverterInputStatus::haveData;
        return &buffer;
    };
    for (;;) {
        std::string error;
        const ConverterOutputStatus status = converter->convert(*output, error, input);
        if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
        // Appended before the end test, because the call that reports the end may still deliver
        // frames.
        append(result, *output);
        if (status == ConverterOutputStatus::endOfStream) break;
    }
    if (debug_) {
        const double ratio = buffer.frameLength() == 0 ? 0.0 : double(result.size()) / double(buffer.frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " + decimalText(ratio));
    }
    return result;
}

// Averages the channels and then interpolates linearly between neighbouring samples. The result is
// always mono; of the requested format only the sample rate is used.
std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& format) const {
    const uint32_t channels = buffer.format().channelCount;
    if (!buffer.floatChannelData(0)) throw AudioConverterError::failedToCreateBuffer();
    const std::size_t n = buffer.frameLength();

    std::vector<float> mono(buffer.floatChannelData(0), buffer.floatChannelData(0) + n);
    for (uint32_t c = 1; c < channels; ++c)
        platform::vdsp::vadd(mono.data(), buffer.floatChannelData(c), mono.data(), n);
    // Scaling by 1/channels turns the sum into a mean, so channels that each stay within -1 to 1
    // cannot mix to a value outside it, apart from rounding.
    platform::vdsp::vsmul(mono.data(), 1.0f / static_cast<float>(channels), mono.data(), n);

    const double inputRate = buffer.format().sampleRate;
    if (inputRate == format.sampleRate) return mono;
    const double ratio = inputRate / format.sampleRate;
    // Truncated, so a final fraction of a sample is dropped: 10 frames from 48000 Hz to 16000 Hz
    // have ratio 3 and give 3 samples, taken at positions 0, 3 and 6.
    const auto m = static_cast<std::size_t>(double(n) / ratio);
    std::vector<float> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        // The output index is mapped back to a place in the input. From 24000 Hz to 16000 Hz the
        // ratio is 1.5, so sample 1 lies at 1.5 and is the mean of inputs 1 and 2.
        const double position = ratio * double(i);
        const auto index = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - double(index));
        // The last input sample has no right-hand neighbour and is repeated: doubling the rate of
        // 4 samples puts output 7 at position 3.5, which takes input 3. The zero branch guards
        // against reading past the end.
        if (index + 1 < n)
            out[i] = (1 - fraction) * mono[index] + mono[index + 1] * fraction;
        else if (index < n)
            out[i] = mono[index];
        else
            out[i] = 0;
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " + decimalText(inputRate) +
                      "Hz → " + decimalText(format.sampleRate) + "Hz");
    }
    return out;
}

// ---- Arrays and files

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate) const {
    // Both early returns come before the range check, so an empty array is accepted with any rate,
    // and a rate equal to the target passes even outside the file limits.
    if (samples.empty()) return {};
    if (sourceRate == targetFormat_.sampleRate) return {samples.begin(), samples.end()};
    // The caller's rate sizes the output: 1 Hz would turn a thousand samples into sixteen million.
    if (!(sourceRate >= minimumFileSampleRate && sourceRate <= maximumFileSampleRate))
        throw AudioConverterError::failedToCreateSourceFormat();
    // The array is fed in slices, so the converter's input buffer stays bounded however long the
    // array is. Each chunk is a view into the caller's samples, which must outlive the call, and
    // the last one may be shorter.
    const std::size_t slice = std::min<std::size_t>(samples.size(), bufferSliceFrames);
    std::size_t offset = 0;
    return streamResample(sourceRate, targetFormat_.sampleRate, static_cast<int64_t>(samples.size()),
                          static_cast<uint32_t>(slice), [&]() -> std::optional<std::span<const float>> {
                              if (offset >= samples.size()) return std::nullopt;
                              const std::size_t n = std::min(slice, samples.size() - offset);
                              const auto chunk = samples.subspan(offset, n);
                              offset += n;
                              return chunk;
                          });
}

// The callback returns a chunk, or nothing at the end. A chunk may be empty, but when the rates
// differ it must not exceed maxChunkFrames. expectedInputFrames only sizes the reservation and
// feeds the debug line, so a wrong estimate does not change the samples.
std::vector<float> AudioConverter::streamResample(double from, double to, int64_t expectedInputFrames,
                                                  uint32_t maxChunkFrames, const NextChunk& nextChunk,
                                                  std::size_t maxOutputFrames) const {
    std::vector<float> result;
    result.reserve(std::min(reservation(scaledFrames(to / from, double(expectedInputFrames)) + 4096), maxOutputFrames));
    // Stopped early, the samples out so far are those a whole conversion begins with: the converter
    // has had the same chunks in the same order, and what it gives never depends on later input.
    const auto full = [&] { return result.size() >= maxOutputFrames; };

    // Equal rates need no converter: chunks are joined as they come, and the last one is trimmed
    // if it runs past the limit.
    if (from == to) {
        while (!full()) {
            const auto chunk = nextChunk();
            if (!chunk) break;
            result.insert(result.end(), chunk->begin(), chunk->end());
        }
        if (full()) result.resize(maxOutputFrames);
        return result;
    }

    const auto inputFormat = AudioFormat::monoFloat32(from);
    const auto outputFormat = AudioFormat::monoFloat32(to);
    if (!inputFormat || !outputFormat) throw AudioConverterError::failedToCreateSourceFormat();
    auto converter = AudioFormatConverter::make(*inputFormat, *outputFormat);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    // At least one frame, so that a chunk size of zero does not ask for an empty buffer.
    const uint32_t inputFrames = std::max<uint32_t>(1, maxChunkFrames);
    auto input = PcmBuffer::make(*inputFormat, inputFrames);
    // The converter is drained in slices, so the output need not hold all that one chunk yields.
    const int64_t outputFrames =
        std::min<int64_t>(scaledFrames(to / from, inputFrames) + 4096, maximumOutputSliceFrames);
    auto output = PcmBuffer::make(*outputFormat, static_cast<uint32_t>(outputFrames));
    if (!input || !output) throw AudioConverterError::failedToCreateBuffer();

    bool exhausted = false;
    // An exception from the callback is stored here instead of being thrown through the
    // converter's own code, and rethrown once convert() has returned.
    std::exception_ptr recorded;
    const AudioFormatConverter::InputBlock block = [&](uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
        // Set in advance for every way out of the loop except the one that delivers data. Once
        // exhausted is set, later requests get the same answer and nextChunk is not called again.
        status = ConverterInputStatus::endOfStream;
        while (!exhausted) {
            std::optional<std::span<const float>> chunk;
            try {
                chunk = nextChunk();
            } catch (...) {
                recorded = std::current_exception();
                exhausted = true;
                break;
            }
            if (!chunk) {
                exhausted = true;
                break;
            }
            // An empty chunk is not the end, so the next one is fetched at once; the source must
            // therefore finish by returning nothing, or this would loop forever.
            if (chunk->empty()) continue;
            // The copy below has no bounds check of its own, so a chunk larger than the buffer
            // must be refused here.
            if (chunk->size() > input->frameCapacity() || !input->floatChannelData(0)) {
                recorded = std::make_exception_ptr(AudioConverterError::failedToCreateBuffer());
                exhausted = true;
                break;
            }
            std::copy(chunk->begin(), chunk->end(), input->floatChannelData(0));
            input->setFrameLength(static_cast<uint32_t>(chunk->size()));
            status = ConverterInputStatus::haveData;
            return input.get();
        }
        return nullptr;
    };
    while (!full()) {
        std::string error;
        const ConverterOutputStatus status = converter->convert(*output, error, block);
        // Must come before the status is used: a failed callback tells the converter end of
        // stream, so without this check the truncated audio would pass for a complete result.
        if (recorded) std::rethrow_exception(recorded);
        if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
        append(result, *output);
        if (status == ConverterOutputStatus::endOfStream) break;
    }
    // The last slice may overshoot the limit, so the surplus is cut off. With a limit of 0 the
    // loop is never entered and the result is empty.
    if (full()) result.resize(maxOutputFrames);
    if (debug_) {
        logger_.debug("Audio resample: " + std::to_string(expectedInputFrames) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      decimalText(double(result.size()) / double(std::max<int64_t>(1, expectedInputFrames))));
    }
    return result;
}

// Changes layout and sample type but not the rate, so an output as large as the input buffer's
// capacity holds the result and a single convert call is enough. Buffers that are already mono,
// float and non-interleaved skip the converter.
std::vector<float> AudioConverter::extractMonoFloat32(const PcmBuffer& buffer) {
    if (buffer.frameLength() == 0) return {};
    const AudioFormat& format = buffer.format();
    if (format.commonFormat == platform::CommonFormat::pcmFloat32 && format.channelCount == 1 && !format.interleaved) {
        return extractFloatArray(buffer);
    }
    const auto mono = AudioFormat::monoFloat32(format.sampleRate);
    if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
    auto converter = AudioFormatConverter::make(format, *mono);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    auto output = PcmBuffer::make(*mono, buffer.frameCapacity());
    if (!output) throw AudioConverterError::failedToCreateBuffer();
    bool handedOver = false;
    std::string error;
    const auto status = converter->convert(*output, error, [&](uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        // Status and pointer are both chosen from the flag before it is set, so the first request
        // gets the buffer and later ones get end of stream.
        s = handedOver ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
        const PcmBuffer* given = handedOver ? nullptr : &buffer;
        handedOver = true;
        return given;
    });
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    return extractFloatArray(*output);
}

bool AudioConverter::isSupportedFileFormat(const AudioFormat& format) {
    // The limits are inclusive, and a NaN rate fails both comparisons.
    return format.sampleRate >= minimumFileSampleRate && format.sampleRate <= maximumFileSampleRate &&
           format.channelCount >= 1 && format.channelCount <= maximumFileChannelCount;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    // The largest size_t serves as "no limit", so the whole file is converted.
    return resampleAudioFilePrefix(path, static_cast<std::size_t>(-1)).samples;
}

AudioConverter::FilePrefix AudioConverter::resampleAudioFilePrefix(const std::filesystem::path& path,
                                                                   std::size_t maxSamples) const {
    platform::AudioFile file(path);
    // Checked before the rate is used to size buffers, so an absurd value in a file header is
    // refused first.
    if (!isSupportedFileFormat(file.processingFormat()))
        throw AudioConverterError::conversionFailed("Unsupported audio format " +
                                                    file.processingFormat().description());
    const double rate = file.sampleRate();
    // About a second per read, but never more frames than fileReadFrames.
    const auto chunk = static_cast<uint32_t>(std::clamp(std::floor(rate), 4096.0, double(fileReadFrames)));
    auto reading = PcmBuffer::make(file.processingFormat(), chunk);
    if (!reading) throw AudioConverterError::failedToCreateBuffer();

    bool readBefore = false;
    // Lives outside the callback because the returned span points into it. It is overwritten by
    // the next call, which is fine since streamResample() copies each chunk before asking for
    // another.
    std::vector<float> samples;
    FilePrefix prefix;
    // The length of the whole file, even when maxSamples cuts the samples short, so a caller can
    // tell how much was left out.
    prefix.fileSeconds = double(file.length()) / rate;
    prefix.samples = streamResample(
        rate, targetFormat_.sampleRate, file.length(), chunk,
        [&]() -> std::optional<std::span<const float>> {
            if (file.framePosition() >= file.length()) return std::nullopt;
            const int64_t remaining = file.length() - file.framePosition();
            try {
                file.read(*reading, static_cast<uint32_t>(std::min<int64_t>(remaining, chunk)));
            } catch (const platform::AudioFileError& error) {
                // A failure on the very first read means the file gave nothing, so it is passed on
                // as an error. After one good read, the audio obtained so far is kept and the
                // stream simply ends.
                if (!readBefore) throw;
                // Keep what was read; the rest of the file is lost, so say so.
                logger_.warning("Reading " + path.string() + " stopped early after " +
                                std::to_string(file.framePosition()) + " frames: " + error.what());
                return std::nullopt;
            }
            readBefore = true;
            // A read that yields no frames ends the stream. Passing on an empty chunk instead
            // would make streamResample() ask again, without end if the position does not advance.
            if (reading->frameLength() == 0) return std::nullopt;
            samples = extractMonoFloat32(*reading);
            return std::span<const float>(samples);
        },
        maxSamples);
    return prefix;
}

}  // namespace vocalith
