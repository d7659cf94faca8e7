/*
 * Turns one word into phoneme tokens with two Core ML models: the encoder runs once, then the
 * decoder runs once for each new token. Loading reads the vocabulary file first and the models
 * after it, and is tried again by each call until all of it is in place. One mutex covers loading
 * and the whole decode, so calls on one instance run one after another. Instances come from a
 * process-wide registry keyed by the models folder.
 */
#include "Vocalith/TTS/G2P/G2PModel.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/G2P/G2PSupport.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace vocalith {

namespace fs = std::filesystem;
using nlohmann::json;

// The last return takes whatever the tests above leave, so a payload type added to the variant
// needs its own test before it.
std::string G2PModelErrorCases::describe(const Payload& payload) {
    if (const auto* p = std::get_if<VocabLoadFailed>(&payload)) return "Failed to load G2P g2p_vocab.json: " + p->text;
    if (const auto* p = std::get_if<ModelLoadFailed>(&payload)) return "Failed to load G2P CoreML model: " + p->text;
    if (std::holds_alternative<EncoderPredictionFailed>(payload)) return "G2P encoder prediction failed.";
    return "G2P decoder prediction failed.";
}

G2PModelError G2PModelError::vocabLoadFailed(std::string text) {
    return G2PModelError(VocabLoadFailed{std::move(text)});
}
G2PModelError G2PModelError::modelLoadFailed(std::string text) {
    return G2PModelError(ModelLoadFailed{std::move(text)});
}
G2PModelError G2PModelError::encoderPredictionFailed() { return G2PModelError(EncoderPredictionFailed{}); }
G2PModelError G2PModelError::decoderPredictionFailed() { return G2PModelError(DecoderPredictionFailed{}); }

namespace {

constexpr const char* kG2PVocabFile = "g2p_vocab.json";
// The order matters: loading takes the first as the encoder and the second as the decoder.
constexpr std::array<const char*, 2> kG2PModelFiles{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
// A warning quotes at most this much of a word.
constexpr std::size_t kG2PLoggedWordBytes = 256;

G2PModelError invalidVocabulary() { return G2PModelError::vocabLoadFailed("invalid JSON structure"); }

// A JSON integer as a 32-bit id: the arrays the models take hold 32-bit ids, so a vocabulary with
// an id beyond them is refused whole rather than cut.
std::int32_t vocabularyId(const json& value) {
    // Unsigned is tested first because the library counts unsigned values as integers too. Read as
    // signed, 2^64 - 1 would become -1 and pass the range test.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
            throw invalidVocabulary();
    } else if (value.is_number_integer()) {
        const auto id = value.get<std::int64_t>();
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            throw invalidVocabulary();
    } else {
        throw invalidVocabulary();
    }
    return static_cast<std::int32_t>(value.get<std::int64_t>());
}

// The id of a key written as a decimal integer (an optional sign, then digits only); none for a key
// written otherwise, which names no phoneme. An id beyond 32 bits refuses the vocabulary.
std::optional<std::int32_t> phonemeKeyId(std::string_view key) {
    // std::from_chars takes a leading "-" but no "+", so a plus is cut off and a minus is kept for
    // the conversion. "+7" gives 7, "-7" gives -7, "7a" and "-" give none, and "3000000000"
    // throws.
    std::string_view digits = key;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::string_view number = negative ? key : digits;
    std::int32_t id = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    // The digits were checked above, so what fails here is a number out of range.
    if (error != std::errc() || end != number.data() + number.size()) throw invalidVocabulary();
    return id;
}

// What one reading of the file yields, kept apart from the model's members so that a file refused
// halfway changes none of them. A special id left empty lets the member keep its value.
struct G2PVocabulary {
    std::map<std::string, std::int32_t> graphemeToId;
    std::map<std::int32_t, std::string> idToPhoneme;
    std::optional<std::int32_t> bos, eos, unk;
};

G2PVocabulary readG2PVocabulary(const fs::path& path) {
    G2PVocabulary vocabulary;
    const std::array<HubJsonTable, 2> tables{
        HubJsonTable{{"grapheme_to_id"},
                     true,
                     [&vocabulary](std::string key, json value) {
                         // The id is checked before the key, so one beyond 32 bits refuses the
                         // vocabulary even under a key that would be skipped.
                         const std::int32_t id = vocabularyId(value);
                         if (platform::unicode::characterCount(key) != 1) return;
                         // Two spellings of one character meet in the same key here, and the later
                         // entry wins.
                         vocabulary.graphemeToId.insert_or_assign(platform::unicode::nfc(key), id);
                     }},
        HubJsonTable{{"id_to_phoneme"}, true, [&vocabulary](std::string key, json value) {
                         if (!value.is_string()) throw invalidVocabulary();
                         const auto id = phonemeKeyId(key);
                         if (!id) return;
                         // Keys such as "7" and "+7" name the same id; the later one wins.
                         vocabulary.idToPhoneme.insert_or_assign(*id, std::move(value.get_ref<std::string&>()));
                     }}};
    json document;
    try {
        document = readHubJson(path, HubFileKinds::vocabulary, tables);
    } catch (const HubFileError& error) {
        throw G2PModelError::vocabLoadFailed(error.what());
    }
    // A table found where it belongs is left in the document as an empty object; anything else
    // there (a list, a number) stays as it was.
    if (!document.is_object()) throw invalidVocabulary();
    for (const char* table : {"grapheme_to_id", "id_to_phoneme"})
        if (!document.contains(table) || !document.at(table).is_object()) throw invalidVocabulary();
    // A special id that is missing or no integer is left empty, but an integer beyond 32 bits
    // refuses the vocabulary.
    const auto special = [&document](const char* name) -> std::optional<std::int32_t> {
        const auto it = document.find(name);
        if (it == document.end() || !it->is_number_integer()) return std::nullopt;
        return vocabularyId(*it);
    };
    vocabulary.bos = special("bos_token_id");
    vocabulary.eos = special("eos_token_id");
    vocabulary.unk = special("unk_token_id");
    return vocabulary;
}

g2p::WeakRegistry<G2PModel>& g2pRegistry() {
    static g2p::WeakRegistry<G2PModel> registry;
    return registry;
}

}  // namespace

