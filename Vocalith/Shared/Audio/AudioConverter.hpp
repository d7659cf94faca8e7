#pragma once
// Turns audio of any readable format into mono 32-bit float samples at one target rate: whole
// files or their first samples, PCM buffers and sample arrays. Holds no mutable state: calls may
// run concurrently.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

struct AudioConverterErrorCases {
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    struct ConversionFailed {
        static constexpr Case errorCase = Case::conversionFailed;
        std::optional<std::string> underlying;  // the underlying error's description, if any
    };
    struct SampleBufferCopyFailed {
        static constexpr Case errorCase = Case::sampleBufferCopyFailed;
        int32_t status;  // the platform status code
    };
    struct FailedToCreateConverter {
        static constexpr Case errorCase = Case::failedToCreateConverter;
    };
    struct FailedToCreateBuffer {
        static constexpr Case errorCase = Case::failedToCreateBuffer;
    };
    struct SampleBufferFormatMissing {
        static constexpr Case errorCase = Case::sampleBufferFormatMissing;
    };
    struct FailedToCreateSourceFormat {
        static constexpr Case errorCase = Case::failedToCreateSourceFormat;
    };

    using Payload = std::variant<ConversionFailed, SampleBufferCopyFailed, FailedToCreateConverter,
                                 FailedToCreateBuffer, SampleBufferFormatMissing, FailedToCreateSourceFormat>;
    static std::string describe(const Payload& payload);
};

class AudioConverterError : public CaseError<AudioConverterErrorCases> {
public:
    using CaseError::CaseError;

    static AudioConverterError conversionFailed(std::optional<std::string> underlying) {
        return AudioConverterError(ConversionFailed{std::move(underlying)});
    }
    static AudioConverterError sampleBufferCopyFailed(int32_t status) {
        return AudioConverterError(SampleBufferCopyFailed{status});
    }
    static AudioConverterError failedToCreateConverter() { return AudioConverterError(FailedToCreateConverter{}); }
    static AudioConverterError failedToCreateBuffer() { return AudioConverterError(FailedToCreateBuffer{}); }
    static AudioConverterError sampleBufferFormatMissing() { return AudioConverterError(SampleBufferFormatMissing{}); }
    static AudioConverterError failedToCreateSourceFormat() {
        return AudioConverterError(FailedToCreateSourceFormat{});
    }
};

class AudioConverter {
public:
    // Target: 32-bit float, mono, non-interleaved at `sampleRate` (a positive finite rate;
    // std::invalid_argument otherwise).
    explicit AudioConverter(double sampleRate, bool debug = false);
    // The given target, or 32-bit float mono non-interleaved at 16 kHz when none is given.
    explicit AudioConverter(std::optional<platform::AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const platform::AudioFormat& targetFormat() const { return targetFormat_; }

    // The whole file as mono samples at the target rate. The reader's own errors
    // (platform::AudioFileError) pass through when the file cannot be opened or its first read fails;
    // a file outside isSupportedFileFormat() raises conversionFailed ("Unsupported audio format …").
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // The start of a file: at most `maxSamples` samples at the target rate, and the file's length
    // in seconds as its header gives it.
    struct FilePrefix {
        std::vector<float> samples;
        double fileSeconds = 0;
    };
    // The first `maxSamples` samples of resampleAudioFile(path), bit for bit (all of them for a
    // shorter file), reading only as much of the file as the converter needs for them: a header
    // that claims hours costs what the samples asked for cost. The same errors as resampleAudioFile.
    FilePrefix resampleAudioFilePrefix(const std::filesystem::path& path, std::size_t maxSamples) const;
    // One buffer converted to the target format.
    std::vector<float> resampleBuffer(const platform::PcmBuffer& buffer) const;
    // Mono samples at `sourceRate` resampled to the target rate. A rate other than the target's and
    // outside the files' limits below raises failedToCreateSourceFormat, as a negative one.
    std::vector<float> resample(std::span<const float> samples, double sourceRate) const;
    // The conversion worker: one or two channels through the sample-rate converter (first channel),
    // three or more by averaging the channels and interpolating linearly.
    std::vector<float> convertBuffer(const platform::PcmBuffer& buffer, const platform::AudioFormat& format,
                                     uint32_t outputSliceFrames) const;

    static constexpr uint32_t bufferSliceFrames = 1'048'576;

    // Brings samples to what a recording can hold: PCM of any format spans at most -1 to +1 at full
    // scale. Networks that carry state from chunk to chunk would otherwise let one NaN, infinity or
    // absurd value poison every chunk after it: a non-finite sample becomes silence, a larger one
    // full scale.
    static void makeRecordable(std::span<float> samples);
    // Samples at `sourceRate` (the target's when absent) as a recording holds them, at the target
    // rate: made recordable before resampling, which would spread one NaN over its filter's reach.
    std::vector<float> recordableAtTargetRate(std::span<const float> samples, std::optional<double> sourceRate) const;

    // What an audio file holds in practice. Headers claiming rates or channel counts outside these
    // are refused as unsupported formats: every buffer is sized from them.
    static constexpr double minimumFileSampleRate = 1000;
    static constexpr double maximumFileSampleRate = 768'000;
    static constexpr uint32_t maximumFileChannelCount = 64;
    // True when a file of this rate and channel count is within the limits above.
    static bool isSupportedFileFormat(const platform::AudioFormat& format);
    // Frames per file read and per converter output slice: fixed, whatever the file's header says.
    static constexpr uint32_t fileReadFrames = 65'536;
    static constexpr uint32_t maximumOutputSliceFrames = 1 << 20;

private:
    // A chunk of mono samples valid until the next call; none at the end of the input.
    using NextChunk = std::function<std::optional<std::span<const float>>()>;

    bool isTargetFormat(const platform::AudioFormat& format) const;
    static std::vector<float> extractFloatArray(const platform::PcmBuffer& buffer);
    std::vector<float> linearResample(const platform::PcmBuffer& buffer, const platform::AudioFormat& format) const;
    static std::vector<float> extractMonoFloat32(const platform::PcmBuffer& buffer);
    // Stops pulling chunks once `maxOutputFrames` are out and returns that many.
    std::vector<float> streamResample(double from, double to, int64_t expectedInputFrames, uint32_t maxChunkFrames,
                                      const NextChunk& nextChunk,
                                      std::size_t maxOutputFrames = static_cast<std::size_t>(-1)) const;

    AppLogger logger_{"AudioConverter"};
    platform::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace vocalith
