#pragma once
// Puts the Supertonic-3 repository on disk: the files of the chosen vector-estimator variant, and
// single voice-style files on demand. What is complete on disk is kept; the rest comes from the
// model hub. The disk is its only memory.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vocalith::Supertonic3ResourceDownloader {

// The models root: `directory`, or "Models" in the synthesis cache folder (made when missing).
// Throws the file-system error when the default folder cannot be made.
std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);

// The repository folder root/"supertonic-3" once every file of the variant is complete there (a
// bundle without its data or with a ".partial" inside counts as missing). Downloads when one is
// not, without checking again afterwards. downloadFailed with the hub error's description.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler = {});

// The voice's file in the repository folder, fetched alone when absent. downloadFailed ("voice
// <V>: …", or "voice <V> missing after download").
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler = {});

// downloadVoiceStyle, then Supertonic3VoiceStyle::load.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler = {});

}  // namespace vocalith::Supertonic3ResourceDownloader
