/*
 * Writes PCM buffers to a sound file whose container comes from the path's extension and whose
 * sample type comes from the format. The constructor maps both to libsndfile codes and refuses
 * unsupported pairs before it opens anything. Each write then checks the buffer against the stored
 * format, interleaves the samples if needed and calls the libsndfile function for that sample
 * type. A null file in the handle marks the writer as closed, for write, close and the destructor
 * alike.
 */
#include "platform/audio/AudioFileWriter.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sndfile.h>
#include <string>
#include <vector>

namespace platform {

namespace {

// Compares in lower case, so "TAKE.WAV" counts as WAV. Gives 0 for an unknown or absent extension,
// which the constructor turns into an error.
int containerFor(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold in a non-ASCII name.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // RF64 written with auto-downgrade stays a plain WAV file until it outgrows one.
    if (extension == ".wav" || extension == ".wave") return SF_FORMAT_RF64;
    if (extension == ".aif" || extension == ".aiff" || extension == ".aifc") return SF_FORMAT_AIFF;
    if (extension == ".caf") return SF_FORMAT_CAF;
    if (extension == ".flac") return SF_FORMAT_FLAC;
    return 0;
}

// Gives 0 for a sample type that cannot be stored, with the same meaning as 0 from containerFor.
int subtypeFor(CommonFormat format) {
    switch (format) {
        case CommonFormat::pcmFloat32: return SF_FORMAT_FLOAT;
        case CommonFormat::pcmFloat64: return SF_FORMAT_DOUBLE;
        case CommonFormat::pcmInt16: return SF_FORMAT_PCM_16;
        case CommonFormat::pcmInt32: return SF_FORMAT_PCM_32;
        case CommonFormat::otherFormat: return 0;
    }
    return 0;
}

}  // namespace

struct AudioFileWriter::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);
    }
};

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, const AudioFormat& format)
    : handle_(std::make_unique<Handle>()), path_(path), format_(format) {
    const int container = containerFor(path);
    const int subtype = subtypeFor(format.commonFormat);
    // The limit on the rate is the largest int, so the cast to info.samplerate below cannot
    // overflow.
    if (container == 0 || subtype == 0 || !format.isValid() || format.sampleRate > 2147483647.0 ||
        format.channelCount > 1024) {
        throw AudioFileError("The audio file \"" + path.string() + "\" cannot be written in the format " +
                             format.description());
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = static_cast<int>(format.channelCount);
    info.format = container | subtype;
    // Catches pairs that are known one by one but do not go together, such as FLAC with float
    // samples. It must come before sf_open, which would already have emptied an existing file.
    if (!sf_format_check(&info)) {
        throw AudioFileError("The audio file \"" + path.string() + "\" cannot hold the format " + format.description());
    }
    handle_->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!handle_->file) {
        // No handle exists after a failed open, so the reason is asked for with a null one.
        throw AudioFileError("The audio file \"" + path.string() +
                             "\" could not be opened for writing: " + sf_strerror(nullptr));
    }
    // Has to be set before the first frames are written; libsndfile settles the final header when
    // the file is closed.
    if (container == SF_FORMAT_RF64) sf_command(handle_->file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

AudioFileWriter::~AudioFileWriter() = default;

void AudioFileWriter::write(const PcmBuffer& buffer) {
    if (!handle_->file) throw AudioFileError("The audio file \"" + path_.string() + "\" is closed");
    const AudioFormat& in = buffer.format();
    // The layout is left out of the comparison on purpose: interleaved and planar buffers are both
    // accepted, even in turn.
    if (in.sampleRate != format_.sampleRate || in.channelCount != format_.channelCount ||
        in.commonFormat != format_.commonFormat) {
        throw AudioFileError("The buffer's format " + in.description() + " does not match the audio file \"" +
                             path_.string() + "\"");
    }
    const uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    const uint32_t channels = in.channelCount;
    const uint32_t bytes = in.bytesPerSample();
    // libsndfile takes interleaved frames; the typed calls convert from the buffer's sample type.
    std::vector<std::byte> interleaved(static_cast<std::size_t>(frames) * channels * bytes);
    if (in.interleaved) {
        std::memcpy(interleaved.data(), buffer.planeData(0), interleaved.size());
    } else {
        for (uint32_t c = 0; c < channels; ++c) {
            const auto* plane = static_cast<const std::byte*>(buffer.planeData(c));
            // For stereo Int16, frame 2 of channel 1 goes from byte 2 * 2 = 4 of its plane to byte
            // (2 * 2 + 1) * 2 = 10.
            for (uint32_t i = 0; i < frames; ++i)
                std::memcpy(interleaved.data() + (static_cast<std::size_t>(i) * channels + c) * bytes,
                            plane + static_cast<std::size_t>(i) * bytes, bytes);
        }
    }
    sf_count_t done = 0;
    // The sf_writef calls count frames, not single samples, so the result can be compared with
    // `frames` whatever the channel count.
    switch (in.commonFormat) {
        case CommonFormat::pcmFloat32:
            done = sf_writef_float(handle_->file, reinterpret_cast<const float*>(interleaved.data()), frames);
            break;
        case CommonFormat::pcmFloat64:
            done = sf_writef_double(handle_->file, reinterpret_cast<const double*>(interleaved.data()), frames);
            break;
        case CommonFormat::pcmInt16:
            done = sf_writef_short(handle_->file, reinterpret_cast<const short*>(interleaved.data()), frames);
            break;
        case CommonFormat::pcmInt32:
            done = sf_writef_int(handle_->file, reinterpret_cast<const int*>(interleaved.data()), frames);
            break;
        case CommonFormat::otherFormat: break;
    }
    // A short write counts as a failure, and written_ then leaves out even the frames that did
    // reach the file.
    if (done != static_cast<sf_count_t>(frames)) {
        throw AudioFileError("Writing the audio file \"" + path_.string() + "\" failed: " + sf_strerror(handle_->file));
    }
    written_ += frames;
}

void AudioFileWriter::close() {
    if (handle_->file) sf_close(handle_->file);
    // Clearing the pointer makes a second close harmless and keeps the handle's destructor from
    // closing the file twice.
    handle_->file = nullptr;
}

}  // namespace platform
