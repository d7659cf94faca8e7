/*
 * Turns a word into phoneme symbols with an encoder-decoder pair that works on bytes. A language
 * tag and the word become one row of ids, the encoder runs once over it, and the decoder is then
 * rerun with a growing row until it picks the end id or reaches the step limit. The chosen ids are
 * turned back into bytes, checked as UTF-8 and split into characters. Models load on first use
 * under the instance's mutex, which also covers decoding, and instances are shared through a
 * registry keyed by models folder.
 */
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/G2P/G2PSupport.hpp"
#include "Vocalith/TTS/Shared/FrontendText.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// The three tables here run in parallel, in the order of the enum's values: a language's value
// indexes its code, and a position found among codes or voice letters indexes this array. Spanish,
// value 2, pairs with "spa" and "e". A new language must take the same position in the enum and in
// each table.
constexpr std::array<MultilingualG2PLanguage, 9> kMultilingualG2PLanguages{
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese,
};
constexpr std::array<std::string_view, 9> kMultilingualG2PCodes{"eng-us", "eng-uk", "spa",    "fra", "hin",
                                                                "ita",    "jpn",    "por-bz", "cmn"};
// The first letter of a Kokoro voice's name, language by language (the second is "f" or "m").
constexpr std::array<std::string_view, 9> kKokoroVoiceLetters{"a", "b", "e", "f", "h", "i", "j", "p", "z"};

// Encoder first, decoder second: loadLocked picks them by index.
constexpr std::array<const char*, 2> kMultilingualG2PModelFiles{"MultilingualG2PEncoder.mlmodelc",
                                                                "MultilingualG2PDecoder.mlmodelc"};
constexpr std::size_t kMultilingualG2PLoggedWordBytes = 256;

g2p::WeakRegistry<MultilingualG2PModel>& multilingualG2PRegistry() {
    static g2p::WeakRegistry<MultilingualG2PModel> registry;
    return registry;
}

// A character made only of tabs and space separators; line breaks are kept.
bool isBlankCharacter(std::string_view character) {
    const std::u32string scalars = platform::unicode::scalars(character);
    // The test for emptiness is needed because all_of is true for an empty range. A space joined
    // with another scalar, such as a combining mark, does not count as blank.
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), isBlank);
}

}  // namespace

std::string_view charsiuCode(MultilingualG2PLanguage language) {
    return kMultilingualG2PCodes[static_cast<std::size_t>(language)];
}

std::string_view rawValue(MultilingualG2PLanguage language) { return charsiuCode(language); }

std::string prefix(MultilingualG2PLanguage language) {
    return std::string("<").append(charsiuCode(language)).append(">: ");
}

std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
    if (voice.size() < 2) return std::nullopt;
    if (voice[1] != 'f' && voice[1] != 'm') return std::nullopt;
    for (std::size_t i = 0; i < kKokoroVoiceLetters.size(); ++i)
        if (voice.substr(0, 1) == kKokoroVoiceLetters[i]) return kMultilingualG2PLanguages[i];
    return std::nullopt;
}

template <>
std::optional<MultilingualG2PLanguage> fromRawValue<MultilingualG2PLanguage>(std::string_view code) {
    for (std::size_t i = 0; i < kMultilingualG2PCodes.size(); ++i)
        if (kMultilingualG2PCodes[i] == code) return kMultilingualG2PLanguages[i];
    return std::nullopt;
}

template <>
std::span<const MultilingualG2PLanguage> allCases<MultilingualG2PLanguage>() {
    return kMultilingualG2PLanguages;
}

std::string MultilingualG2PErrorCases::describe(const Payload& payload) {
    if (const auto* p = std::get_if<ModelLoadFailed>(&payload))
        return "Failed to load multilingual G2P CoreML model: " + p->text;
    if (std::holds_alternative<EncoderPredictionFailed>(payload)) return "Multilingual G2P encoder prediction failed.";
    return "Multilingual G2P decoder prediction failed.";
}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(std::string text) {
    return MultilingualG2PError(ModelLoadFailed{std::move(text)});
}
MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return MultilingualG2PError(EncoderPredictionFailed{});
}
MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return MultilingualG2PError(DecoderPredictionFailed{});
}

// The factory runs while the registry's lock is held. That stays brief because the constructor
// only stores the folder and leaves loading to the first use.
std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::shared(const std::optional<fs::path>& directory) {
    const std::string key = g2p::registryKey(directory);
    return multilingualG2PRegistry().instance(
        key, [&directory] { return std::make_shared<MultilingualG2PModel>(directory); });
}

