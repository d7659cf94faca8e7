#pragma once
// Failures of the audio language model; what() is the user-facing description. A load that fails
// for lack of disk space keeps the downloaded model files.
#include "Vocalith/Shared/Download/ModelCachePreservingError.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

class LFM3AudioError : public Error, public ModelCachePreservingError {
public:
    struct UnsupportedPlatform {
        std::string message;
    };
    struct ModelNotFound {
        std::string name;
    };
    struct InvalidModel {
        std::string reason;
    };
    struct ContextFull {
        int needed;
        int available;
    };
    struct ProcessingFailed {
        std::string reason;
    };
    struct LowDiskSpace {
        std::int64_t freeBytes;
        std::string underlying;
    };
    struct SpeechNotLoaded {};
    struct LiveSessionActive {};
    struct NoLiveSession {};

    // In the order of the payloads above.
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

    using Payload = std::variant<UnsupportedPlatform, ModelNotFound, InvalidModel, ContextFull, ProcessingFailed,
                                 LowDiskSpace, SpeechNotLoaded, LiveSessionActive, NoLiveSession>;

    explicit LFM3AudioError(Payload payload);

    Case errorCase() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    // Only lack of disk space keeps the cache: the files are fine, the system purged its compile cache.
    bool preservesModelCache() const override { return errorCase() == Case::lowDiskSpace; }

private:
    Payload payload_;
};

}  // namespace vocalith
