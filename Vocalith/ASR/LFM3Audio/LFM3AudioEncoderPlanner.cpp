/*
 * Cuts a stream of mel frames into fixed-size encoder calls, each with its masks and its number of
 * valid rows. push gathers frames until a call is full, and makeCall puts the frames kept from the
 * previous call in front of them. The kept context and the count of rows so far carry over between
 * calls, so frames must arrive in order. After a final push the planner gives no more calls.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoderPlanner.hpp"

#include <algorithm>
#include <stdexcept>

namespace vocalith {

namespace {

constexpr std::int64_t plannerBands = LFM3AudioMelBuffer::bands;
constexpr std::int64_t plannerContext = LFM3AudioEncoderPlanner::contextFrames;
// Marks a blocked mask entry, where 0 means allowed. It stays finite in float16, whose largest
// magnitude is 65504.
constexpr float plannerBlocked = -30000.0f;
// The real encoders run 12 to a few hundred rows per call; far beyond that the call arrays
// themselves would not fit in memory.
constexpr std::int64_t plannerMaxRows = 1 << 16;

}  // namespace

// The caps on rows and fifo keep the mask size, q * (q + fifo), far inside int64. The window is
// only compared against, so it needs no upper cap.
LFM3AudioEncoderPlanner::LFM3AudioEncoderPlanner(std::int64_t tokensPerCall, std::int64_t fifo, std::int64_t window)
    : tokensPerCall_(tokensPerCall), fifo_(fifo), window_(window) {
    if (tokensPerCall <= 0 || tokensPerCall > plannerMaxRows || fifo < 0 || fifo > plannerMaxRows || window < 0)
        throw std::invalid_argument("encoder planner sizes out of range");
}

// With 12 rows per call a full call takes 96 frames. A final push of 200 frames gives two full
// calls and one of 8 frames; a final push of 192 gives one full call and a final one of 96. Frames
// short of a full call wait for the next push.
std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::push(const LFM3AudioMelBuffer& frames, bool isFinal) {
    std::vector<LFM3AudioEncoderCall> calls;
    if (finished_) return calls;
    pending_.append(frames);
    const std::int64_t full = framesPerRow * tokensPerCall_;
    std::int64_t taken = 0;
    // Exactly one call's frames left on a final push become the final call itself.
    while (pending_.frames - taken >= full && !(isFinal && pending_.frames - taken == full)) {
        calls.push_back(makeCall(pending_.columns(taken, taken + full), false));
        taken += full;
    }
    if (!isFinal) {
        if (taken > 0) pending_ = pending_.columns(taken, pending_.frames);
        return calls;
    }
    // The second condition covers a final push with nothing pending: it still yields one call,
    // with no frames and no rows.
    if (pending_.frames - taken > 0 || calls.empty())
        calls.push_back(makeCall(pending_.columns(taken, pending_.frames), true));
    pending_ = {};
    finished_ = true;
    return calls;
}

// Each band is one row of the mel array: the context first, then the new frames, then zeros up to
// the fixed width.
LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(const LFM3AudioMelBuffer& frames, bool final) {
    const std::int64_t n = frames.frames;
    const std::int64_t columns = plannerContext + framesPerRow * tokensPerCall_;
    LFM3AudioEncoderCall call;
    call.mel.assign(std::size_t(plannerBands * columns), 0.0f);
    for (std::int64_t m = 0; m < plannerBands; ++m) {
        float* row = call.mel.data() + m * columns;
        if (context_) std::copy_n(context_->data() + m * plannerContext, plannerContext, row);
        std::copy_n(frames.data.data() + m * n, n, row + plannerContext);
    }
    // Must be read before context_ is replaced below, since a missing context is what marks the
    // first call.
    const bool first = !context_;
    stageMasks(first, first ? n : n + plannerContext, call.m1, call.m2);
    // Only a final call can be partial, and it rounds up so that no frame is lost: 20 frames give
    // 3 rows.
    call.outputRows = final ? (n + framesPerRow - 1) / framesPerRow : n / framesPerRow;
    // tokens_ must still exclude this call's rows here, because the mask needs the number of rows
    // already cached.
    call.mask = fifoMask(tokens_, tokensPerCall_, window_, fifo_);
    if (call.outputRows > 0) {
        // The sequence is the old context (zeros when none) followed by the new frames, and zero
        // beyond them: the next call's context starts 8 × outputRows into it.
        std::vector<float> next(std::size_t(plannerBands * plannerContext), 0.0f);
        const std::int64_t from = framesPerRow * call.outputRows;
        for (std::int64_t m = 0; m < plannerBands; ++m)
            for (std::int64_t c = 0; c < plannerContext; ++c) {
                const std::int64_t at = from + c;
                float value = 0.0f;
                if (at < plannerContext) {
                    if (context_) value = (*context_)[std::size_t(m * plannerContext + at)];
                } else if (at - plannerContext < n) {
                    value = frames.data[std::size_t(m * n + at - plannerContext)];
                }
                next[std::size_t(m * plannerContext + c)] = value;
            }
        // Built aside because the loop may still read the old context while filling the new one.
        context_ = std::move(next);
    }
    tokens_ += call.outputRows;
    return call;
}

// Each stage halves the time axis again. With 12 rows per call m1 has 52 positions and m2 has 26.
// A first call of 20 frames opens positions 4 to 13 of m1 and 2 to 6 of m2, leaving the empty
// context closed.
void LFM3AudioEncoderPlanner::stageMasks(bool first, std::int64_t length, std::vector<float>& m1,
                                         std::vector<float>& m2) const {
    for (int stage = 1; stage <= 2; ++stage) {
        std::vector<float>& mask = stage == 1 ? m1 : m2;
        const std::int64_t stride = std::int64_t{1} << stage;
        const std::int64_t positions = (8 / stride) * (tokensPerCall_ + 1);
        mask.assign(std::size_t(positions), 0.0f);
        const std::int64_t start = first ? 8 / stride : 0;
        const std::int64_t valid = (length + stride - 1) / stride;
        for (std::int64_t p = start; p < std::min(positions, start + valid); ++p) mask[std::size_t(p)] = 1.0f;
    }
}

// Each of the q new rows sees itself and earlier rows less than `window` away. The first `fifo`
// columns are cache slots, filled from the right, and the rest are the new rows. With previous 2,
// q 2, window 2 and fifo 3, row 0 opens columns 2 and 3, and row 1 opens columns 3 and 4.
std::vector<float> LFM3AudioEncoderPlanner::fifoMask(std::int64_t previous, std::int64_t q, std::int64_t window,
                                                     std::int64_t fifo) {
    const std::int64_t columns = q + fifo;
    std::vector<float> mask(std::size_t(std::max<std::int64_t>(0, q * columns)), plannerBlocked);
    const std::int64_t cached = std::min(std::max<std::int64_t>(previous, 0), fifo);
    for (std::int64_t i = 0; i < q; ++i) {
        const std::int64_t rowPosition = cached + i;
        for (std::int64_t j = 0; j < columns; ++j) {
            // Positions count from the oldest cached row, so cache slots not yet filled come out
            // negative and stay blocked.
            const std::int64_t columnPosition = cached + j - fifo;
            if (columnPosition >= 0 && columnPosition <= rowPosition && rowPosition - columnPosition < window)
                mask[std::size_t(i * columns + j)] = 0.0f;
        }
    }
    return mask;
}

}  // namespace vocalith
