#pragma once
// Everything the Kokoro engine loads from disk for one language and one version: the seven stage
// models or the v3 pipeline, the vocabulary, the voice packs and the language front ends, each
// loaded once and kept until cleanup(). Any thread may call it. The lock guards the fields only:
// downloads, loads and model calls run outside it, and concurrent first loads share one load.
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneVersion.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace vocalith {

struct MandarinG2P;
class JapaneseG2P;
class FrenchG2P;
class KokoroAneV3Pipeline;

class KokoroAneModelStore : public KokoroAneModelSource {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Before this much time has passed since a failed attempt the Spanish lexicon is not looked for.
    static constexpr std::chrono::seconds spanishLexiconRetryDelay{300};

    // `clock` (monotonic) times the Spanish back-off; the steady clock when empty. `v3Assets` is what
    // the v3 set is fetched and verified against.
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant, KokoroAneVersion version, Clock clock = {},
                        KokoroAneV3Assets::Config v3Assets = KokoroAneV3Assets::Config::defaults());
    ~KokoroAneModelStore() override;

    KokoroAneVersion version() const { return version_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    KokoroAneVariant variant() const { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }

    bool isLoaded() const;
    // Loads once; callers that arrive during a load wait for it and share its outcome. A stop of
    // the caller that runs the load, or cleanup(), ends it with platform::CancellationError.
    void loadIfNeeded(std::stop_token stop = {});
    // Callers waiting for another caller's load to end.
    std::size_t waitingCount() const;

    std::shared_ptr<const coreml::MLModel> model(KokoroAneStage stage) override;
    // Throws KokoroAneError::modelNotLoaded("vocab.json") before a load.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeV3(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                          std::span<const float> styleTimbre, float speed, std::stop_token stop = {});

    std::shared_ptr<MandarinG2P> mandarinG2PPipeline(std::stop_token stop = {});
    std::shared_ptr<JapaneseG2P> japaneseG2PPipeline(std::stop_token stop = {});
    std::shared_ptr<FrenchG2P> frenchG2PPipeline(std::stop_token stop = {});
    // Never fails but for a cancellation; the empty lexicon when it cannot be had.
    KokoroAneLexicon spanishLexicon(std::stop_token stop = {});
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void cleanup();

    // The v3 pipeline's per-model times folded into the stage timings.
    static KokoroAneStageTimings v3Timings(const std::map<std::string, double>& timings);

    const AppLogger& logger() const { return logger_; }

private:
    struct Loaded;
    Loaded loadModels(std::stop_token stop);
    Loaded loadLegacy(std::stop_token stop);
    Loaded loadV3(std::stop_token stop);
    void publish(Loaded&& loaded, const std::stop_token& stop);

    AppLogger logger_;
    const KokoroAneVersion version_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    Clock clock_;
    const KokoroAneV3Assets::Config v3Assets_;

    mutable std::mutex lock_;
    std::shared_ptr<KokoroAneV3Pipeline> v3Pipeline_;
    std::shared_future<void> loading_;
    std::shared_ptr<std::stop_source> loadingStop_;
    std::size_t waiting_ = 0;
    std::map<KokoroAneStage, std::shared_ptr<const coreml::MLModel>> models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<MandarinG2P> mandarinG2P_;
    std::shared_ptr<JapaneseG2P> japaneseG2P_;
    std::shared_ptr<FrenchG2P> frenchG2P_;
    std::optional<KokoroAneLexicon> spanishLexiconCache_;
    std::optional<std::chrono::steady_clock::time_point> spanishLexiconRetryAfter_;
    MandarinCustomLexicon mandarinCustomLexicon_;
};

}  // namespace vocalith
