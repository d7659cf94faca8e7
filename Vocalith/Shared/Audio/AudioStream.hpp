#pragma once
// Cuts a live stream of mono samples into fixed-length, possibly overlapping chunks, each with the
// stream time of its first sample. Chunks are pushed to a bound receiver or pulled by the owner.
// Any thread may write, read or bind; receivers run outside the stream's lock and may call back in.
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "platform/audio/PcmBuffer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vocalith {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

struct AudioStreamErrorCases {
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    struct BufferTooSmall {
        static constexpr Case errorCase = Case::bufferTooSmall;
    };
    struct InvalidChunkSkip {
        static constexpr Case errorCase = Case::invalidChunkSkip;
    };
    struct InvalidChunkDuration {
        static constexpr Case errorCase = Case::invalidChunkDuration;
    };

    using Payload = std::variant<BufferTooSmall, InvalidChunkSkip, InvalidChunkDuration>;
    static std::string describe(const Payload& payload);
};

class AudioStreamError : public CaseError<AudioStreamErrorCases> {
public:
    using CaseError::CaseError;
    bool operator==(const AudioStreamError& other) const { return errorCase() == other.errorCase(); }
};

class AudioStream {
public:
    // A chunk and the stream time of its first sample. May throw; see write().
    using Receiver = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };

    // chunkSkip: none = chunkDuration (no overlap). bufferCapacitySeconds: none = skip + duration.
    explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                         double streamStartTime = 0.0,
                         AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useMostRecent,
                         AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                         double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    int64_t chunkSize() const { return chunkSize_; }
    int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // `atTime` is the stream time at which the written block ends: a later time inserts silence,
    // an earlier one overwrites the newest samples. Then every complete chunk goes to the bound
    // receiver; a receiver's failure ends the write with it (the chunk it was given is consumed).
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // The buffer is converted to mono float at the stream's rate first (AudioConverterError).
    void write(const platform::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);

    // Replaces any earlier receiver. The receiver runs on the writing thread.
    void bind(Receiver receiver);
    // Replaces any earlier receiver with one that gets each chunk on a thread of its own, without
    // the write waiting for it; chunks may then arrive in any order. Failures of the receiver are
    // dropped. The stream joins those threads when it is destroyed.
    void bindAsync(Receiver receiver);
    void unbind();

    std::optional<Chunk> readChunkIfAvailable();

    // Calls `body(chunk, startTime)` with the next chunk (std::vector<float>&) and returns its value,
    // or none when no chunk is complete. The body's failures pass through.
    template <class Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::declval<std::vector<float>&>(), 0.0))> {
        auto next = readChunkIfAvailable();
        if (!next) return std::nullopt;
        return body(next->chunk, next->chunkStartTime);
    }

private:
    void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
    void append(const float* samples, int64_t count);
    void appendZeros(int64_t count, int64_t beforeAdding);
    int64_t prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt, int64_t shiftWriteIndexTo);
    void forgetOldest(int64_t count);
    int64_t appendShift() const;
    // Both need lock_ held.
    bool hasNewChunkLocked() const { return writeIndex_ >= temporaryChunkSize_; }
    Chunk takeChunkLocked();

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    int64_t chunkSize_ = 0;
    int64_t skipSize_ = 0;
    AudioStreamChunkingStrategy chunkingStrategy_;
    int64_t writeIndex_ = 0;
    Receiver callback_;
    int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    mutable std::mutex lock_;
    AudioConverter converter_;

    struct Delivery {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex deliveriesLock_;
    std::list<Delivery> deliveries_;
};

}  // namespace vocalith
