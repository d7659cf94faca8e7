#pragma once
// Voices taken from a short recording: the audio at 24 kHz mono, cut or zero-padded to 10 s, runs
// through the Mimi encoder; one 1,024-value conditioning frame per 80 ms of real audio remains,
// mapped into the target pack's speaker space when a projection is given. Voices are saved as the
// bare little-endian floats of their frames. Stateless; callable from any thread.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace vocalith::PocketTtsVoiceCloner {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t frameSize = 1920;
inline constexpr std::int64_t encoderInputSamples = 240000;
inline constexpr std::int64_t maxVoiceFrames = encoderInputSamples / frameSize;  // 125
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = static_cast<double>(encoderInputSamples) / sampleRate;

using SpeakerProjection = PocketTtsSpeakerProjection;

// Failures are PocketTTSError.processingFailed, or the encoder's and the file system's own errors.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

// The encoder output's first `frames` frames of `embDim` values from batch 0, through its strides.
std::vector<float> extractConditioning(const coreml::MLMultiArray& array, std::int64_t frames, std::int64_t embDim);
// conditioning (F × 1,024) × encoderRecoverPinv (1,024 × 32) × targetProjᵀ (32 × 1,024). Throws
// PocketTTSError.processingFailed for projections of other than 32,768 values or a short input.
std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames,
                             const SpeakerProjection& projection);

}  // namespace vocalith::PocketTtsVoiceCloner
