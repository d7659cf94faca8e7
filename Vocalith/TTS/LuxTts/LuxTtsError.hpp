/*
 * Models each failure as a small struct holding just the data its message needs, gathers the
 * structs in one variant, and puts an exception class over them. Callers throw through the static
 * factories of LuxTtsError, which fill in the struct; describe() turns the variant back into text.
 * Adding a failure means touching the enum, a struct, Payload, a factory and the visitor behind
 * describe() together.
 */
#pragma once
// The one error of the LuxTTS engine; what() is the user-facing message.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

struct LuxTtsErrorCases {
    // One enumerator per struct below, tied to it by the struct's errorCase.
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    struct DownloadFailed {
        // Static, so the tag belongs to the type: it takes no room in the payload and is no part
        // of the aggregate's initialiser list.
        static constexpr Case errorCase = Case::downloadFailed;
        std::string detail;
    };
    struct ModelFileNotFound {
        static constexpr Case errorCase = Case::modelFileNotFound;
        std::string name;
    };
    struct CorruptedModel {
        static constexpr Case errorCase = Case::corruptedModel;
        std::string name;
        std::string underlying;
    };
    struct TokenizerFailed {
        static constexpr Case errorCase = Case::tokenizerFailed;
        std::string detail;
    };
    struct InvalidPromptAudio {
        static constexpr Case errorCase = Case::invalidPromptAudio;
        std::string detail;
    };
    // An aggregate with a default for its last member: braces with the detail alone give
    // shapeBucket, and a text limit has to be named.
    struct InputTooLong {
        static constexpr Case errorCase = Case::inputTooLong;
        std::string detail;
        // What the input does not fit: the models' fixed shapes, or the front end's limit on a text.
        enum class Bound { shapeBucket, textLimit } bound = Bound::shapeBucket;
    };
    // Keeps the numbers rather than a finished text, so a handler can read both counts.
    struct DegenerateDuration {
        static constexpr Case errorCase = Case::degenerateDuration;
        std::int64_t featuresLength;
        std::int64_t tokensCount;
    };
    struct InferenceFailed {
        static constexpr Case errorCase = Case::inferenceFailed;
        // Names the step that failed, such as "continuation prompt resample"; `underlying` holds
        // the message of the error caught there.
        std::string stage;
        std::string underlying;
    };
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };

    using Payload = std::variant<DownloadFailed, ModelFileNotFound, CorruptedModel, TokenizerFailed, InvalidPromptAudio,
                                 InputTooLong, DegenerateDuration, InferenceFailed, NotInitialized>;
    // Static and dependent on the payload alone, so a message can be made without an exception
    // object.
    static std::string describe(const Payload& payload);
};

class LuxTtsError : public CaseError<LuxTtsErrorCases> {
public:
    using CaseError::CaseError;

    static LuxTtsError downloadFailed(std::string detail);
    static LuxTtsError modelFileNotFound(std::string name);
    static LuxTtsError corruptedModel(std::string name, std::string underlying);
    static LuxTtsError tokenizerFailed(std::string detail);
    static LuxTtsError invalidPromptAudio(std::string detail);
    static LuxTtsError inputTooLong(std::string detail);
    // inputTooLong for a text over the front end's limit: `refusal` says by how much.
    static LuxTtsError textOverLimit(std::string refusal);
    static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static LuxTtsError inferenceFailed(std::string stage, std::string underlying);
    static LuxTtsError notInitialized();
};

}  // namespace vocalith
