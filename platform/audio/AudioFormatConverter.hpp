#pragma once
// Converts PCM audio between formats: any sample type and layout in, non-interleaved 32-bit float
// out, at another rate through libsoxr at its highest quality. The converter pulls its input through
// a callback and is drained by an end-of-stream answer, as the platform's converter is: output keeps
// coming, slice by slice, until what the filter still holds has been flushed.
//
// Channels: output channel c is input channel c; with fewer input channels, mono input feeds every
// output channel and missing channels are silent. Two-channel input to mono output thus keeps the
// first channel, never a downmix.
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

class AudioFormatConverter {
public:
    // Asked for input during convert(); sets the status and, with haveData, returns a buffer of the
    // converter's input format that stays valid until the next call.
    using InputBlock = std::function<const PcmBuffer*(uint32_t framesRequested, ConverterInputStatus& status)>;

    // None when either format is invalid or the output is not non-interleaved 32-bit float.
    static std::unique_ptr<AudioFormatConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~AudioFormatConverter();
    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    const AudioFormat& inputFormat() const { return from_; }
    const AudioFormat& outputFormat() const { return to_; }

    // Fills `output` (its length is set to what was written, up to its capacity). haveData: the
    // output is full and more may follow; inputRanDry: the input answered noDataNow; endOfStream:
    // everything has been delivered; error: `error` says why.
    ConverterOutputStatus convert(PcmBuffer& output, std::string& error, const InputBlock& input);

private:
    struct Resampler;
    AudioFormatConverter(const AudioFormat& from, const AudioFormat& to);
    bool load(const PcmBuffer& input, std::string& error);

    AudioFormat from_;
    AudioFormat to_;
    std::unique_ptr<Resampler> resampler_;  // null when the rates are equal
    std::vector<std::vector<float>> pending_;
    std::size_t pendingOffset_ = 0;
    bool inputEnded_ = false;
    bool drained_ = false;
};

}  // namespace platform
