#pragma once
// The multilingual neural grapheme-to-phoneme model: a byte-level encoder-decoder that reads the
// UTF-8 bytes of a language tag and a word and writes the UTF-8 bytes of its pronunciation. Its
// files ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc") lie beside the
// English model's, in the "kokoro" folder of a models folder; one instance per models folder is
// alive at a time.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/RawValue.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

enum class MultilingualG2PLanguage : std::uint8_t {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

// The model's language code ("eng-us", "fra", …); also the raw value.
std::string_view charsiuCode(MultilingualG2PLanguage language);
std::string_view rawValue(MultilingualG2PLanguage language);
// What the model reads before the word: "<" + code + ">: ".
std::string prefix(MultilingualG2PLanguage language);
// The language of a Kokoro voice, from the first two characters of its name ("bf_emma": British
// English); none for a shorter name or an unlisted pair (letter case counts).
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

template <>
std::optional<MultilingualG2PLanguage> fromRawValue<MultilingualG2PLanguage>(std::string_view code);
template <>
std::span<const MultilingualG2PLanguage> allCases<MultilingualG2PLanguage>();

struct MultilingualG2PErrorCases {
    enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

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

    using Payload = std::variant<ModelLoadFailed, EncoderPredictionFailed, DecoderPredictionFailed>;
    static std::string describe(const Payload& payload);
};

class MultilingualG2PError : public CaseError<MultilingualG2PErrorCases> {
public:
    using CaseError::CaseError;

    static MultilingualG2PError modelLoadFailed(std::string text);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();
};

class MultilingualG2PModel {
public:
    // Ids: 0 pads and starts the decoder, 1 ends the output, byte b is b + 3 (3 … 258).
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    // Ids decoded for one word at most.
    static constexpr int maxDecodeSteps = 128;

    // The live instance of the models folder (none: the synthesis cache folder plus "Models"), or a
    // new, unloaded one registered for it. Never fails.
    static std::shared_ptr<MultilingualG2PModel> shared(const std::optional<std::filesystem::path>& directory);
    static std::shared_ptr<MultilingualG2PModel> shared() { return shared(std::nullopt); }

    // Loads nothing.
    explicit MultilingualG2PModel(std::optional<std::filesystem::path> directory);
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    const std::optional<std::filesystem::path>& modelsDirectory() const { return modelsDirectory_; }
    // The models folder (or the default one) plus "kokoro". Throws std::filesystem::filesystem_error
    // when the default folder cannot be made.
    std::filesystem::path kokoroDirectory() const;

    // Loads both models unless that was done. Throws MultilingualG2PError (modelLoadFailed), the
    // file system's errors and coreml::MLModelError as they come. A failure keeps what was stored;
    // the next call retries.
    void ensureModelsAvailable();

    // The word's phoneme symbols, one character each, blanks and tabs left out; none when the model
    // wrote nothing or bytes that are not UTF-8. A load failure is thrown, except that with "CI" in
    // the environment it is logged and none is returned; a failed run throws
    // encoderPredictionFailed or decoderPredictionFailed. A word over FrontendTextLimit is refused
    // first with TTSError.processingFailed.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    void loadLocked();

    const std::optional<std::filesystem::path> modelsDirectory_;
    const AppLogger logger_;
    std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace vocalith
