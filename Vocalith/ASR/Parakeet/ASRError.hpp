/*
 * Defines the error type as a set of payload structs, one per failure, held in a variant.
 * ASRErrorCases bundles the enum, the payloads and the describe function, and is passed as a
 * template argument to CaseError, from which ASRError inherits its constructors. Code that raises
 * an error goes through the named factories, which pick the payload.
 */
#pragma once
// The recognisers' errors; what() is the user-facing description. Case numbers are the positions
// below (encoderInstantiationFailed is 4, notInitialized 5).
#include "Vocalith/Shared/Error.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <variant>

namespace vocalith {

struct ASRErrorCases {
    // Values follow the order of declaration, from 0 for processingFailed to 8 for
    // modelCompilationFailed, so a case inserted or moved renumbers those after it; add new ones
    // at the end. Payload lists its alternatives in the same order.
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed
    };

    struct ProcessingFailed {
        // Each payload names its own enum value at compile time, so the case can be found from the
        // type without a separate table.
        static constexpr Case errorCase = Case::processingFailed;
        std::string message;
    };
    struct UnsupportedPlatform {
        static constexpr Case errorCase = Case::unsupportedPlatform;
        std::string message;
    };
    struct StreamingConversionFailed {
        static constexpr Case errorCase = Case::streamingConversionFailed;
        // An exception_ptr shares ownership of the exception, which therefore outlives the catch
        // block that captured it.
        std::exception_ptr underlying;
    };
    struct FileAccessFailed {
        static constexpr Case errorCase = Case::fileAccessFailed;
        std::filesystem::path url;
        std::exception_ptr underlying;
    };
    struct EncoderInstantiationFailed {
        static constexpr Case errorCase = Case::encoderInstantiationFailed;
        std::string message;
    };
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };
    struct InvalidAudioData {
        static constexpr Case errorCase = Case::invalidAudioData;
    };
    struct ModelLoadFailed {
        static constexpr Case errorCase = Case::modelLoadFailed;
    };
    struct ModelCompilationFailed {
        static constexpr Case errorCase = Case::modelCompilationFailed;
    };

    using Payload = std::variant<ProcessingFailed, UnsupportedPlatform, StreamingConversionFailed, FileAccessFailed,
                                 EncoderInstantiationFailed, NotInitialized, InvalidAudioData, ModelLoadFailed,
                                 ModelCompilationFailed>;
    // Needs an overload in the source file's visitor for every alternative of Payload.
    static std::string describe(const Payload& payload);
};

// The inherited constructors let a factory build the error straight from a payload struct.
class ASRError : public CaseError<ASRErrorCases> {
public:
    using CaseError::CaseError;

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();
};

}  // namespace vocalith
