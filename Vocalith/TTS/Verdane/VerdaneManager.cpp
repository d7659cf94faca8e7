/*
 * Loads the models and the English front end, then turns text into phonemes, phonemes into chunks
 * and chunks into one run of samples. Text synthesis is only a phonemizing step in front of
 * phoneme synthesis, so both share the chunk loop. The store, the synthesizer and the phonemizer
 * are shared pointers guarded by one mutex: callers copy a pointer under the lock and work on the
 * copy outside it. Synthesis needs initialize() first and fails with notInitialized before it or
 * after cleanup().
 */
#include "Vocalith/TTS/Verdane/VerdaneManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSymbols.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSynthesizer.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <exception>
#include <typeinfo>
#include <unordered_set>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& verdaneManagerLogger() {
    static const AppLogger logger("VerdaneManager");
    return logger;
}

const char* const kVerdaneLexicon = "us_lexicon_cache.json";

}  // namespace

VerdaneManager::VerdaneManager(VerdaneVariant variant, std::optional<fs::path> directory,
                               coreml::MLComputeUnits computeUnits, float noiseScale, float speed)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed) {}

VerdaneManager::~VerdaneManager() = default;

std::shared_ptr<VerdaneManager> VerdaneManager::downloadAndCreate(VerdaneVariant variant,
                                                                  std::optional<fs::path> directory,
                                                                  coreml::MLComputeUnits computeUnits) {
    // Noise scale and speed are left to the constructor's defaults; a throw from initialize()
    // below destroys the manager.
    auto manager = std::make_shared<VerdaneManager>(variant, std::move(directory), computeUnits);
    manager->initialize();
    return manager;
}

bool VerdaneManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Works in two stages: the models, whose errors reach the caller, then the front end, whose errors
// are caught and logged. The synthesizer is published between them, so phoneme synthesis does not
// wait for the lexicon.
void VerdaneManager::initialize() {
    if (isAvailable()) return;
    auto store = std::make_shared<VerdaneModelStore>(variant_, directory_, computeUnits_);
    // Loads before anything is published, so a throw here leaves the fields as they were and a
    // later call can try again.
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = std::make_shared<const VerdaneSynthesizer>(store, variant_);
    }
    const std::string raw(VerdaneVariants::rawValue(variant_));
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    // A failure anywhere in this block costs the lexicon only; the models published above stay
    // usable.
    try {
        StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
        const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_);
        auto g2p = G2PModel::shared(directory_);
        g2p->loadIfNeeded();
        // Every Verdane scalar a token of its own: lexicon tokens outside them are dropped.
        std::unordered_set<std::string> allowed;
        for (const char32_t symbol : VerdaneSymbols::symbols)
            allowed.insert(platform::unicode::utf8(std::u32string(1, symbol)));
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFolder, allowed, kVerdaneLexicon);
        const auto lexicons = cache.lexicons();
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(lexicons, StyleTTS2Phonemizer::modelG2P(g2p));
        verdaneManagerLogger().info("Verdane " + raw + " ready \u2014 lexicon " +
                                    std::to_string(lexicons.word->size()) + " entries, compute " +
                                    StyleTTS2Manager::computeUnitsName(computeUnits_));
    } catch (const std::exception& error) {
        verdaneManagerLogger().warning(std::string("English frontend load failed (") + error.what() +
                                       "); text synthesis unavailable, use synthesize(ipa:). Detail: " + error.what());
        // Empty lexicons still give a non-null phonemizer, so synthesizeText gets past its
        // notInitialized check.
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(PhonemeLexicon{}, PhonemeLexicon{});
    }
    std::lock_guard lock(mutex_);
    phonemizer_ = std::move(phonemizer);
}

std::shared_ptr<const VerdaneSynthesizer> VerdaneManager::synthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw VerdaneError::notInitialized();
    return synthesizer_;
}

std::vector<float> VerdaneManager::synthesizeText(std::string_view text, std::uint64_t noiseSeed) const {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        phonemizer = phonemizer_;
    }
    // Null until initialize() has finished its front end stage, and again after cleanup().
    if (!phonemizer) throw VerdaneError::notInitialized();
    std::string ipa;
    try {
        ipa = phonemizer->phonemize(text);
    } catch (const std::exception& error) {
        throw VerdaneError::phonemizationFailed(error.what());
    }
    return synthesizeIpa(ipa, noiseSeed);
}

// The counts are at 24 kHz: a question mark gives 6720 / 24000 = 280 ms, a full stop 220 ms, a
// comma 90 ms, anything else 80 ms. A blank chunk gets the 80 ms as well.
std::size_t VerdaneManager::pauseSamples(std::string_view chunk) {
    const auto last = chunk.find_last_not_of(" \t");
    if (last == std::string_view::npos) return 1920;
    // Compares a single byte, so a chunk ending in a multi-byte UTF-8 character takes the default.
    switch (chunk[last]) {
        case '?': return 6720;
        case '!': return 5760;
        case '.': return 5280;
        case ';': return 3840;
        case ':': return 3120;
        case ',': return 2160;
        default: return 1920;
    }
}

std::vector<float> VerdaneManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) const {
    // Fetched once, so every chunk of this call uses the same synthesizer even if cleanup()
    // empties the field meanwhile.
    const auto synth = synthesizer();
    const auto chunks = PhonemeChunker::chunk(ipa, VerdaneConstants::maxPhonemeChunkChars, false);
    if (chunks.empty()) throw VerdaneError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> output;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto tokens = VerdaneSymbols::intersperse(VerdaneSymbols::sequence(chunks[i]));
        // A chunk with at most one token adds neither audio nor a pause, but still uses up its
        // position: with seed 7, chunk 2 gets seed 9 whether or not chunk 1 was skipped.
        if (tokens.size() <= 1) continue;
        if (i > 0) output.insert(output.end(), pauseSamples(chunks[i - 1]), 0.0f);
        // Wraps modulo 2^64 by unsigned arithmetic.
        const auto samples = synth->synthesize(tokens, noiseScale_, speed_, noiseSeed + i);
        output.insert(output.end(), samples.begin(), samples.end());
    }
    // Reached with nothing collected when, for instance, every chunk was skipped above.
    if (output.empty()) throw VerdaneError::inputProcessingFailed("synthesis produced no audio");
    return output;
}

void VerdaneManager::cleanup() {
    std::shared_ptr<VerdaneModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // Takes the store out under the lock and unloads it after release, so other callers are
        // not held up by the unload. A second cleanup() finds a null store and does nothing.
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
        phonemizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace vocalith
