/*
 * Turns the decoder's parallel token lists into results: one confidence for a pass, time spans for
 * its tokens, and lists freed of unknown pieces. For timings, the lists are joined into records,
 * sorted by timestamp, shifted by the emission delay and scaled from frames to seconds. The delay
 * comes from the environment at each call, so it can differ between two calls. The lists are
 * related only by index, so whatever filters or reorders them must treat them alike.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenPostProcessing.hpp"

#include "Vocalith/Shared/ASRConstants.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>

namespace vocalith {
namespace {

constexpr std::string_view kPieceWordBoundary = "\u2581";
constexpr double kTokenFrameSeconds = ASRConstants::secondsPerEncoderFrame;
constexpr double kShortestSpan = 0.001;

// One optional sign is set aside and the rest must be digits, so "", "-", "+-5" and "12a" give
// nothing. A value outside 64 bits is refused by from_chars.
std::optional<int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a leading minus but no plus, so only the plus is cut off.
    const std::string_view number = text.front() == '+' ? digits : text;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// The subtraction saturates instead of overflowing, and a token earlier than the delay starts at
// 0: with a delay of 1, timestamp 5 gives 4 and timestamp 0 gives 0.
int64_t framesAfterDelay(int64_t timestamp, int64_t delay) {
    int64_t frames = 0;
    if (__builtin_sub_overflow(timestamp, delay, &frames))
        frames = delay < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return std::max<int64_t>(frames, 0);
}

std::string timingText(const std::unordered_map<int, std::string>& vocabulary, int id) {
    auto entry = vocabulary.find(id);
    const std::string piece = entry != vocabulary.end() ? entry->second : "token_" + std::to_string(id);
    std::string text;
    text.reserve(piece.size());
    // Copying single bytes is sound because the marker's UTF-8 bytes cannot match in the middle of
    // another character. "▁hello" becomes " hello".
    for (std::string_view rest = piece; !rest.empty();) {
        if (rest.starts_with(kPieceWordBoundary)) {
            text += ' ';
            rest.remove_prefix(kPieceWordBoundary.size());
        } else {
            text += rest.front();
            rest.remove_prefix(1);
        }
    }
    return text;
}

template <class T>
void keep(std::vector<T>& list, const std::vector<bool>& kept) {
    // An empty duration list stays empty this way and goes on meaning that durations are unknown.
    if (list.size() != kept.size()) return;
    std::vector<T> filtered;
    for (size_t i = 0; i < list.size(); ++i)
        if (kept[i]) filtered.push_back(list[i]);
    list = std::move(filtered);
}

}  // namespace

float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger) {
    if (isEmpty) return ASRConstants::minConfidence;
    // The size test also keeps the division below from dividing by zero.
    if (tokenConfidences.empty() || static_cast<int64_t>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

int64_t emissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!value) return 1;
    const std::optional<int64_t> parsed = parseDecimal(value);
    if (!parsed) return 1;
    // A negative delay is allowed and moves tokens later; 5000000 becomes 1000000.
    return std::clamp(*parsed, -kMaxEmissionDelayFrames, kMaxEmissionDelayFrames);
}

std::vector<TokenTiming> createTokenTimings(const std::unordered_map<int, std::string>& vocabulary,
                                            const std::vector<int>& tokenIds, const std::vector<int64_t>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations) {
    // Equal lengths here make the indexing of timestamps and confidences below valid.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool durationsKnown = !tokenDurations.empty();
    const std::vector<int> durations = durationsKnown ? tokenDurations : std::vector<int>(tokenIds.size(), 0);

    struct Record {
        int id;
        int64_t timestamp;
        float confidence;
        int duration;
    };
    // A duration list shorter than the ids limits the result to its length; surplus durations are
    // ignored.
    const size_t count = std::min(tokenIds.size(), durations.size());
    std::vector<Record> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) records.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
    // Whole records are sorted, so each token keeps its own confidence and duration. Stability
    // leaves tokens of the same frame in decoder order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

    const int64_t delay = emissionDelayFrames();
    std::vector<TokenTiming> timings;
    timings.reserve(count);
    // With delay 1, no durations and timestamps 10 and 12, the first token starts at 0.08 × 9 =
    // 0.72 s and ends at the second's start, 0.08 × 11 = 0.88 s; the second, being last, ends at
    // 0.96 s. With a known duration of 3 the first would end at 0.72 + 0.24 = 0.96 s. A known
    // duration of 0 falls back to the next token's start.
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& record = records[i];
        const double start = kTokenFrameSeconds * static_cast<double>(framesAfterDelay(record.timestamp, delay));
        double end = 0;
        if (durationsKnown && record.duration > 0)
            end = start + std::max(kTokenFrameSeconds * record.duration, kTokenFrameSeconds);
        else if (i + 1 < records.size())
            end = std::max(kTokenFrameSeconds * static_cast<double>(framesAfterDelay(records[i + 1].timestamp, delay)),
                           start + kTokenFrameSeconds);
        else
            end = start + kTokenFrameSeconds;
        timings.push_back({timingText(vocabulary, record.id), record.id, start, std::max(end, start + kShortestSpan),
                           record.confidence});
    }
    return timings;
}

TokenLists droppingUnknownTokens(const std::unordered_map<int, std::string>& vocabulary, TokenLists lists) {
    // More than one id may carry the unknown piece, so they are gathered as a set.
    std::set<int> unknown;
    for (const auto& [id, piece] : vocabulary)
        if (piece == ASRConstants::sentencePieceUnknownToken) unknown.insert(id);
    if (unknown.empty()) return lists;
    // The mask is settled before any list changes, so all four lists are filtered by the same
    // positions: ids 5, 0, 7 with 0 unknown leave 5, 7 and their neighbours in the other lists.
    std::vector<bool> kept(lists.tokenIds.size());
    bool any = false;
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i] = !unknown.contains(lists.tokenIds[i]);
        any = any || !kept[i];
    }
    if (!any) return lists;
    keep(lists.timestamps, kept);
    keep(lists.confidences, kept);
    keep(lists.tokenDurations, kept);
    keep(lists.tokenIds, kept);
    return lists;
}

}  // namespace vocalith
