#pragma once
// Puts on disk every file the StyleTTS2 engine reads besides the reference audio: the eight default
// models, the two models of a token-axis bucket when a longer input first needs them, the English
// grapheme-to-phoneme files and the American English lexicon. Whatever is complete on disk is kept;
// the rest comes from the model hub. The disk is its only memory. The Verdane engine fetches its
// English front end through the same two operations.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <optional>

namespace vocalith::StyleTTS2ResourceDownloader {

// The models root: `directory`, or "Models" in the synthesis cache folder (made when missing).
// Throws the file-system error when the default folder cannot be made.
std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);

// The repository folder root/"styletts2" once the eight default bundles are complete there.
// StyleTTS2Error::downloadFailed with the download error's description.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadProgressHandler& progressHandler = {});

// Returns once both bundles of bucket `forT` (64, 128 or 256) are complete in `repositoryFolder`,
// fetched into its parent. StyleTTS2Error::noBucketAvailable for another size, downloadFailed
// ("bucket T=<size> — <error>") when the download fails.
void ensureBucket(int forT, const std::filesystem::path& repositoryFolder);

// Returns once the three G2P files are in root/"kokoro"; downloadFailed ("kokoro G2P assets: …").
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadProgressHandler& progressHandler = {});

// The folder root/"kokoro" (made when missing) once "us_lexicon_cache.json" is in it, fetched from
// the Kokoro repository at "main" only inside the models root. downloadFailed
// ("us_lexicon_cache.json: …") when the fetch fails, is refused offline or would write elsewhere;
// the file-system error when the folder cannot be made.
std::filesystem::path ensureLexiconCache(const std::optional<std::filesystem::path>& directory);

}  // namespace vocalith::StyleTTS2ResourceDownloader
