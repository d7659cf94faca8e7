#pragma once
// The Tavomel engine: English text, or a ready phoneme string, spoken as mono float samples at
// 24 kHz with one of the version's voices. Text is split into sentences, normalised, phonemised
// with the Kokoro English phonemiser (voices beginning "b" with the British lexicon and a British
// rewrite of the neural fallback), and cut into chunks of at most 510 symbols; chunk i is spoken
// with the seed + i (wrapping) and the chunks are joined end to end. initialize() fetches and
// loads the models and prepares the English front end; cleanup() releases the models.
// Any thread may call it: a lock guards the fields only, never a download or a chunk. A stop
// request is honoured before every chunk (platform::CancellationError, no partial audio).
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/Tavomel/TavomelConstants.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class G2PModel;
class LexiconAssetCache;
class TavomelModelStore;

class TavomelManager {
public:
    // Loads nothing; never fails. `directory` is the models root (none: the synthesis cache's).
    TavomelManager(TavomelVersion version = TavomelVersion::v12, TavomelVariant variant = TavomelVariant::int8,
                   std::optional<std::filesystem::path> directory = std::nullopt,
                   coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine);
    ~TavomelManager();
    TavomelManager(const TavomelManager&) = delete;
    TavomelManager& operator=(const TavomelManager&) = delete;

    static constexpr int sampleRate = TavomelConstants::sampleRate;
    TavomelVersion version() const { return version_; }
    std::span<const TavomelVoice> voices() const { return TavomelVersions::voices(version_); }

    // The store's errors; then, unless done before, the G2P download and load errors (the models
    // stay loaded). A later call after cleanup() reloads the models only.
    void initialize(std::stop_token stop = {});
    // Both models are held.
    bool isAvailable() const;

    // TavomelError: unsupportedVoice (before anything else), notInitialized (a sentence before the
    // front end is ready; models or vocabulary missing), inputProcessingFailed ("no speakable
    // phonemes in input"); the synthesizer's and the neural fallback's errors;
    // platform::CancellationError.
    std::vector<float> synthesize(std::string_view text, TavomelVoice voice = TavomelVoice::afHeart,
                                  float speed = TavomelConstants::defaultSpeed, std::uint64_t noiseSeed = 0,
                                  std::stop_token stop = {});
    // The phonemes as given: no sentence split, normalisation or symbol replacement.
    std::vector<float> synthesizePhonemes(std::string_view phonemes, TavomelVoice voice = TavomelVoice::afHeart,
                                          float speed = TavomelConstants::defaultSpeed, std::uint64_t noiseSeed = 0,
                                          std::stop_token stop = {});
    // The whole text as one piece, American or British by the voice (whatever the version offers).
    // TavomelError::notInitialized before the front end is ready; the fallback's errors.
    std::string phonemes(std::string_view text, TavomelVoice voice = TavomelVoice::afHeart);

    // Drops the models, the vocabulary and both phonemisers; the front end stays ready.
    void cleanup();

    // Sentences in order: a line break ends one, so does white space after ".", "!", "?" or "…";
    // each trimmed of spaces and tabs, empty ones dropped.
    static std::vector<std::string> sentences(std::string_view text);

private:
    void checkVoice(TavomelVoice voice) const;
    bool frontendReady() const;
    KokoroAneEnglishPhonemizer ensurePhonemizer(bool british);
    std::string phonemizePiece(std::string_view text, bool british);
    std::vector<float> synthesizeChunks(const std::vector<std::string>& chunks, TavomelVoice voice, float speed,
                                        std::uint64_t noiseSeed, const std::stop_token& stop);

    const TavomelVersion version_;
    const std::shared_ptr<TavomelModelStore> store_;
    const std::shared_ptr<G2PModel> englishG2P_;
    const std::shared_ptr<LexiconAssetCache> americanLexiconCache_;
    const std::shared_ptr<LexiconAssetCache> britishLexiconCache_;

    mutable std::mutex mutex_;
    std::optional<KokoroAneEnglishPhonemizer> americanPhonemizer_;
    std::optional<KokoroAneEnglishPhonemizer> britishPhonemizer_;
    bool englishFrontendReady_ = false;
};

}  // namespace vocalith
