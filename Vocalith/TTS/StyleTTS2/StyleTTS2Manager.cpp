/*
 * Turns text, IPA or token ids into speech by chaining a phonemizer, a text cleaner, a mel
 * extractor and a synthesizer. initialize() builds these parts on top of one model store and
 * publishes them under the mutex; the synthesis calls fetch them through accessors that throw
 * notInitialized while they are missing. Text becomes IPA, then chunks, then token ids, while the
 * reference recording becomes a mel, and both meet in the synthesizer. cleanup() empties the same
 * fields, after which initialize() has to run again.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/Shared/TTSError.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <exception>
#include <unordered_set>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

// The static local is built on first use, and the language makes that initialisation thread-safe.
const AppLogger& styleManagerLogger() {
    static const AppLogger logger("StyleTTS2Manager");
    return logger;
}

const char* const kStyleManagerLexicon = "us_lexicon_cache.json";

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// If initialize() throws, the half-built manager is destroyed with its only shared_ptr, so a
// caller gets either a ready manager or the error.
std::shared_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits) {
    auto manager = std::make_shared<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

// The switch has no default, which lets compilers warn about an enumerator without a case; the
// return after it catches values outside the enum.
std::string StyleTTS2Manager::computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

// synthesizer_ can stand for the whole set because initialize() sets it in the same locked block
// as the phonemizer and the extractor, and cleanup() clears them together.
bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Works on locals and without the lock through the slow steps, then publishes the results at the
// end. If a step throws, isAvailable() stays false and a later call starts again with a new store.
void StyleTTS2Manager::initialize() {
    if (isAvailable()) return;
    styleManagerLogger().info(
        "StyleTTS2 phonemizer mirrors Kokoro: Kokoro lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    {
        // Published ahead of the remaining steps, so that cleanup() can still unload the models if
        // a G2P or lexicon step below throws.
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_);
    auto g2p = G2PModel::shared(directory_);
    g2p->loadIfNeeded();

    // Collects the symbols for which the text cleaner has an id; the ids themselves are not needed
    // here.
    std::unordered_set<std::string> allowed;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowed.insert(symbol);
    // Starts with two empty lexicons instead of null pointers, so the phonemizer gets valid
    // objects even when the load below fails.
    LexiconAssetCache::Lexicons lexicons{std::make_shared<const PhonemeLexicon>(),
                                         std::make_shared<const PhonemeLexicon>()};
    LexiconAssetCache cache;
    // lexicons is assigned only after ensureLoaded() has returned, so a TTSError leaves the empty
    // pair in place. Exceptions of other types are not caught and end initialize().
    try {
        cache.ensureLoaded(lexiconFolder, allowed, kStyleManagerLexicon);
        lexicons = cache.lexicons();
        styleManagerLogger().info("Loaded Kokoro lexicon cache: " + std::to_string(lexicons.word->size()) +
                                  " lower entries, " + std::to_string(lexicons.caseSensitive->size()) +
                                  " case-sensitive entries");
    } catch (const TTSError& error) {
        styleManagerLogger().warning(std::string("Lexicon cache load failed (") + error.what() +
                                     "); falling back to G2P-only path");
    }
    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(lexicons, StyleTTS2Phonemizer::modelG2P(g2p));
    std::shared_ptr<const StyleTTS2MelExtractor> extractor = StyleTTS2MelExtractor::makeDefault();
    auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        // One locked block, so no other thread sees a phonemizer without its synthesizer. store_
        // is set a second time because a cleanup() since the first assignment would have emptied
        // it.
        std::lock_guard lock(mutex_);
        store_ = store;
        phonemizer_ = std::move(phonemizer);
        melExtractor_ = std::move(extractor);
        synthesizer_ = std::move(synthesizer);
    }
    styleManagerLogger().info("StyleTTS2 ready (compute units: " + computeUnitsName(computeUnits_) + ")");
}

// Hands out a copy of the shared_ptr, which keeps the object alive for the caller even if
// cleanup() runs right afterwards. The two accessors below work the same way.
std::shared_ptr<const StyleTTS2Phonemizer> StyleTTS2Manager::phonemizer() const {
    std::lock_guard lock(mutex_);
    if (!phonemizer_) throw StyleTTS2Error::notInitialized();
    return phonemizer_;
}

std::shared_ptr<const StyleTTS2MelExtractor> StyleTTS2Manager::melExtractor() const {
    std::lock_guard lock(mutex_);
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    return melExtractor_;
}

std::shared_ptr<const StyleTTS2Synthesizer> StyleTTS2Manager::synthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw StyleTTS2Error::notInitialized();
    return synthesizer_;
}

// Phonemizes first and decides by the number of chunks: none returns no samples, one goes through
// synthesizeTokenIds() as a single pass, and more go to synthesizeChunked(). The recording is not
// read until there is something to speak.
std::vector<float> StyleTTS2Manager::synthesizeText(std::string_view text, const fs::path& referenceAudio, float alpha,
                                                    float beta, std::uint64_t noiseSeed) const {
    const std::string ipa = phonemizer()->phonemize(text);
    const auto chunks = PhonemeChunker::chunk(ipa, StyleTTS2Constants::maxPhonemeChunkChars, false);
    // Nothing to speak: the pad symbol alone would be spoken otherwise.
    if (chunks.empty()) return {};
    if (chunks.size() > 1) return synthesizeChunked(chunks, referenceAudio, alpha, beta, noiseSeed);
    return synthesizeTokenIds(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeChunked(const std::vector<std::string>& chunks,
                                                       const fs::path& referenceAudio, float alpha, float beta,
                                                       std::uint64_t noiseSeed) const {
    // The mel is computed once, ahead of the loop, so a bad recording fails before any chunk is
    // synthesized. The temporary pointer from melExtractor() lives until the end of this
    // statement, which keeps the extractor valid throughout the call.
    const ReferenceMel mel = spokenMel(*melExtractor(), referenceAudio);
    std::vector<float> samples;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        const auto part = synthesizer()->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        // Parts are appended in chunk order; if a later chunk throws, the samples gathered so far
        // are lost with the local vector.
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudio, float alpha,
                                                   float beta, std::uint64_t noiseSeed) const {
    // synthesizer() is called only for its check: without it, an empty string on an uninitialised
    // manager would return no samples instead of throwing notInitialized.
    if (ipa.empty()) {
        synthesizer();
        return {};
    }
    return synthesizeTokenIds(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                                        const fs::path& referenceAudio, float alpha, float beta,
                                                        std::uint64_t noiseSeed) const {
    // Both parts are fetched before the file is opened, so an uninitialised manager fails at once,
    // and a cleanup() during the audio work cannot take the synthesizer away from this call.
    const auto extractor = melExtractor();
    const auto synth = synthesizer();
    const ReferenceMel mel = spokenMel(*extractor, referenceAudio);
    return synth->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

// Skips audio loading and mel extraction, so it needs the synthesizer alone. A caller speaking
// many texts in one style can compute referenceMel() once and pass it here each time.
std::vector<float> StyleTTS2Manager::synthesizeTokenIds(const std::vector<std::int32_t>& tokenIds,
                                                        const std::vector<float>& referenceMel,
                                                        std::int64_t referenceMelFrames, float alpha, float beta,
                                                        std::uint64_t noiseSeed) const {
    return synthesizer()->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

// Unlike spokenMel(), reports an empty recording as a mel of 0 frames instead of an error. The
// early return matters because the extractor would make a padded frame out of no samples.
StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    const auto extractor = melExtractor();
    const auto audio = loadReferenceAudio(referenceAudio);
    if (audio.empty()) return {};
    auto mel = extractor->compute(audio);
    return {std::move(mel.mel), mel.frames};
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::spokenMel(const StyleTTS2MelExtractor& extractor,
                                                           const fs::path& referenceAudio) const {
    const auto audio = loadReferenceAudio(referenceAudio);
    // The extractor makes one padded frame of nothing; a recording without samples has no style.
    StyleTTS2MelExtractor::Mel mel;
    if (!audio.empty()) mel = extractor.compute(audio);
    // The message carries just the file name, not the full path.
    if (mel.frames < 1)
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudio.filename().string() +
                                                        " yielded 0 mel frames");
    return {std::move(mel.mel), mel.frames};
}

// Asks the converter for one sample above the limit N. If N + 1 samples come back, the file is
// longer, so the extra one is cut off and a warning logged; if exactly N come back, the file just
// fits and nothing is logged.
std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    namespace K = StyleTTS2Constants;
    AudioConverter::FilePrefix read;
    // Whatever standard exception the converter throws becomes unsupportedReferenceAudio with its
    // message kept, so callers have one error to handle for an unusable recording.
    try {
        const AudioConverter converter(*platform::AudioFormat::monoFloat32(K::sampleRate));
        // One sample more than is used tells whether there was more.
        read = converter.resampleAudioFilePrefix(url, static_cast<std::size_t>(K::maxReferenceSamples) + 1);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
    if (read.samples.size() > static_cast<std::size_t>(K::maxReferenceSamples)) {
        read.samples.resize(static_cast<std::size_t>(K::maxReferenceSamples));
        styleManagerLogger().warning("StyleTTS2 reference audio is " + fixedText(read.fileSeconds, 1) +
                                     " s; only its first " + std::to_string(K::maxReferenceSeconds) +
                                     " s set the style");
    }
    // The explicit move is needed: samples is a member of a local, not a local itself, so a plain
    // return would copy the vector.
    return std::move(read.samples);
}

// Takes the store out under the lock but unloads it after the lock is released, so other threads'
// accessors don't wait for the unload. Without a store, as on a second call, there is nothing to
// unload.
void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        phonemizer_.reset();
        melExtractor_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace vocalith
