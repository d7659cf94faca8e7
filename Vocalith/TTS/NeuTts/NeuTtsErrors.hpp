/*
 * Describes each error as a small struct of data and wraps it in an exception. A cases struct
 * holds the enum, the payload structs, their variant and describe; the exception class derives
 * from CaseError over it and offers a factory for each case. A factory fills the payload and
 * returns the exception, which the caller still has to throw. A new case therefore touches the
 * enum, a payload struct, the variant, describe and a factory.
 */
#pragma once
// The errors of the NeuTTS prompt layer (also raised by the synthesizer) and of its synthesis
// pipeline; what() is the user-facing message.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

struct PromptErrorCases {
    enum class Case { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };

    struct UnknownSpeaker {
        // Ties the payload type to its enum value at compile time, so an object stores no separate
        // case that could disagree with its data.
        static constexpr Case errorCase = Case::unknownSpeaker;
        std::string name;
    };
    struct UnknownEmotion {
        static constexpr Case errorCase = Case::unknownEmotion;
        std::string name;
    };
    struct MissingSpecialToken {
        static constexpr Case errorCase = Case::missingSpecialToken;
        std::string token;
    };
    struct PromptTooLong {
        static constexpr Case errorCase = Case::promptTooLong;
        // The factory fills both integers by position, so swapping these two fields would still
        // compile but reverse the message. A count of 900 and a limit of 768 read "Prompt is 900
        // tokens; prefill window is 768".
        std::int64_t count;
        std::int64_t limit;
    };

    using Payload = std::variant<UnknownSpeaker, UnknownEmotion, MissingSpecialToken, PromptTooLong>;
    static std::string describe(const Payload& payload);
};

class PromptError : public CaseError<PromptErrorCases> {
public:
    using CaseError::CaseError;

    static PromptError unknownSpeaker(std::string name) { return PromptError(UnknownSpeaker{std::move(name)}); }
    static PromptError unknownEmotion(std::string name) { return PromptError(UnknownEmotion{std::move(name)}); }
    static PromptError missingSpecialToken(std::string token) {
        return PromptError(MissingSpecialToken{std::move(token)});
    }
    static PromptError promptTooLong(std::int64_t count, std::int64_t limit) {
        return PromptError(PromptTooLong{count, limit});
    }
};

struct SynthesisErrorCases {
    enum class Case { missingOutput, noSpeechGenerated, invalidTopK, invalidTemperature };

    struct MissingOutput {
        static constexpr Case errorCase = Case::missingOutput;
        std::string name;
    };
    // Holds no data: the active alternative of the variant is all there is to tell.
    struct NoSpeechGenerated {
        static constexpr Case errorCase = Case::noSpeechGenerated;
    };
    // A k below 1 leaves no slot to draw from.
    struct InvalidTopK {
        static constexpr Case errorCase = Case::invalidTopK;
        std::int64_t k;
    };
    // A NaN or infinite temperature makes every weight NaN: the draw would always take slot 0.
    struct InvalidTemperature {
        static constexpr Case errorCase = Case::invalidTemperature;
        float temperature;
    };

    using Payload = std::variant<MissingOutput, NoSpeechGenerated, InvalidTopK, InvalidTemperature>;
    static std::string describe(const Payload& payload);
};

class SynthesisError : public CaseError<SynthesisErrorCases> {
public:
    using CaseError::CaseError;

    static SynthesisError missingOutput(std::string name) { return SynthesisError(MissingOutput{std::move(name)}); }
    static SynthesisError noSpeechGenerated() { return SynthesisError(NoSpeechGenerated{}); }
    static SynthesisError invalidTopK(std::int64_t k) { return SynthesisError(InvalidTopK{k}); }
    static SynthesisError invalidTemperature(float temperature) {
        return SynthesisError(InvalidTemperature{temperature});
    }
};

}  // namespace vocalith
