#pragma once
// Watches how the language model reads the text (its attention over the text positions, one row
// per step) and edits the guided logits before each draw: no stop while the reading is well before
// the end of the text; a forced stop once it has reached the end and keeps dwelling on the last
// positions, jumps back into the text, or the tokens start repeating. One per request.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

class ChatterboxAlignmentAnalyzer {
public:
    // The text occupies context positions textStart ..< textEnd.
    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosToken);

    // `alignRows` holds one row per sequence position attended from (two on the first call, one
    // after). Logits outside the array are never touched. Throws ChatterboxError processingFailed
    // when `alignRows` is empty.
    void step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
              std::optional<std::int64_t> nextToken);

    std::int64_t textPosition() const { return textPosition_; }
    bool complete() const { return complete_; }
    std::optional<std::int64_t> completedAt() const { return completedAt_; }
    std::int64_t frame() const { return frame_; }

private:
    std::int64_t textStart_;
    std::int64_t textEnd_;
    std::int64_t eosToken_;
    std::vector<std::vector<float>> alignment_;
    std::int64_t frame_ = 0;
    std::int64_t textPosition_ = 0;
    bool complete_ = false;
    std::optional<std::int64_t> completedAt_;
    std::vector<std::int64_t> recentTokens_;
};

}  // namespace vocalith
