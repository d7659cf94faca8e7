/*
 * Opens a sound file through libsndfile and hands out its frames in order as non-interleaved
 * 32-bit float. The constructor does the checking, so an object that exists has an open handle and
 * a valid processing format. Reads go through the scratch vector interleaved_, because libsndfile
 * delivers interleaved samples while the buffer has a plane per channel. A successful read moves
 * position_ on by the frames it got.
 */
#include "platform/audio/AudioFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Closes the file as well when a later check in the constructor throws, since handle_ is already
// built by then.
struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);
    }
};

AudioFile::AudioFile(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()), path_(path) {
    SF_INFO info{};
    // Opened without waiting and read only when it is a plain file: a named pipe would block the
    // open until some writer came, a device would be read for ever.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw AudioFileError("The audio file \"" + path.string() + "\" could not be opened: " + std::strerror(errno));
    // The open descriptor is checked, not the path, so the file tested is the file read.
    // O_NONBLOCK comes off again once the file is known to be plain.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        throw AudioFileError("The audio file \"" + path.string() + "\" could not be opened: it is no regular file");
    }
    // SF_TRUE passes the descriptor to libsndfile, so sf_close closes it too.
    handle_->file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!handle_->file) {
        throw AudioFileError("The audio file \"" + path.string() + "\" could not be opened: " + sf_strerror(nullptr));
    }
    // A negative channel count becomes 0, which make refuses, instead of wrapping to a huge
    // unsigned number.
    auto format = AudioFormat::make(CommonFormat::pcmFloat32, info.samplerate,
                                    static_cast<uint32_t>(std::max(info.channels, 0)), false);
    if (!format || info.frames < 0) {
        throw AudioFileError("The audio file \"" + path.string() + "\" has no valid audio format");
    }
    processingFormat_ = *format;
    length_ = info.frames;
}

AudioFile::~AudioFile() = default;

void AudioFile::read(PcmBuffer& into, uint32_t frames) {
    if (!(into.format() == processingFormat_)) {
        throw AudioFileError("The reading buffer of \"" + path_.string() + "\" is not in the processing format");
    }
    const uint32_t wanted = std::min(frames, into.frameCapacity());
    const uint32_t channels = processingFormat_.channelCount;
    interleaved_.resize(static_cast<std::size_t>(wanted) * channels);
    const sf_count_t got = wanted == 0 ? 0 : sf_readf_float(handle_->file, interleaved_.data(), wanted);
    // A short count is also how the end of the file shows, so it is a failure only when libsndfile
    // has an error set. position_ then stays where it was.
    if (got < static_cast<sf_count_t>(wanted) && sf_error(handle_->file) != SF_ERR_NO_ERROR) {
        into.setFrameLength(0);
        throw AudioFileError("Reading the audio file \"" + path_.string() + "\" failed: " + sf_strerror(handle_->file));
    }
    const auto n = static_cast<uint32_t>(std::max<sf_count_t>(got, 0));
    for (uint32_t c = 0; c < channels; ++c) {
        float* plane = into.floatChannelData(c);
        // In stereo, frame 3 of channel 1 comes from index 3 * 2 + 1 = 7.
        for (uint32_t i = 0; i < n; ++i) plane[i] = interleaved_[static_cast<std::size_t>(i) * channels + c];
    }
    into.setFrameLength(n);
    position_ += n;
}

}  // namespace platform