std::shared_ptr<G2PModel> G2PModel::shared(const std::optional<fs::path>& directory) {
    // The key is the resolved folder, so two spellings of one folder share an instance, which
    // keeps the spelling it was created with.
    const std::string key = g2p::registryKey(directory);
    return g2pRegistry().instance(key, [&directory] { return std::make_shared<G2PModel>(directory); });
}

G2PModel::G2PModel(std::optional<fs::path> directory)
    : modelsDirectory_(std::move(directory)), logger_("com.vocalith.tts", "G2PModel") {}

fs::path G2PModel::kokoroDirectory() const { return g2p::kokoroDirectory(modelsDirectory_); }

void G2PModel::loadIfNeeded() {
    // The mutex is not recursive: phonemize holds it already and therefore calls loadLocked
    // directly.
    std::lock_guard lock(mutex_);
    loadLocked();
}

void G2PModel::loadLocked() {
    // A load that failed partway leaves one of these unset, so the next call goes through all the
    // steps again, the vocabulary included.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = kokoroDirectory();

    const fs::path vocabPath = folder / kG2PVocabFile;
    if (!g2p::fileExists(vocabPath))
        throw G2PModelError::vocabLoadFailed(std::string(kG2PVocabFile) + " not found at " + vocabPath.string());
    G2PVocabulary vocabulary = readG2PVocabulary(vocabPath);
    graphemeToId_ = std::move(vocabulary.graphemeToId);
    idToPhoneme_ = std::move(vocabulary.idToPhoneme);
    if (vocabulary.bos) bosTokenId_ = *vocabulary.bos;
    if (vocabulary.eos) eosTokenId_ = *vocabulary.eos;
    if (vocabulary.unk) unkTokenId_ = *vocabulary.unk;
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    // Both bundles are looked for before either is loaded, so a missing decoder does not cost an
    // encoder load.
    for (const char* name : kG2PModelFiles)
        if (!g2p::fileExists(folder / name))
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
    encoder_ = g2p::loadOnCpu(folder / kG2PModelFiles[0]);
    decoder_ = g2p::loadOnCpu(folder / kG2PModelFiles[1]);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    // Checked before the lock, so a word that is too long neither waits nor starts a load.
    FrontendTextLimit::check(word);
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        if (!g2p::runsUnderCI()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + escapedForLog(word, kG2PLoggedWordBytes));
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // One id for each character between the begin and end ids. With the default ids and a = 10,
    // "a?" becomes 1, 10, 3, 2 when "?" is not in the vocabulary.
    std::vector<std::int32_t> inputIds{bosTokenId_};
    for (const std::string& character : platform::unicode::characters(word)) {
        // Composed in the same way as the keys were on reading; otherwise a decomposed "é" would
        // miss its entry.
        const auto it = graphemeToId_->find(platform::unicode::nfc(character));
        inputIds.push_back(it == graphemeToId_->end() ? unkTokenId_ : it->second);
    }
    inputIds.push_back(eosTokenId_);

    // Computed once and handed to every decoder step.
    coreml::MLFeatureValue hiddenStates;
    try {
        const auto encoded =
            encoder_->prediction(coreml::MLDictionaryFeatureProvider({{"input_ids", g2p::idRow(inputIds)}}));
        const auto value = encoded->featureValue("encoder_hidden_states");
        if (!value || !value->multiArrayValue()) throw G2PModelError::encoderPredictionFailed();
        hiddenStates = *value;
    } catch (const coreml::MLModelError&) {
        throw G2PModelError::encoderPredictionFailed();
    }

    // The decoder's input: it starts with the begin id and grows by one token a step.
    std::vector<std::int32_t> sequence{bosTokenId_};
    // Reaching the limit is no error: what was decoded so far is returned.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<std::int64_t>(sequence.size());
        std::vector<std::int32_t> positions(sequence.size());
        // Positions count from 2: three tokens get 2, 3, 4.
        for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<std::int32_t>(k + 2);
        auto mask = coreml::MLMultiArray::make({1, length, length}, coreml::MLMultiArrayDataType::float32);
        float* cells = mask->dataAs<float>();
        // Keeps each position from attending to later ones. At length 3 the cells (0,1), (0,2) and
        // (1,2) are set; the others keep the value the new array came with. The mask is built anew
        // each step because its size follows the sequence.
        for (std::int64_t r = 0; r < length; ++r)
            for (std::int64_t c = r + 1; c < length; ++c) cells[r * length + c] = -10000.0f;

        std::optional<std::int64_t> chosen;
        try {
            const auto output = decoder_->prediction(coreml::MLDictionaryFeatureProvider(
                {{"decoder_input_ids", g2p::idRow(sequence)},
                 {"encoder_hidden_states", hiddenStates},
                 {"position_ids", g2p::idRow(positions)},
                 {"causal_mask", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(mask))}}));
            // Only the last position predicts the next token; the earlier ones were settled in
            // former steps.
            chosen = g2p::lastPositionArgMax(*output, length);
        } catch (const coreml::MLModelError&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        // None means that the scores were missing or of the wrong shape. The upper bound makes the
        // cast below exact; a chosen index is not negative.
        if (!chosen || *chosen > std::numeric_limits<std::int32_t>::max())
            throw G2PModelError::decoderPredictionFailed();
        if (*chosen == eosTokenId_) break;
        sequence.push_back(static_cast<std::int32_t>(*chosen));
    }

    std::vector<std::string> phonemes;
    // Special ids are dropped only now, because the decoder needs its full prefix while it runs.
    // With the default ids, 1, 20, 3, 21 leaves the phonemes of 20 and 21; an id without an entry
    // is passed over.
    for (const std::int32_t id : sequence) {
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        if (const auto it = idToPhoneme_->find(id); it != idToPhoneme_->end()) phonemes.push_back(it->second);
    }
    // This is also the result when the decoder ends at its first step.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace vocalith
