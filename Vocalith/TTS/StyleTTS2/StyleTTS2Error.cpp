/*
 * Builds the errors of the StyleTTS2 engine and writes their messages. Each factory packs its
 * arguments into the payload struct of one case, and describe visits the payload to write the
 * sentence for the case it holds. A new case therefore needs its struct in the payload, an
 * overload in the visitor and a factory.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <utility>

namespace vocalith {
namespace {

// std::visit needs a match for every alternative of the payload, so a case added without an
// overload here stops the build.
struct DescribeStyleTTS2Error {
    using E = StyleTTS2ErrorCases;
    std::string operator()(const E::ModelFileNotFound& c) const { return "StyleTTS2 model file not found: " + c.name; }
    std::string operator()(const E::CorruptedModel& c) const {
        return "StyleTTS2 model appears corrupted: " + c.name + " (" + c.underlying + ")";
    }
    std::string operator()(const E::DownloadFailed& c) const { return "StyleTTS2 download failed: " + c.detail; }
    std::string operator()(const E::UnsupportedReferenceAudio& c) const {
        return "StyleTTS2 reference audio could not be loaded: " + c.detail;
    }
    std::string operator()(const E::TextTooLong& c) const {
        return "Text produced " + std::to_string(c.tokenCount) + " tokens; StyleTTS2 max bucket holds " +
               std::to_string(c.maxLength) + ".";
    }
    // The payload carries only the token count; the limit comes from the constants. With 300
    // tokens the message ends in "fits 300 tokens (max bucket = 256).".
    std::string operator()(const E::NoBucketAvailable& c) const {
        return "No StyleTTS2 token-axis bucket fits " + std::to_string(c.tokenCount) +
               " tokens (max bucket = " + std::to_string(StyleTTS2Constants::largestBucket) + ").";
    }
    std::string operator()(const E::PhonemizationFailed& c) const {
        return "StyleTTS2 phonemization failed: " + c.detail;
    }
    std::string operator()(const E::InferenceFailed& c) const {
        return "StyleTTS2 " + c.stage + " inference failed: " + c.underlying;
    }
    // `expected` and `got` are free text from the thrower. makeFloat32 given five values for [2,
    // 3] reads "StyleTTS2 makeFloat32 tensor shape mismatch: expected [2, 3] (6 values), got 5
    // values".
    std::string operator()(const E::InvalidTensorShape& c) const {
        return "StyleTTS2 " + c.stage + " tensor shape mismatch: expected " + c.expected + ", got " + c.got;
    }
    std::string operator()(const E::NotInitialized&) const {
        return "StyleTTS2 manager has not been initialized. Call initialize() first.";
    }
};

}  // namespace

std::string StyleTTS2ErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeStyleTTS2Error{}, payload);
}

// Like the other factories it returns the error and throws nothing; the caller writes the throw.
// Strings are taken by value and moved into the payload, so a temporary is not copied.
StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    return StyleTTS2Error(ModelFileNotFound{std::move(name)});
}
StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    return StyleTTS2Error(CorruptedModel{std::move(name), std::move(underlying)});
}
StyleTTS2Error StyleTTS2Error::downloadFailed(std::string detail) {
    return StyleTTS2Error(DownloadFailed{std::move(detail)});
}
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string detail) {
    return StyleTTS2Error(UnsupportedReferenceAudio{std::move(detail)});
}
// Both counts have the same type, so the compiler does not notice a swap: the text's tokens come
// first, the limit second.
StyleTTS2Error StyleTTS2Error::textTooLong(long long tokenCount, long long maxLength) {
    return StyleTTS2Error(TextTooLong{tokenCount, maxLength});
}
StyleTTS2Error StyleTTS2Error::noBucketAvailable(long long tokenCount) {
    return StyleTTS2Error(NoBucketAvailable{tokenCount});
}
StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string detail) {
    return StyleTTS2Error(PhonemizationFailed{std::move(detail)});
}
// The stage comes first and the reason second; the message puts the stage before "inference
// failed".
StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    return StyleTTS2Error(InferenceFailed{std::move(stage), std::move(underlying)});
}
// Three strings in a row: stage, expected, got. Swapping the last two still compiles but turns the
// message round.
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return StyleTTS2Error(InvalidTensorShape{std::move(stage), std::move(expected), std::move(got)});
}
StyleTTS2Error StyleTTS2Error::notInitialized() { return StyleTTS2Error(NotInitialized{}); }

}  // namespace vocalith
