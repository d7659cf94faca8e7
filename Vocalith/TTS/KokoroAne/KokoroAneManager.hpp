#pragma once
// The public entry of the Kokoro engine: one language, text or ready phonemes to 24 kHz mono
// speech, as WAV bytes or a detailed result. It routes text to the language's front end, cuts long
// phoneme strings into pieces the model takes, runs each piece through the store's synthesis path
// and joins them. Any thread may call it; its lock guards its fields only, never a download, a
// load or a model call.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneVersion.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

class G2PModel;

class KokoroAneManager {
public:
    struct Frontend {
        std::optional<std::string> normalizedText;
        std::string phonemes;
    };

    // A given store is used as it is; directory, computeUnits and version then go unused.
    KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     std::optional<KokoroAneComputeUnits> computeUnits = std::nullopt,
                     std::shared_ptr<KokoroAneModelStore> modelStore = nullptr,
                     KokoroAneVersion version = KokoroAneVersion::legacy);

    void initialize(const std::optional<std::vector<std::string>>& preloadVoices = std::nullopt,
                    std::stop_token stop = {});
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    std::string englishPhonemes(std::string_view text, std::stop_token stop = {});
    void prepareEnglishFrontend(std::stop_token stop = {});
    void cleanup();

    std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = 1.0f, std::stop_token stop = {});
    // A stop between the pieces of a long text ends it with platform::CancellationError.
    KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    std::string phonemes(std::string_view text, std::stop_token stop = {});
    Frontend resolveFrontend(std::string_view text, std::stop_token stop = {});
    std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = 1.0f, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = 1.0f, std::stop_token stop = {});

    // Every scalar ASCII punctuation or letter (no digit), a Latin, IPA, Greek or phonetic letter,
    // a combining mark, a guillemet or general punctuation.
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);
    // The grammar normalisation of the text-normalisation library, or the text unchanged.
    static std::string normalizedByGrammar(const std::string& text, const char* language);

    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }
    const AppLogger& logger() const { return logger_; }

private:
    KokoroAneSynthesisResult runChain(std::string_view phonemes, std::optional<std::string> normalizedText,
                                      const std::optional<std::string>& voice, float speed, std::stop_token stop);
    KokoroAneEnglishPhonemizer ensureEnglishPhonemizer(std::stop_token stop);
    // `sentBytes`: the caller's text the normalised one came from (FrontendTextLimit::sent).
    std::string englishRow(const std::string& normalized, std::stop_token stop, std::size_t sentBytes);
    std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result) const;

    AppLogger logger_;
    std::shared_ptr<KokoroAneModelStore> store_;
    KokoroAneVariant variant_;
    mutable std::mutex lock_;
    std::string defaultVoice_;
    std::optional<KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    std::shared_ptr<LexiconAssetCache> englishLexiconCache_;
    bool englishFrontendReady_ = false;
    std::shared_ptr<G2PModel> englishG2P_;
};

}  // namespace vocalith