MultilingualG2PModel::MultilingualG2PModel(std::optional<fs::path> directory)
    : modelsDirectory_(std::move(directory)), logger_("com.vocalith.tts", "MultilingualG2PModel") {}

fs::path MultilingualG2PModel::kokoroDirectory() const { return g2p::kokoroDirectory(modelsDirectory_); }

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// The caller must hold mutex_. If the decoder fails to load after the encoder was stored, the
// early return does not apply and the next call loads both again.
void MultilingualG2PModel::loadLocked() {
    if (encoder_ && decoder_) return;
    const fs::path folder = kokoroDirectory();
    // Both files are looked for before either is loaded, so a missing decoder is reported by name
    // without first loading the encoder.
    for (const char* name : kMultilingualG2PModelFiles)
        if (!g2p::fileExists(folder / name))
            throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " +
                                                        (folder / name).string());
    encoder_ = g2p::loadOnCpu(folder / kMultilingualG2PModelFiles[0]);
    decoder_ = g2p::loadOnCpu(folder / kMultilingualG2PModelFiles[1]);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    FrontendTextLimit::check(word);
    // Held until the symbols are returned, so words given to one instance are processed one at a
    // time.
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Only loading sits in this try block; a failed prediction is thrown under CI too.
        if (!g2p::runsUnderCI()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " +
                        escapedForLog(word, kMultilingualG2PLoggedWordBytes));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string text = prefix(language) + std::string(word);
    std::vector<std::int32_t> inputIds;
    inputIds.reserve(text.size());
    // The cast to unsigned char keeps bytes from 128 up positive where char is signed. For French
    // "é" the text is "<fra>: é", 9 bytes: "<" (60) becomes 63, and the last two, 195 and 169,
    // become 198 and 172.
    for (const char byte : text)
        inputIds.push_back(static_cast<std::int32_t>(static_cast<unsigned char>(byte)) + byteOffset);
    // All ones, since the row holds no padding; the decoder gets the same mask with each step.
    const auto attentionMask = g2p::idRow(std::vector<std::int32_t>(inputIds.size(), 1));

    coreml::MLFeatureValue hiddenStates;
    try {
        const auto encoded = encoder_->prediction(coreml::MLDictionaryFeatureProvider(
            {{"input_ids", g2p::idRow(inputIds)}, {"attention_mask", attentionMask}}));
        const auto value = encoded->featureValue("last_hidden_state");
        if (!value || !value->multiArrayValue()) throw MultilingualG2PError::encoderPredictionFailed();
        hiddenStates = *value;
    } catch (const coreml::MLModelError&) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }

    std::vector<std::int32_t> decoderInput{padTokenId};
    // Each step passes the whole row so far and reads the logits at its last position: the first
    // run has length 1, the start id alone, the second length 2. Reaching the limit without the
    // end id is no error, and the ids gathered so far are used.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<std::int64_t>(decoderInput.size());
        std::optional<std::int64_t> chosen;
        try {
            const auto output = decoder_->prediction(
                coreml::MLDictionaryFeatureProvider({{"decoder_input_ids", g2p::idRow(decoderInput)},
                                                     {"encoder_hidden_states", hiddenStates},
                                                     {"encoder_attention_mask", attentionMask}}));
            chosen = g2p::lastPositionArgMax(*output, length);
        } catch (const coreml::MLModelError&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        // Checked before the narrowing cast below, so an index too large for 32 bits cannot wrap
        // into a valid id.
        if (!chosen || *chosen > std::numeric_limits<std::int32_t>::max())
            throw MultilingualG2PError::decoderPredictionFailed();
        // Leaves before the push, so the end id never enters the row.
        if (*chosen == eosTokenId) break;
        decoderInput.push_back(static_cast<std::int32_t>(*chosen));
    }

    std::string bytes;
    // Starts at 1 to skip the start id. Ids outside 3 to 258 stand for no byte and are dropped
    // here, though the decoder did see them in later steps; 198 and 172 give back 195 and 169,
    // "é".
    for (std::size_t i = 1; i < decoderInput.size(); ++i) {
        const std::int32_t id = decoderInput[i];
        if (id >= byteOffset && id <= byteOffset + 255) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // Output cut by the step limit in the middle of a multi-byte character fails this check, so
    // the whole word yields none. Output made only of blanks passes and yields an empty list
    // instead.
    if (bytes.empty() || !isValidUTF8(bytes)) return std::nullopt;
    std::vector<std::string> symbols;
    for (std::string& character : platform::unicode::characters(bytes))
        if (!isBlankCharacter(character)) symbols.push_back(std::move(character));
    return symbols;
}

}  // namespace vocalith
