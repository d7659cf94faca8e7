#pragma once
// Token-level revisions of a sliding-window job: each says how many published tokens the
// subscriber keeps, which tokens replace the rest, how many leading tokens are final, and which
// audio produced them. The cursor checks that every revision follows from the one before.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

// A half-open range [lower, upper) of absolute 16 kHz sample positions.
struct SampleRange {
    int64_t lower = 0;
    int64_t upper = 0;
    bool operator==(const SampleRange&) const = default;
};

struct SlidingWindowTokenRevision {
    std::string jobID;  // upper-case UUID text, the same in every revision of a job
    int64_t ordinal = 0;
    int64_t previousTokenCount = 0;
    int64_t retainedTokenCount = 0;
    int64_t stableTokenCount = 0;
    SampleRange window;
    SampleRange center;
    bool isTerminal = false;
    bool operator==(const SlidingWindowTokenRevision&) const = default;
};

struct SlidingWindowTokenUpdate {
    std::vector<TokenTiming> tokens;  // replace everything after the first retainedTokenCount
    SlidingWindowTokenRevision revision;
    bool isConfirmed = false;
    bool operator==(const SlidingWindowTokenUpdate&) const = default;
};

struct SlidingWindowTokenStreamErrorCases {
    enum class Case { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };
    struct MultipleSubscribers {
        static constexpr Case errorCase = Case::multipleSubscribers;
    };
    struct UnavailableJob {
        static constexpr Case errorCase = Case::unavailableJob;
    };
    struct InvalidNativeUpdate {
        static constexpr Case errorCase = Case::invalidNativeUpdate;
    };
    struct InvalidLineage {
        static constexpr Case errorCase = Case::invalidLineage;
    };
    using Payload = std::variant<MultipleSubscribers, UnavailableJob, InvalidNativeUpdate, InvalidLineage>;
    // The case name: the cases carry no message of their own.
    static std::string describe(const Payload& payload);
};

class SlidingWindowTokenStreamError : public CaseError<SlidingWindowTokenStreamErrorCases> {
public:
    using CaseError::CaseError;
    static SlidingWindowTokenStreamError multipleSubscribers() {
        return SlidingWindowTokenStreamError(MultipleSubscribers{});
    }
    static SlidingWindowTokenStreamError unavailableJob() { return SlidingWindowTokenStreamError(UnavailableJob{}); }
    static SlidingWindowTokenStreamError invalidNativeUpdate() {
        return SlidingWindowTokenStreamError(InvalidNativeUpdate{});
    }
    static SlidingWindowTokenStreamError invalidLineage() { return SlidingWindowTokenStreamError(InvalidLineage{}); }
    bool operator==(const SlidingWindowTokenStreamError& other) const { return errorCase() == other.errorCase(); }
};

// The producer's record of the last published revision of a job.
struct SlidingWindowTokenCursor {
    std::string jobID;
    int64_t ordinal = 0;
    int64_t count = 0;
    int64_t stable = 0;
    bool isTerminal = false;
    SampleRange window;
    SampleRange center;

    // A new job: a new random UUID, every count 0, empty ranges.
    static SlidingWindowTokenCursor fresh();

    // The next revision after checking its lineage; throws invalidLineage on the first violated
    // rule and then leaves the cursor as it was.
    SlidingWindowTokenUpdate next(std::vector<TokenTiming> tokens, int64_t previous, int64_t retained, int64_t stable,
                                  SampleRange window, SampleRange center, bool terminal, bool isConfirmed);

    bool operator==(const SlidingWindowTokenCursor&) const = default;
};

}  // namespace vocalith
