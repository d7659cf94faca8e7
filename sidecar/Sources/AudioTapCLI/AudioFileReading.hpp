#pragma once
// Reading a whole audio file into one buffer of its processing format, as the diagnostic modes do.
#include "platform/audio/PcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tandu {

// No recording is made below this rate. A file claiming a lower one stands for that much more
// time: on its way to the 16 kHz of the recognisers and the echo canceller, 16 kB of 16-bit
// samples at 10 Hz would become 800 s of audio to process.
inline constexpr int kLowestRecordingRate = 1000;

// Raises platform::AudioFileError naming the file and its rate when the rate is below the lowest
// a recording has, or above `highest` when one is given.
void requireRecordingRate(const std::filesystem::path& path, double sampleRate,
                          std::optional<int> highest = std::nullopt);

// The file's frames in one buffer (32-bit float, its rate and channels), read in pieces: the
// buffer grows with what the file really holds, whatever length its header declares. None when
// the buffer cannot be had: more frames than a buffer counts, or more bytes than a quarter of the
// physical memory (growing needs as much again). Raises platform::AudioFileError when the path
// names something other than a file (a pipe, a folder), the file cannot be opened or read, or its
// rate is below the lowest a recording has (checked before anything is read).
std::unique_ptr<platform::PcmBuffer> readWholeAudioFile(const std::filesystem::path& path);

// Frames of one reading piece: a second of audio, at most 4 MiB of samples, at least one frame.
std::uint32_t readingPieceFrames(double sampleRate, std::uint32_t channels);

// Raises platform::AudioFileError when the path exists and names something other than a file
// (opening a pipe would wait for a writer for ever).
void requireRegularFileOrNothing(const std::filesystem::path& path);

// Whether a buffer of that many frames and channels of 32-bit samples may be allocated.
bool fitsInMemory(std::int64_t frames, std::uint32_t channels);

}  // namespace tandu
