#pragma once
// Failures of the audio language model; what() is the user-facing description. A load that fails
// for lack of disk space keeps the downloaded model files.
#include "Vocalith/Shared/Download/ModelCachePreservingError.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

struct LFM3AudioErrorCases {
    enum class Case {
        unsupportedPlatform,
        modelNotFound,
        invalidModel,
        contextFull,
        processingFailed,
        lowDiskSpace,
        speechNotLoaded,
        liveSessionActive,
        noLiveSession
    };

    struct UnsupportedPlatform {
        static constexpr Case errorCase = Case::unsupportedPlatform;
        std::string message;
    };
    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string name;
    };
    struct InvalidModel {
        static constexpr Case errorCase = Case::invalidModel;
        std::string reason;
    };
    struct ContextFull {
        static constexpr Case errorCase = Case::contextFull;
        int needed;
        int available;
    };
    struct ProcessingFailed {
        static constexpr Case errorCase = Case::processingFailed;
        std::string reason;
    };
    struct LowDiskSpace {
        static constexpr Case errorCase = Case::lowDiskSpace;
        std::int64_t freeBytes;
        std::string underlying;
    };
    struct SpeechNotLoaded {
        static constexpr Case errorCase = Case::speechNotLoaded;
    };
    struct LiveSessionActive {
        static constexpr Case errorCase = Case::liveSessionActive;
    };
    struct NoLiveSession {
        static constexpr Case errorCase = Case::noLiveSession;
    };

    using Payload = std::variant<UnsupportedPlatform, ModelNotFound, InvalidModel, ContextFull, ProcessingFailed,
                                 LowDiskSpace, SpeechNotLoaded, LiveSessionActive, NoLiveSession>;
    static std::string describe(const Payload& payload);
};

class LFM3AudioError : public CaseError<LFM3AudioErrorCases>, public ModelCachePreservingError {
public:
    using CaseError::CaseError;

    // Only lack of disk space keeps the cache: the files are fine, the system purged its compile cache.
    bool preservesModelCache() const override { return errorCase() == Case::lowDiskSpace; }
};

}  // namespace vocalith
