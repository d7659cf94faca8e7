/*
 * Loads the engine's models, vocabulary, voice packs and language front ends on demand and caches
 * them. loadIfNeeded lets one caller run loadModels while others wait for its outcome; the result
 * is gathered in a Loaded and put in place by publish. Voice packs that are not cached and the
 * Mandarin front end need the folder that publish sets, so they come after a load; the Japanese,
 * French and Spanish resources can be fetched without one. The caches are guarded by lock_, which
 * is released during downloads and model loading.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphone.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Pipeline.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <chrono>

namespace vocalith {
namespace fs = std::filesystem;
namespace Downloader = KokoroAneResourceDownloader;

namespace {

double storeMilliseconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

// Holds a load's results until publish, so a load that fails midway leaves the store's members
// untouched. The legacy load fills models; the v3 load fills pipeline and defaultVoicePack
// instead.
struct KokoroAneModelStore::Loaded {
    std::map<KokoroAneStage, std::shared_ptr<const coreml::MLModel>> models;
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    std::shared_ptr<const KokoroAneVocab> vocab;
    std::shared_ptr<const KokoroAneVoicePack> defaultVoicePack;
    fs::path folder;
};

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant, KokoroAneVersion version, Clock clock,
                                         KokoroAneV3Assets::Config v3Assets)
    : logger_("KokoroAneModelStore"),
      version_(version),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      v3Assets_(std::move(v3Assets)),
      mandarinCustomLexicon_(MandarinCustomLexicon::empty()) {}

KokoroAneModelStore::~KokoroAneModelStore() = default;

// The legacy set needs a model for every stage, v3 its pipeline, and both the vocabulary. Voice
// packs do not count, so a store can be loaded while its default voice is still being fetched.
bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard guard(lock_);
    if (version_ == KokoroAneVersion::v3) return v3Pipeline_ && vocab_;
    return models_.size() == allCases<KokoroAneStage>().size() && vocab_;
}

// The first caller to find no load under way does the work on its own thread; those who arrive
// meanwhile block on the same future and receive the same result or exception.
void KokoroAneModelStore::loadIfNeeded(std::stop_token stop) {
    if (isLoaded()) return;
    std::shared_future<void> shared;
    std::promise<void> promise;
    std::shared_ptr<std::stop_source> loadStop;
    {
        std::lock_guard guard(lock_);
        // Checking for a load and registering a new one happen under one lock, so two callers
        // cannot both become the loader.
        if (loading_.valid()) {
            shared = loading_;
            ++waiting_;
        } else {
            loadStop = std::make_shared<std::stop_source>();
            shared = promise.get_future().share();
            loading_ = shared;
            loadingStop_ = loadStop;
        }
    }
    // An empty loadStop marks a waiter. Its own stop token is not consulted while it waits, since
    // the load belongs to the caller that started it.
    if (!loadStop) {
        // Undoes the count taken above, on success and on failure alike, so that waitingCount
        // stays exact.
        const auto leave = [this] {
            std::lock_guard guard(lock_);
            --waiting_;
        };
        try {
            shared.get();
        } catch (...) {
            leave();
            throw;
        }
        leave();
        return;
    }
    try {
        // The caller's own stop ends the shared load too.
        const std::stop_callback forward(stop, [loadStop] { loadStop->request_stop(); });
        // Runs without lock_, so the store's other methods stay usable during a long download.
        Loaded loaded = loadModels(loadStop->get_token());
        const bool legacy = version_ == KokoroAneVersion::legacy;
        // Must come before the voicePack call below, which takes its folder from the
        // repoDirectory_ set here.
        publish(std::move(loaded), loadStop->get_token());
        // The legacy set counts as loaded already; a failing default voice still reaches the callers.
        if (legacy) voicePack(std::string(defaultVoice(variant_)), loadStop->get_token());
        promise.set_value();
    } catch (...) {
        // Kept in the promise rather than thrown at once, so the waiters are released and the load
        // is unregistered before the loader itself sees the error.
        promise.set_exception(std::current_exception());
    }
    {
        std::lock_guard guard(lock_);
        // Removes the entry only if it is still this load's own. With it gone, a later call after
        // a failure starts a fresh load instead of getting the old exception again.
        if (loadingStop_ == loadStop) {
            loading_ = {};
            loadingStop_.reset();
        }
    }
    // Rethrows a failed load to the caller that ran it; after a success it returns at once.
    shared.get();
}

// Counts the callers waiting for someone else's load; the loader is not among them.
std::size_t KokoroAneModelStore::waitingCount() const {
    std::lock_guard guard(lock_);
    return waiting_;
}

KokoroAneModelStore::Loaded KokoroAneModelStore::loadModels(std::stop_token stop) {
    return version_ == KokoroAneVersion::v3 ? loadV3(std::move(stop)) : loadLegacy(std::move(stop));
}

// Fetches the bundles if needed, then loads one model per stage and last the vocabulary. A failure
// at any stage drops the models loaded so far along with the local Loaded.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadLegacy(std::stop_token stop) {
    Loaded loaded;
    loaded.folder = Downloader::ensureModels(variant_, directory_, {}, stop);
    logger_.info("Loading 7 KokoroAne CoreML models from " + loaded.folder.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    // Indexed by the stage's numeric value below, so the order here must match the enumerators of
    // KokoroAneStage.
    const coreml::MLComputeUnits units[] = {computeUnits_.albert,  computeUnits_.postAlbert, computeUnits_.alignment,
                                            computeUnits_.prosody, computeUnits_.noise,      computeUnits_.vocoder,
                                            computeUnits_.tail};
    for (const KokoroAneStage stage : allCases<KokoroAneStage>()) {
        const std::string name(bundleName(stage));
        const fs::path bundle = loaded.folder / name;
        std::error_code ec;
        // Looks at the entry itself without following a link, so a symbolic link counts as present
        // whatever it points to. A status that cannot be read counts as missing.
        if (!fs::exists(fs::symlink_status(bundle, ec))) throw KokoroAneError::modelNotLoaded(name);
        // The model load below takes no stop token, so this check between stages is what lets a
        // stop take effect before the next one.
        platform::checkCancellation(stop);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = units[std::size_t(stage)];
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        configuration.maximumElementOperations = KokoroAneConstants::maxElementOperations;
        const auto began = std::chrono::steady_clock::now();
        loaded.models[stage] = coreml::MLModel::load(bundle, configuration);
        logger_.info("  loaded " + name + " in " +
                     fixedText(storeMilliseconds(std::chrono::steady_clock::now() - began), 1) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " +
                 fixedText(storeMilliseconds(std::chrono::steady_clock::now() - start) / 1000.0, 2) + "s");
    loaded.vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(loaded.folder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(loaded.vocab->map().size()) + " entries)");
    return loaded;
}

// The platform, variant and placement are checked before anything is fetched, so an unsupported
// setup fails without a download.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadV3(std::stop_token stop) {
    if (coreml::platformVersion().majorVersion < 15)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 requires macOS 15 / iOS 18 or newer");
    if (variant_ != KokoroAneVariant::english && variant_ != KokoroAneVariant::japanese &&
        variant_ != KokoroAneVariant::mandarin)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 currently supports English, Japanese and Mandarin");
    // The units are not passed on to the pipeline, so a different choice is refused rather than
    // ignored. On major version 27 both the default, with its tail on the CPU, and aneTailGpu
    // pass; on 26 the two are the same placement.
    if (computeUnits_ != KokoroAneComputeUnits::defaultUnits() && computeUnits_ != KokoroAneComputeUnits::aneTailGpu())
        throw KokoroAneError::inputProcessingFailed(
            "ANE-v3 uses its validated hybrid ANE/GPU routing; use default compute units");
    Loaded loaded;
    loaded.folder = KokoroAneV3Assets::ensure(variant_, directory_, v3Assets_, stop);
    loaded.vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(loaded.folder / "vocab.json"));
    // The default voice is part of the v3 load, so if it fails nothing is published and the store
    // stays unloaded; the legacy path publishes first and fetches the voice afterwards.
    const fs::path voice =
        KokoroAneV3Assets::ensureVoice(std::string(defaultVoice(variant_)), variant_, loaded.folder, v3Assets_, stop);
    loaded.defaultVoicePack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(voice));
    loaded.pipeline = std::make_shared<KokoroAneV3Pipeline>(loaded.folder / "base", loaded.folder / "fast",
                                                            loaded.folder / "decoder");
    return loaded;
}

// Installs the whole result under one lock, so that no reader finds a vocabulary without its
// models.
void KokoroAneModelStore::publish(Loaded&& loaded, const std::stop_token& stop) {
    std::lock_guard guard(lock_);
    // Checked under the lock, so a cleanup() that came first is never undone by this load.
    platform::checkCancellation(stop);
    vocab_ = std::move(loaded.vocab);
    repoDirectory_ = loaded.folder;
    if (version_ == KokoroAneVersion::v3) {
        v3Pipeline_ = std::move(loaded.pipeline);
        voicePacks_[std::string(defaultVoice(variant_))] = std::move(loaded.defaultVoicePack);
    } else {
        models_ = std::move(loaded.models);
    }
}

// Does not load anything: a stage that is absent throws. The shared pointer keeps the model alive
// for its user even if cleanup() empties the map meanwhile.
std::shared_ptr<const coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) {
    std::lock_guard guard(lock_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
    return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard guard(lock_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

// Returns the cached pack or fetches and parses it. The lock is dropped for the slow part, so two
// callers asking for the same new name may both load it.
std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name,
                                                                         std::stop_token stop) {
    fs::path folder;
    {
        std::lock_guard guard(lock_);
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        // Copied under the lock, because cleanup() may reset the member while the download runs.
        folder = *repoDirectory_;
    }
    const fs::path file = version_ == KokoroAneVersion::v3
                              ? KokoroAneV3Assets::ensureVoice(name, variant_, folder, v3Assets_, stop)
                              : Downloader::ensureVoicePack(name, folder, variant_, stop);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        std::lock_guard guard(lock_);
        // If two loads of one name overlapped, the later one replaces the entry; the earlier
        // caller's pack stays valid through its own pointer.
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

// Folds the pipeline's named timings into the fixed fields of the result. A name that was not
// reported counts as zero.
KokoroAneStageTimings KokoroAneModelStore::v3Timings(const std::map<std::string, double>& timings) {
    KokoroAneStageTimings result;
    const auto entry = [&](const char* key) {
        const auto found = timings.find(key);
        return found == timings.end() ? 0.0 : found->second;
    };
    for (const auto& [key, value] : timings) {
        // Albert and the decoder may report several entries, which are added up: "Albert" at 1.0
        // and a key beginning "Albert_" at 2.5 give 3.5.
        if (key == "Albert" || key.starts_with("Albert_")) result.albert += value;
        if (key.starts_with("Decoder_")) result.decoder += value;
    }
    result.postAlbert = entry("PostAlbert");
    result.alignment = entry("Alignment");
    result.prosody = entry("Prosody");
    result.noise = entry("Noise");
    result.vocoder = entry("Vocoder");
    result.tail = entry("Tail");
    result.nativeSource = entry("NativeSource");
    result.generator = entry("SourceGenerator");
    return result;
}

KokoroAneSynthesisResult KokoroAneModelStore::synthesizeV3(std::span<const std::int32_t> inputIds,
                                                           std::span<const float> styleS,
                                                           std::span<const float> styleTimbre, float speed,
                                                           std::stop_token stop) {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        // The copy keeps the pipeline alive through a concurrent cleanup(), and synthesis then
        // runs without holding the lock.
        pipeline = v3Pipeline_;
    }
    if (!pipeline) throw KokoroAneError::modelNotLoaded("ANE-v3");
    // The pipeline takes a single style vector with the timbre part first and styleS after it, the
    // reverse of this method's parameter order.
    std::vector<float> style(styleTimbre.begin(), styleTimbre.end());
    style.insert(style.end(), styleS.begin(), styleS.end());
    KokoroAneV3Pipeline::Result output = pipeline->synthesize(inputIds, style, speed, std::move(stop));
    KokoroAneSynthesisResult result;
    result.samples = std::move(output.samples);
    result.sampleRate = KokoroAneConstants::sampleRate;
    // Counts all the ids passed in, including any start or end markers the caller added.
    result.encoderTokens = std::int64_t(inputIds.size());
    result.acousticFrames = output.acousticFrames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = std::move(output.predictedDurations);
    result.timings = v3Timings(output.timings);
    result.usedFastVocoder = output.usedFastVocoder;
    return result;
}

// Needs the dictionaries; the jieba tables and the g2pW model are extras whose absence or failed
// loading leaves a simpler front end. A failure to fetch the dictionaries reaches the caller and
// nothing is cached, so the next call tries again.
std::shared_ptr<MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline(std::stop_token stop) {
    fs::path folder;
    MandarinCustomLexicon custom;
    {
        std::lock_guard guard(lock_);
        // Tested first, so once the front end is built, later calls cost just a lock and a pointer
        // copy.
        if (mandarinG2P_) return mandarinG2P_;
        if (variant_ != KokoroAneVariant::mandarin)
            throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        folder = *repoDirectory_;
    }
    const fs::path dictionaries = Downloader::ensureMandarinG2P(folder, stop);
    MandarinPinyinDict dict = MandarinPinyinDict::load(dictionaries / KokoroAneConstants::g2pPinyinSingleFile,
                                                       dictionaries / KokoroAneConstants::g2pPinyinPhrasesFile);
    std::optional<MandarinJiebaHmm> jieba;
    if (const auto tables = Downloader::ensureMandarinJiebaHmm(folder, stop)) {
        try {
            jieba.emplace(MandarinJiebaHmmTables::load(*tables));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(jieba->tables.emit.size()) + ")");
        } catch (...) {
            // A stop must end the call; swallowing it here would cache a front end without the
            // tables as if they were broken.
            if (platform::isCancellationError(std::current_exception())) throw;
            logger_.warning("Jieba HMM tables failed to parse (" + localizedDescription(std::current_exception()) +
                            "); HMM segmentation disabled.");
        }
    }
    std::shared_ptr<MandarinG2pwModel> g2pw;
    // No folder means no model, which is not an error: g2pw stays null and the front end is built
    // without it.
    if (const auto g2pwFolder = Downloader::ensureMandarinG2pw(folder, stop)) {
        try {
            coreml::MLModelConfiguration configuration;
            configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
            g2pw = std::make_shared<MandarinG2pwModel>(
                coreml::MLModel::load(*g2pwFolder / KokoroAneConstants::g2pwModelBundle, configuration),
                MandarinBertTokenizer::load(*g2pwFolder / KokoroAneConstants::g2pwVocabFile),
                MandarinPolyphoneCatalog::load(*g2pwFolder / KokoroAneConstants::g2pwPolyphonicCharsFile), 512);
        } catch (...) {
            logger_.warning("g2pW load failed (" + localizedDescription(std::current_exception()) + ")" + " \u2014 " +
                            "Mandarin G2P will run dict-only");
            g2pw.reset();
        }
    }
    // Read now because the moves below empty these objects, and the log line needs the figures.
    const std::size_t phrases = dict.phrases.size();
    const std::size_t singles = dict.singles.size();
    const bool hasJieba = jieba.has_value();
    const bool hasG2pw = g2pw != nullptr;
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(jieba), std::move(g2pw));
    {
        std::lock_guard guard(lock_);
        // Taken at the moment of installing, under the same lock as setMandarinCustomLexicon, so a
        // lexicon set during the long load is not lost.
        pipeline->customLexicon = mandarinCustomLexicon_;
        mandarinG2P_ = pipeline;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", " + "singles=" +
                 std::to_string(singles) + ", " + "jieba=" + (hasJieba ? "true" : "false") +
                 ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return pipeline;
}

std::shared_ptr<JapaneseG2P> KokoroAneModelStore::japaneseG2PPipeline(std::stop_token stop) {
    std::optional<fs::path> folder;
    {
        std::lock_guard guard(lock_);
        if (japaneseG2P_) return japaneseG2P_;
        if (variant_ != KokoroAneVariant::japanese)
            throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
        // May be empty, unlike in the Mandarin case: this front end can be built before any models
        // are loaded.
        folder = repoDirectory_;
    }
    // Falls back to the folder the downloader derives from the store's directory.
    if (!folder) folder = Downloader::repositoryDirectory(KokoroAneVariant::japanese, directory_);
    auto pipeline = std::make_shared<JapaneseG2P>(Downloader::ensureJapaneseG2P(*folder, stop));
    {
        std::lock_guard guard(lock_);
        japaneseG2P_ = pipeline;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return pipeline;
}

// Works from directory_ alone and so needs no earlier load. The lexicon is loaded here, while the
// assets of the fallback model are fetched when the fallback is first called.
std::shared_ptr<FrenchG2P> KokoroAneModelStore::frenchG2PPipeline(std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        if (frenchG2P_) return frenchG2P_;
        if (variant_ != KokoroAneVariant::french)
            throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
    }
    KokoroAneLexicon lexicon = KokoroAneLexicon::contentsOf(
        Downloader::ensureLexiconCache(std::string(KokoroAneConstants::frenchLexiconCacheFile), directory_, stop));
    // Counted before the lexicon is moved into the front end.
    const std::size_t entries = lexicon.lower.size();
    std::shared_ptr<MultilingualG2PModel> model = MultilingualG2PModel::shared(directory_);
    const std::optional<fs::path> directory = directory_;
    // The fallback captures the model and directory by value and not the store, so the front end
    // may outlive the store that made it.
    auto pipeline = std::make_shared<FrenchG2P>(
        std::move(lexicon), [model, directory](const std::string& word) -> std::optional<std::string> {
            // Must precede phonemize, which needs the assets in place.
            Downloader::ensureMultilingualG2PAssets(directory);
            const auto phonemes = model->phonemize(word, MultilingualG2PLanguage::french);
            // No phonemes for the word is passed on as an empty optional, which the front end can
            // tell from an empty string.
            if (!phonemes) return std::nullopt;
            std::string joined;
            for (const std::string& phoneme : *phonemes) joined += phoneme;
            return joined;
        });
    {
        std::lock_guard guard(lock_);
        frenchG2P_ = pipeline;
    }
    logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
    return pipeline;
}

// Returns a copy of the lexicon, or an empty one if it cannot be had, so Spanish still works by
// spelling rules. Only a cancellation is thrown to the caller.
KokoroAneLexicon KokoroAneModelStore::spanishLexicon(std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        if (spanishLexiconCache_) return *spanishLexiconCache_;
        // During the back-off the empty lexicon is returned without another download. After a
        // failure at time t, calls before t + spanishLexiconRetryDelay end here, and one at
        // exactly that time tries again.
        if (spanishLexiconRetryAfter_ && clock_() < *spanishLexiconRetryAfter_) return KokoroAneLexicon::empty();
    }
    try {
        KokoroAneLexicon lexicon = KokoroAneLexicon::contentsOf(
            Downloader::ensureLexiconCache(std::string(KokoroAneConstants::spanishLexiconCacheFile), directory_, stop));
        {
            std::lock_guard guard(lock_);
            spanishLexiconCache_ = lexicon;
        }
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon.lower.size()) + " exceptions)");
        return lexicon;
    } catch (...) {
        // A cancellation says nothing about the lexicon: no warning and no back-off.
        if (platform::isCancellationError(std::current_exception())) throw;
        // A stopped download can surface as some other error, so a requested stop or a
        // cancellation known to RetryPolicy is turned into the one exception type callers test
        // for.
        if (stop.stop_requested() || RetryPolicy::isCancellation(std::current_exception()))
            throw platform::CancellationError();
        logger_.warning("Spanish lexicon unavailable (" + localizedDescription(std::current_exception()) +
                        "); using spelling rules only");
        std::lock_guard guard(lock_);
        // The delay counts from the failure, not from the start of the attempt, so a slow download
        // does not use it up.
        spanishLexiconRetryAfter_ = clock_() + spanishLexiconRetryDelay;
        return KokoroAneLexicon::empty();
    }
}

// May be called before the front end exists: the lexicon is stored and mandarinG2PPipeline applies
// it when it builds one.
void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard guard(lock_);
    mandarinCustomLexicon_ = std::move(lexicon);
    // A phonemisation running on the cached front end keeps the one it started with; the next one
    // gets this lexicon.
    if (mandarinG2P_) {
        // A copy is changed instead of the cached object, because callers hold that object through
        // shared pointers and read it without the lock.
        auto replaced = std::make_shared<MandarinG2P>(*mandarinG2P_);
        replaced->customLexicon = mandarinCustomLexicon_;
        mandarinG2P_ = std::move(replaced);
    }
}

// Returns the store to its unloaded state, except that the custom Mandarin lexicon is kept for the
// next front end. Objects already handed out live on through their shared pointers.
void KokoroAneModelStore::cleanup() {
    std::lock_guard guard(lock_);
    // Stops a running load under the lock that publish also takes: either publish ran first and
    // its results are cleared below, or it finds the stop and installs nothing. The loader removes
    // its own entry.
    if (loadingStop_) loadingStop_->request_stop();
    v3Pipeline_.reset();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    japaneseG2P_.reset();
    frenchG2P_.reset();
    spanishLexiconCache_.reset();
    spanishLexiconRetryAfter_.reset();
    models_.clear();
    voicePacks_.clear();
}

}  // namespace vocalith
