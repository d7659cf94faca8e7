#pragma once
// Groups the default recogniser's sub-word tokens into transcript chunks of a readable size: a
// chunk closes at a silence in front of a word, at a sentence end, or when it grows too long
// (at the next word start from the cap, at once from cap plus grace). The open chunk can be read
// as a partial, and after a short pause offered once as a pause hint. A plain value: its owner
// serialises the calls.
#include "sidecar/Sources/AudioTapCore/TranscriptUpdate.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tandu {

struct AggregatorToken {
    std::string piece;  // a piece that begins a word starts with U+2581
    double startTime = 0;
    double endTime = 0;

    bool operator==(const AggregatorToken&) const = default;
};

class TranscriptAggregator {
public:
    explicit TranscriptAggregator(double gapSeconds = 0.8, double capSeconds = 5, double capGraceSeconds = 1,
                                  double pauseHintSeconds = 0.4);

    // `audioTime`: the seconds of audio the recogniser has decoded. Returns the chunks closed,
    // confirmed, in closing order.
    std::vector<TranscriptUpdate> advance(double audioTime, const std::vector<AggregatorToken>& newTokens);
    std::optional<TranscriptUpdate> partial() const;
    // The partial marked paused, once per last-token end, from pauseHintSeconds of silence on.
    std::optional<TranscriptUpdate> takePauseHint(double audioTime);
    // Closes the open chunk regardless of time.
    std::optional<TranscriptUpdate> finish();

    // The pieces joined, each U+2581 a space, horizontal white space trimmed at both ends.
    static std::string detokenize(const std::vector<AggregatorToken>& tokens);
    static bool isWordStart(const std::string& piece);
    static bool isSentenceEnd(const std::string& piece);

    const std::vector<AggregatorToken>& pending() const { return pending_; }
    bool capDeferred() const { return capDeferred_; }

private:
    void appendFlush(std::vector<TranscriptUpdate>& into);
    bool pendingHasWordContent() const;

    double gapSeconds_;
    double capSeconds_;
    double capGraceSeconds_;
    std::vector<AggregatorToken> pending_;
    bool capDeferred_ = false;
    double pauseHintSeconds_;
    std::optional<double> hintedThrough_;
};

}  // namespace tandu
