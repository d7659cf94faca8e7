/*
 * Turns a failure's stored data into one English sentence and gives callers a short way to build
 * such errors. A named factory moves its arguments into the matching payload struct and wraps that
 * in a KokoroAneError; describe() later picks the text by the payload's type. The texts are put
 * together from the payload alone, so whatever a message should mention has to be stored when the
 * error is made. The functions here keep no state between calls.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <utility>

namespace vocalith {
namespace {

// The error's own message; an error that carries none reads as the platform's generic text.
std::string kokoroUnderlyingDescription(const std::exception_ptr& error) {
    // A null exception_ptr must not reach std::rethrow_exception, whose behaviour is then
    // undefined, so it falls through to the generic text.
    if (error) {
        try {
            // An exception_ptr can't be inspected directly; rethrowing it inside this try is how
            // its type and message are reached. Nothing escapes, since the catch-all below
            // swallows types not derived from std::exception.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // The text is copied into the returned string while the exception is still held, so
            // the result does not depend on the exception's lifetime.
            return e.what();
        } catch (...) {}
    }
    return "The operation couldn’t be completed.";
}

// Visitor with one overload for each alternative of Payload. std::visit needs all of them, so an
// alternative added without its sentence here fails to compile instead of going out without a
// message.
struct DescribeKokoroAneError {
    using E = KokoroAneErrorCases;
    std::string operator()(const E::ModelNotLoaded& c) const {
        return "KokoroAne model '" + c.name + "' not loaded. Call initialize() first.";
    }
    std::string operator()(const E::DownloadFailed& c) const { return "KokoroAne download failed: " + c.text; }
    std::string operator()(const E::VocabMissing& c) const {
        return "KokoroAne vocab.json not found at " + c.location.string() + ".";
    }
    std::string operator()(const E::VocabParseFailed& c) const {
        return "KokoroAne vocab.json at " + c.location.string() + " is malformed: " + c.reason;
    }
    std::string operator()(const E::VoicePackMissing& c) const {
        return "KokoroAne voice pack not found at " + c.location.string() + ".";
    }
    std::string operator()(const E::VoiceNotFound& c) const {
        return "KokoroAne voice '" + c.voice + "' is not available for the " + std::string(rawValue(c.variant)) +
               " variant. Available: " + joined(c.available, ", ");
    }
    std::string operator()(const E::InvalidVoicePack& c) const { return "KokoroAne voice pack is invalid: " + c.text; }
    std::string operator()(const E::PhonemeSequenceTooLong& c) const {
        // The maximum comes from the shared constant, not the payload: a count of 512 reads "has
        // 512 characters (max 510)".
        return "KokoroAne phoneme sequence has " + std::to_string(c.count) + " characters (max " +
               std::to_string(E::phonemeLimit) + ").";
    }
    std::string operator()(const E::InputProcessingFailed& c) const {
        return "KokoroAne input processing failed: " + c.text;
    }
    std::string operator()(const E::AcousticFramesExceedCap& c) const {
        // Unlike the phoneme limit, the cap travels in the payload, so the message shows the
        // number the thrower compared against: have 2100 and cap 2000 give "T_a=2100 frames >
        // MAX_FRAMES=2000".
        return "KokoroAne PostAlbert produced T_a=" + std::to_string(c.have) +
               " frames > MAX_FRAMES=" + std::to_string(c.cap) + ". Chunk the input.";
    }
    std::string operator()(const E::PredictionFailed& c) const {
        // The cause is appended to the stage name: a std::runtime_error("bad input") in stage 'x'
        // reads "KokoroAne stage 'x' failed: bad input".
        return "KokoroAne stage '" + c.stage + "' failed: " + kokoroUnderlyingDescription(c.underlying);
    }
    std::string operator()(const E::UnexpectedOutputShape& c) const {
        return "KokoroAne stage '" + c.stage + "' returned unexpected shape (expected " + c.expected + ", got " +
               c.got + ").";
    }
    std::string operator()(const E::NonFiniteModelOutput& c) const {
        return "KokoroAne stage '" + c.stage + "' returned non-finite values in '" + c.output +
               "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas, "
               "see Vocalith issue #738).";
    }
    std::string operator()(const E::AudioConversionFailed& c) const {
        return "KokoroAne audio conversion failed: " + c.text;
    }
};

}  // namespace

std::string KokoroAneErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeKokoroAneError{}, payload);
}

// This factory and those below take their strings, paths and lists by value and move them on, so a
// caller passing a temporary pays for no extra copy and the error owns its data.
KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    return KokoroAneError(ModelNotLoaded{std::move(name)});
}
KokoroAneError KokoroAneError::downloadFailed(std::string text) {
    return KokoroAneError(DownloadFailed{std::move(text)});
}
KokoroAneError KokoroAneError::vocabMissing(std::filesystem::path location) {
    return KokoroAneError(VocabMissing{std::move(location)});
}
KokoroAneError KokoroAneError::vocabParseFailed(std::filesystem::path location, std::string reason) {
    return KokoroAneError(VocabParseFailed{std::move(location), std::move(reason)});
}
KokoroAneError KokoroAneError::voicePackMissing(std::filesystem::path location) {
    return KokoroAneError(VoicePackMissing{std::move(location)});
}
KokoroAneError KokoroAneError::voiceNotFound(std::string voice, KokoroAneVariant variant,
                                             std::vector<std::string> available) {
    return KokoroAneError(VoiceNotFound{std::move(voice), variant, std::move(available)});
}
KokoroAneError KokoroAneError::invalidVoicePack(std::string text) {
    return KokoroAneError(InvalidVoicePack{std::move(text)});
}
KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t count) {
    return KokoroAneError(PhonemeSequenceTooLong{count});
}
KokoroAneError KokoroAneError::inputProcessingFailed(std::string text) {
    return KokoroAneError(InputProcessingFailed{std::move(text)});
}
KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    return KokoroAneError(AcousticFramesExceedCap{have, cap});
}
KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    // The exception_ptr shares ownership of the original exception, which therefore stays alive as
    // long as this error does.
    return KokoroAneError(PredictionFailed{std::move(stage), std::move(underlying)});
}
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    return KokoroAneError(UnexpectedOutputShape{std::move(stage), std::move(expected), std::move(got)});
}
KokoroAneError KokoroAneError::nonFiniteModelOutput(std::string stage, std::string output) {
    return KokoroAneError(NonFiniteModelOutput{std::move(stage), std::move(output)});
}
KokoroAneError KokoroAneError::audioConversionFailed(std::string text) {
    return KokoroAneError(AudioConversionFailed{std::move(text)});
}

}  // namespace vocalith
