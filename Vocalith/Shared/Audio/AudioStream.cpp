/*
 * Keeps samples in one linear buffer whose first element lies at stream time bufferStartTime_ and
 * whose filled length is writeIndex_. A write lines its block up with the given end time, appends
 * it and, with a receiver bound, takes out complete chunks one by one. Dropping old samples shifts
 * the rest to the front and advances the start time by the same count, so the two must change
 * together. lock_ guards this state; deliveriesLock_ guards the threads started for bindAsync().
 */
#include "Vocalith/Shared/Audio/AudioStream.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

namespace {

// Rounded half away from zero; none when the value is not finite or too large to count samples.
std::optional<int64_t> roundedCount(double value) {
    const double rounded = std::round(value);
    if (!std::isfinite(rounded) || std::fabs(rounded) > 0x1p53) return std::nullopt;
    return static_cast<int64_t>(rounded);
}

}  // namespace

std::string AudioStreamErrorCases::describe(const Payload& payload) {
    // The cast holds only while Case lists its names in the order of the Payload alternatives.
    switch (static_cast<Case>(payload.index())) {
        case Case::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
        case Case::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
        case Case::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return "AudioStreamError";
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy),
      converter_([&] {
          // Checked before the converter needs a usable rate.
          const auto size = roundedCount(chunkDuration * sampleRate);
          if (!size || *size < 1) throw AudioStreamError(AudioStreamError::InvalidChunkDuration{});
          return sampleRate;
      }()) {
    chunkSize_ = *roundedCount(chunkDuration_ * sampleRate_);
    const auto skip = roundedCount(chunkSkip_ * sampleRate_);
    // A skip of 0 would leave a full chunk behind after each take, so the delivery loop would not
    // end; a skip above the chunk size would make the overlap negative.
    if (!skip || *skip < 1 || *skip > chunkSize_) throw AudioStreamError(AudioStreamError::InvalidChunkSkip{});
    skipSize_ = *skip;
    const auto capacity = roundedCount(bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration_) * sampleRate_);
    if (!capacity || *capacity < chunkSize_) throw AudioStreamError(AudioStreamError::BufferTooSmall{});
    buffer_.assign(static_cast<std::size_t>(*capacity), 0.0f);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // Counts the overlap as silence already written before the stream's start. With 1 s
            // chunks and a 0.25 s skip at 16000 Hz, writeIndex_ starts at 12000 and the buffer at
            // -0.75 s, so 4000 samples complete the first chunk.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

AudioStream::~AudioStream() {
    std::lock_guard guard(deliveriesLock_);
    deliveries_.clear();  // joins the delivery threads
}

bool AudioStream::hasNewChunk() const {
    std::lock_guard guard(lock_);
    return hasNewChunkLocked();
}

// ---- Buffer bookkeeping (lock_ held)

void AudioStream::forgetOldest(int64_t count) {
    // A count above writeIndex_ leaves it negative, which means that many samples of the incoming
    // block must be dropped too.
    if (count < writeIndex_) {
        std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
    }
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Makes room for count samples and returns how many of them, taken from the block's end, are to be
// stored at writeIndex_. With cap and shift at 100, 50 samples held and 200 coming, 150 are
// forgotten, writeIndex_ goes to -100 and then 0, and the last 100 are stored.
int64_t AudioStream::prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt,
                                                      int64_t shiftWriteIndexTo) {
    int64_t end = writeIndex_ + count;
    if (end > cappingWriteIndexAt) {
        forgetOldest(end - shiftWriteIndexTo);
        end = shiftWriteIndexTo;
    }
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const int64_t added = count + writeIndex_;
    writeIndex_ = 0;
    return added;
}

// On overflow, useMostRecent keeps just enough for the next chunk, the other strategy a full
// buffer.
int64_t AudioStream::appendShift() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                           : static_cast<int64_t>(buffer_.size());
}

void AudioStream::append(const float* samples, int64_t count) {
    const auto capacity = static_cast<int64_t>(buffer_.size());
    const int64_t added = prepareToAppendAndReturnNumAdded(count, capacity, appendShift());
    if (added <= 0) return;
    std::copy_n(samples + (count - added), added, buffer_.begin() + writeIndex_);
    writeIndex_ += added;
}

// Leaves room for the beforeAdding samples that follow, so that appending them does not shift the
// buffer again.
void AudioStream::appendZeros(int64_t count, int64_t beforeAdding) {
    const auto capacity = static_cast<int64_t>(buffer_.size());
    const int64_t added =
        prepareToAppendAndReturnNumAdded(count, capacity - beforeAdding, appendShift() - beforeAdding);
    if (added <= 0) return;
    std::fill_n(buffer_.begin() + writeIndex_, added, 0.0f);
    writeIndex_ += added;
}

