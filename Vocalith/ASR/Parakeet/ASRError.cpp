/*
 * Creates the recognisers' errors and words them for the user. Each factory wraps its arguments in
 * the payload struct of its case, and describe later turns such a payload into text through one
 * visitor. Two cases carry another exception, whose own description is appended to theirs.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

#include "Vocalith/Shared/Download/DomainError.hpp"

namespace vocalith {
namespace {

// One overload stands for each alternative of Payload. std::visit needs them all, so a new
// alternative without an overload here stops the build instead of going undescribed.
struct DescribeASRError {
    std::string operator()(const ASRError::ProcessingFailed& c) const { return "ASR processing failed: " + c.message; }
    // The message is the whole description, with no prefix, so callers have to pass a complete
    // sentence.
    std::string operator()(const ASRError::UnsupportedPlatform& c) const { return c.message; }
    std::string operator()(const ASRError::StreamingConversionFailed& c) const {
        return "Streaming audio conversion failed: " + localizedDescription(c.underlying);
    }
    std::string operator()(const ASRError::FileAccessFailed& c) const {
        return "Failed to access audio file at " + c.url.string() + ": " + localizedDescription(c.underlying);
    }
    std::string operator()(const ASRError::EncoderInstantiationFailed& c) const {
        return "Encoder ANE program failed to instantiate: " + c.message;
    }
    std::string operator()(const ASRError::NotInitialized&) const {
        return "AsrManager not initialized. Call initialize() first.";
    }
    // The limits are only words here: 300 ms at 16 kHz is 4800 samples, and a check that uses
    // another minimum needs this text changed with it.
    std::string operator()(const ASRError::InvalidAudioData&) const {
        return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
    }
    std::string operator()(const ASRError::ModelLoadFailed&) const { return "Failed to load Parakeet CoreML models."; }
    std::string operator()(const ASRError::ModelCompilationFailed&) const {
        return "CoreML model compilation failed after recovery attempts.";
    }
};

}  // namespace

std::string ASRErrorCases::describe(const Payload& payload) { return std::visit(DescribeASRError{}, payload); }

// The factories take their arguments by value and move them into the payload, so a caller's
// temporary string or exception pointer is handed over without a copy.
ASRError ASRError::processingFailed(std::string message) { return ASRError(ProcessingFailed{std::move(message)}); }
ASRError ASRError::unsupportedPlatform(std::string message) {
    return ASRError(UnsupportedPlatform{std::move(message)});
}
ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    return ASRError(StreamingConversionFailed{std::move(underlying)});
}
ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
    return ASRError(FileAccessFailed{std::move(url), std::move(underlying)});
}
ASRError ASRError::encoderInstantiationFailed(std::string message) {
    return ASRError(EncoderInstantiationFailed{std::move(message)});
}
ASRError ASRError::notInitialized() { return ASRError(NotInitialized{}); }
ASRError ASRError::invalidAudioData() { return ASRError(InvalidAudioData{}); }
ASRError ASRError::modelLoadFailed() { return ASRError(ModelLoadFailed{}); }
ASRError ASRError::modelCompilationFailed() { return ASRError(ModelCompilationFailed{}); }

}  // namespace vocalith
