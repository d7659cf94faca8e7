#pragma once
// The English neural grapheme-to-phoneme model: the last resort for a word that no lexicon knows.
// An encoder reads the word's grapheme ids and a decoder, re-run over the whole prefix at each step,
// picks one phoneme id at a time. The files ("g2p_vocab.json", "G2PEncoder.mlmodelc",
// "G2PDecoder.mlmodelc") lie in the "kokoro" folder of a models folder; one instance per models
// folder is alive at a time, shared by every engine that holds it.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

struct G2PModelErrorCases {
    enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    struct VocabLoadFailed {
        static constexpr Case errorCase = Case::vocabLoadFailed;
        std::string text;
    };
    struct ModelLoadFailed {
        static constexpr Case errorCase = Case::modelLoadFailed;
        std::string text;
    };
    struct EncoderPredictionFailed {
        static constexpr Case errorCase = Case::encoderPredictionFailed;
    };
    struct DecoderPredictionFailed {
        static constexpr Case errorCase = Case::decoderPredictionFailed;
    };

    using Payload = std::variant<VocabLoadFailed, ModelLoadFailed, EncoderPredictionFailed, DecoderPredictionFailed>;
    static std::string describe(const Payload& payload);
};

class G2PModelError : public CaseError<G2PModelErrorCases> {
public:
    using CaseError::CaseError;

    static G2PModelError vocabLoadFailed(std::string text);
    static G2PModelError modelLoadFailed(std::string text);
    static G2PModelError encoderPredictionFailed();
    static G2PModelError decoderPredictionFailed();
};

class G2PModel {
public:
    using G2PModelError = vocalith::G2PModelError;

    // Phoneme ids decoded for one word at most: bounds the time spent on a word that never ends.
    static constexpr int maxDecodeSteps = 64;

    // The live instance of the models folder (none: the synthesis cache folder plus "Models"), or a
    // new, unloaded one registered for it. Never fails.
    static std::shared_ptr<G2PModel> shared(const std::optional<std::filesystem::path>& directory);
    static std::shared_ptr<G2PModel> shared() { return shared(std::nullopt); }

    // Loads nothing.
    explicit G2PModel(std::optional<std::filesystem::path> directory);
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    const std::optional<std::filesystem::path>& modelsDirectory() const { return modelsDirectory_; }
    // The models folder (or the default one) plus "kokoro". Throws std::filesystem::filesystem_error
    // when the default folder cannot be made.
    std::filesystem::path kokoroDirectory() const;

    // Reads the vocabulary and loads both models unless that was done. Throws G2PModelError
    // (vocabLoadFailed, modelLoadFailed), HubFile's and the file system's errors, JSON parse errors
    // and coreml::MLModelError as they come. A failure keeps what was stored; the next call retries.
    void loadIfNeeded();

    // The word's phoneme tokens, or none when nothing came out. The word is taken as given, character
    // by character (extended grapheme clusters). A load failure is thrown, except that with "CI" in
    // the environment it is logged and none is returned; a failed run throws
    // encoderPredictionFailed or decoderPredictionFailed. A word over FrontendTextLimit is refused
    // first with TTSError.processingFailed.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

private:
    void loadLocked();

    const std::optional<std::filesystem::path> modelsDirectory_;
    const AppLogger logger_;
    std::mutex mutex_;
    // Graphemes by their canonical composition (NFC), so that "é" and "e" + U+0301 are one key.
    std::optional<std::map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace vocalith