AudioStream::Chunk AudioStream::takeChunkLocked() {
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        Chunk chunk{{buffer_.begin(), buffer_.begin() + temporaryChunkSize_}, bufferStartTime_};
        // While the size ramps up nothing is forgotten: with a chunk of 16000 and a skip of 4000,
        // chunks of 4000, 8000, 12000 and 16000 samples share one start.
        if (temporaryChunkSize_ == chunkSize_)
            forgetOldest(skipSize_);
        else
            temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
        return chunk;
    }
    // Skips any backlog and then keeps only the overlap. With a chunk of 100, a skip of 25 and 180
    // samples held, it returns 80 to 179 and forgets 105, leaving 75.
    const int64_t start = writeIndex_ - temporaryChunkSize_;
    Chunk chunk{{buffer_.begin() + start, buffer_.begin() + writeIndex_},
                bufferStartTime_ + static_cast<double>(start) / sampleRate_};
    if (temporaryChunkSize_ == chunkSize_)
        forgetOldest(writeIndex_ - overlapSize());
    else
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    return chunk;
}

// ---- Writing and reading

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::PcmBuffer& buffer, std::optional<double> atTime) {
    if (buffer.format() == converter_.targetFormat()) {
        const float* channel = buffer.floatChannelData(0);
        writeContiguousSamples({channel, channel ? buffer.frameLength() : 0}, atTime);
        return;
    }
    const std::vector<float> samples =
        converter_.convertBuffer(buffer, converter_.targetFormat(), AudioConverter::bufferSliceFrames);
    writeContiguousSamples(samples, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
    const auto n = static_cast<int64_t>(samples.size());
    // An empty block returns before its time stamp is used, so it adds no silence and delivers no
    // waiting chunk.
    if (n == 0) return;
    {
        std::lock_guard guard(lock_);
        // A time stamp that is not a usable stream time (NaN, infinite) is ignored.
        const auto actual = atTime ? roundedCount(*atTime * sampleRate_) : std::nullopt;
        const auto start = roundedCount(bufferStartTime_ * sampleRate_);
        if (actual && start) {
            // Where the block would end if it simply followed. At 16000 Hz with start 0, 8000
            // samples held and 1600 coming, this is 9600: atTime 1.0 adds 6400 zeros, atTime 0.5
            // moves writeIndex_ back to 6400.
            const int64_t expected = *start + writeIndex_ + n;
            const int64_t gap = *actual - expected;
            if (gap > 0) {
                appendZeros(gap, n);
            } else if (gap < 0) {
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    // Rewinding past the first held sample moves the start time back, so the block
                    // still ends at atTime.
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), n);
    }
    for (;;) {
        Receiver receiver;
        Chunk chunk;
        {
            // Check and removal share one lock, so concurrent writers cannot take the same chunk.
            // The receiver is copied and called after the lock is released, since lock_ is not
            // recursive; a rebind takes effect from the next chunk.
            std::lock_guard guard(lock_);
            if (!callback_ || !hasNewChunkLocked()) return;
            receiver = callback_;
            chunk = takeChunkLocked();
        }
        receiver(std::move(chunk.chunk), chunk.chunkStartTime);
    }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::lock_guard guard(lock_);
    if (!hasNewChunkLocked()) return std::nullopt;
    return takeChunkLocked();
}

// ---- Receivers

void AudioStream::bind(Receiver receiver) {
    // Chunks already waiting are delivered by the next non-empty write, not here.
    std::lock_guard guard(lock_);
    callback_ = std::move(receiver);
}

void AudioStream::bindAsync(Receiver receiver) {
    auto shared = std::make_shared<Receiver>(std::move(receiver));
    bind([this, shared](std::vector<float> chunk, double startTime) {
        std::lock_guard guard(deliveriesLock_);
        deliveries_.remove_if([](const Delivery& d) { return d.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        deliveries_.push_back(Delivery{std::jthread([shared, done, chunk = std::move(chunk), startTime]() mutable {
                                           // An exception leaving the thread function would
                                           // terminate the program.
                                           try {
                                               (*shared)(std::move(chunk), startTime);
                                           } catch (...) {
                                               // Nobody waits for an asynchronous delivery.
                                           }
                                           done->store(true);
                                       }),
                                       done});
    });
}

void AudioStream::unbind() {
    std::lock_guard guard(lock_);
    callback_ = nullptr;
}

}  // namespace vocalith
