#pragma once
// Random-access, read-only sequences of mono 32-bit float samples, in memory or on disk, and the
// names of the two capture streams.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

enum class AudioSource { microphone, system };

struct AudioSourceErrorCases {
    enum class Case { processingFailed };

    struct ProcessingFailed {
        static constexpr Case errorCase = Case::processingFailed;
        std::string reason;
    };

    using Payload = std::variant<ProcessingFailed>;
    static std::string describe(const Payload& payload);
};

class AudioSourceError : public CaseError<AudioSourceErrorCases> {
public:
    using CaseError::CaseError;
    static AudioSourceError processingFailed(const std::string& reason) {
        return AudioSourceError(ProcessingFailed{reason});
    }
};

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual int64_t sampleCount() const = 0;
    // Writes the samples at positions offset … offset + count − 1 that exist to the matching places
    // of `into` (sample offset + k goes to into[k]); the other places keep their values. Never fails.
    virtual void copySamples(float* into, int64_t offset, int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }
    void copySamples(float* into, int64_t offset, int64_t count) const override;

    std::vector<float> samples;
};

// Samples the caller holds, read where they lie: the caller keeps them alive, unchanged, for as
// long as the source is used (a blocking call over the caller's own array).
class SpanAudioSampleSource final : public AudioSampleSource {
public:
    explicit SpanAudioSampleSource(std::span<const float> samples) : samples_(samples) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(float* into, int64_t offset, int64_t count) const override;

private:
    std::span<const float> samples_;
};

// Another source's samples as a recording holds them (AudioConverter::makeRecordable): a sample that
// is not finite reads as silence, one beyond full scale as full scale. Places past the source's
// samples keep their values, as every source leaves them.
class RecordableAudioSampleSource final : public AudioSampleSource {
public:
    explicit RecordableAudioSampleSource(std::shared_ptr<const AudioSampleSource> source)
        : source_(std::move(source)) {}
    int64_t sampleCount() const override { return source_->sampleCount(); }
    void copySamples(float* into, int64_t offset, int64_t count) const override;

private:
    std::shared_ptr<const AudioSampleSource> source_;
};

// Where the samples of a WAV file lie, when it is 16-bit PCM mono at the required rate.
struct PcmWavLayout {
    int64_t dataOffset = 0;
    int64_t sampleCount = 0;

    static std::optional<PcmWavLayout> parse(std::span<const uint8_t> data, int64_t sampleRate);
    // The same for an open file of `fileSize` bytes, reading only its chunk headers with pread(2):
    // none when the file is not such a WAV or ends while being read.
    static std::optional<PcmWavLayout> read(int fd, int64_t fileSize, int64_t sampleRate);
    bool operator==(const PcmWavLayout&) const = default;
};

// Samples in a file on disk: a 16-bit PCM WAV file read in place, or a raw float file made by
// converting the input. Copies share the open file. Reads use pread(2), so a file that shrinks
// under the process yields fewer samples, never a crash.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    struct Encoding {
        enum class Kind { pcm16, float32 };
        Kind kind = Kind::float32;
        int64_t dataOffset = 0;  // pcm16 only

        static Encoding pcm16(int64_t dataOffset) { return {Kind::pcm16, dataOffset}; }
        static Encoding float32() { return {Kind::float32, 0}; }
        bool operator==(const Encoding&) const = default;
    };

    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* into, int64_t offset, int64_t count) const override;
    // Removes the converted file this source owns; a source read in place touches nothing.
    void cleanup() const;

    const Encoding& encoding() const { return encoding_; }
    const std::optional<std::filesystem::path>& temporaryFileURL() const { return temporaryFileURL_; }

private:
    friend class AudioSourceFactory;
    struct File;
    DiskBackedAudioSampleSource(std::shared_ptr<const File> file, Encoding encoding,
                                std::optional<std::filesystem::path> temporaryFileURL, int64_t sampleCount);

    std::shared_ptr<const File> file_;
    Encoding encoding_;
    std::optional<std::filesystem::path> temporaryFileURL_;
    int64_t sampleCount_;
};

}  // namespace vocalith
