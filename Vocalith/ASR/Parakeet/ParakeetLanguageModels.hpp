#pragma once
// A loader for Parakeet-style transducer packs (preprocessor, encoder, decoder, optional joint
// network and a JSON vocabulary) whose repository, file names, blank id and encoder options a
// pack description gives. A description is a type with the static members of
// ParakeetLanguageModelDescription::of's template; the work is done over the plain record.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vocalith {

struct ParakeetLanguageModelDescription {
    int64_t blankId = 0;
    Repo repo{};
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFile;
    std::string encoderFile;  // the 8-bit integer encoder when hasInt8Encoder
    std::string decoderFile;
    std::string vocabularyFile;
    std::optional<std::string> jointFile;
    bool hasInt8Encoder = false;
    std::optional<std::string> fp32EncoderFile;

    template <class Config>
    static ParakeetLanguageModelDescription of() {
        return {Config::blankId,          Config::repo,           Config::displayName,    Config::loggerCategory,
                Config::preprocessorFile, Config::encoderFile,    Config::decoderFile,    Config::vocabularyFile,
                Config::jointFile,        Config::hasInt8Encoder, Config::fp32EncoderFile};
    }
};

struct ParakeetLanguageModelSet {
    static constexpr std::uintmax_t maxVocabularyBytes = HubFileKinds::vocabulary.maxBytes;

    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;  // present exactly when the pack names a joint file
    coreml::MLModelConfiguration configuration;
    std::map<int64_t, std::string> vocabulary;
    int64_t blankId = 0;

    // Loads the pack in `folder` (the repository's own folder).
    static ParakeetLanguageModelSet load(const ParakeetLanguageModelDescription& pack,
                                         const std::filesystem::path& folder, bool useInt8Encoder,
                                         const std::optional<coreml::MLModelConfiguration>& configuration,
                                         const DownloadProgressHandler& progressHandler);
    // Fetches what is missing into `to` (default: the repository's folder in the models folder)
    // and returns it. Force first removes the repository's folder under the models root, never
    // the argument itself.
    static std::filesystem::path download(const ParakeetLanguageModelDescription& pack,
                                          const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const DownloadProgressHandler& progressHandler);
    static ParakeetLanguageModelSet downloadAndLoad(const ParakeetLanguageModelDescription& pack,
                                                    const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                                    const DownloadProgressHandler& progressHandler);
    static bool modelsExist(const ParakeetLanguageModelDescription& pack, const std::filesystem::path& folder);
    static std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelDescription& pack);
    static coreml::MLModelConfiguration defaultConfiguration();
    // The id-to-text map of the pack's vocabulary file in `folder`.
    static std::map<int64_t, std::string> loadVocabulary(const ParakeetLanguageModelDescription& pack,
                                                         const std::filesystem::path& folder);
};

// The loader for one pack description type.
template <class Config>
struct ParakeetLanguageModels : ParakeetLanguageModelSet {
    static ParakeetLanguageModelDescription pack() { return ParakeetLanguageModelDescription::of<Config>(); }
    static ParakeetLanguageModelSet load(const std::filesystem::path& folder, bool useInt8Encoder,
                                         const std::optional<coreml::MLModelConfiguration>& configuration,
                                         const DownloadProgressHandler& progressHandler) {
        return ParakeetLanguageModelSet::load(pack(), folder, useInt8Encoder, configuration, progressHandler);
    }
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const DownloadProgressHandler& progressHandler) {
        return ParakeetLanguageModelSet::download(pack(), to, useInt8Encoder, downloadBothEncoders, force,
                                                  progressHandler);
    }
    static ParakeetLanguageModelSet downloadAndLoad(const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                                    const DownloadProgressHandler& progressHandler) {
        return ParakeetLanguageModelSet::downloadAndLoad(pack(), to, useInt8Encoder, configuration, progressHandler);
    }
    static bool modelsExist(const std::filesystem::path& folder) {
        return ParakeetLanguageModelSet::modelsExist(pack(), folder);
    }
    static std::filesystem::path defaultCacheDirectory() {
        return ParakeetLanguageModelSet::defaultCacheDirectory(pack());
    }
};

}  // namespace vocalith
