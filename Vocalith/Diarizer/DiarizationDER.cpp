/*
 * Scores a speaker hypothesis against a reference by counting frames. compute checks its input,
 * numbers the labels of both sides, paints the segments onto two frame grids and counts the frames
 * that each pair of speakers shares. Those counts become a cost matrix for the Hungarian solver,
 * and the mapping it yields is fixed before a second pass tallies miss, false alarm and confusion.
 * The collar affects only that second pass: the mapping is chosen from all frames.
 */
#include "Vocalith/Diarizer/DiarizationDER.hpp"

#include "Vocalith/Diarizer/Offline/Utils/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace vocalith::DiarizationDER {
namespace {

// Numbers labels in order of first appearance, so names[index[label]] is the label itself. The
// numbers serve as grid columns and matrix rows.
struct Labels {
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::string> names;

    void add(const std::string& label) {
        if (index.emplace(label, names.size()).second) names.push_back(label);
    }
};

// A frame index clamped to [0, numFrames] before it becomes an integer.
std::size_t clampedFrame(double frame, std::size_t numFrames) {
    // Written negated so that NaN also lands on 0; converting NaN or an out-of-range double to an
    // integer is undefined.
    if (!(frame > 0)) return 0;
    if (frame >= static_cast<double>(numFrames)) return numFrames;
    return static_cast<std::size_t>(frame);
}

std::vector<char> rasterise(const std::vector<DERSpeakerSegment>& segments, const Labels& labels, std::size_t numFrames,
                            double frameStep) {
    const std::size_t numLabels = labels.names.size();
    std::vector<char> grid(numLabels * numFrames, 0);
    if (numLabels == 0) return grid;
    for (const auto& segment : segments) {
        const auto found = labels.index.find(segment.speaker);
        if (found == labels.index.end() || !(segment.start < segment.end)) continue;
        // The nearest frame, a half going down.
        const std::size_t first = clampedFrame(std::ceil(segment.start / frameStep - 0.5), numFrames);
        const std::size_t stop = clampedFrame(std::ceil(segment.end / frameStep - 0.5), numFrames);
        // The stop frame is excluded. With a step of 0.5, a segment from 0.25 to 1.0 fills frames
        // 0 and 1. Cells are set rather than added to, so overlapping segments of one speaker
        // count once.
        for (std::size_t f = first; f < stop; ++f) grid[f * numLabels + found->second] = 1;
    }
    return grid;
}

std::vector<char> collarMask(const std::vector<DERSpeakerSegment>& ref, std::size_t numFrames, double frameStep,
                             double collar) {
    std::vector<char> scored(numFrames, 1);
    // Without this return, the outward rounding below would still drop a frame around a boundary
    // lying between two grid points.
    if (collar <= 0) return scored;
    const double half = collar * 0.5;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (double t : {segment.start, segment.end}) {
            // Rounds outward, so partly covered frames are dropped too. With a step of 0.5 and a
            // collar of 1.0, a boundary at 2.0 clears frames 3 and 4.
            const std::size_t lo = clampedFrame(std::floor((t - half) / frameStep), numFrames);
            const std::size_t hi = clampedFrame(std::ceil((half + t) / frameStep), numFrames);
            for (std::size_t f = lo; f < hi; ++f) scored[f] = 0;
        }
    }
    return scored;
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    if (!(std::isfinite(frameStep) && frameStep > 0))
        throw std::invalid_argument("frame step must be positive and finite");
    if (!(std::isfinite(collar) && collar >= 0)) throw std::invalid_argument("collar must be finite and not negative");

    Labels refLabels, hypLabels;
    double maxEnd = 0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& segment : *list) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end))
                throw std::invalid_argument("segment times must be finite");
            (list == &ref ? refLabels : hypLabels).add(segment.speaker);
            maxEnd = std::max(maxEnd, segment.end);
        }

    // Since maxEnd starts at 0, there is at least one frame even without segments. Kept as a
    // double until the limit is checked, because the quotient may be too large for an integer or
    // infinite.
    const double frames = std::ceil(maxEnd / frameStep) + 1;
    const double labelCount = static_cast<double>(std::max(refLabels.names.size(), hypLabels.names.size()));
    if (!(frames * std::max(labelCount, 1.0) <= maxGridEntries)) throw std::invalid_argument("frame grid too large");
    const auto numFrames = static_cast<std::size_t>(frames);

    DERResult result;
    const std::size_t R = refLabels.names.size(), H = hypLabels.names.size();
    if (R == 0 && H == 0) return result;

    const auto refGrid = rasterise(ref, refLabels, numFrames, frameStep);
    const auto hypGrid = rasterise(hyp, hypLabels, numFrames, frameStep);

    std::vector<std::int64_t> overlap(H * R, 0);
    for (std::size_t f = 0; f < numFrames; ++f)
        for (std::size_t h = 0; h < H; ++h) {
            if (!hypGrid[f * H + h]) continue;
            for (std::size_t r = 0; r < R; ++r)
                if (refGrid[f * R + r]) ++overlap[h * R + r];
        }

    std::vector<std::int64_t> mapped(H, -1);
    const std::size_t n = std::max(H, R);
    const std::int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // The matrix must be square, so the smaller side is padded with cells that cost as much as a
    // pair sharing no frames. Subtracting from the largest overlap turns the greatest total into
    // the least cost: overlaps 5, 3 and 0 become 0, 2 and 5.
    std::vector<std::int64_t> cost(n * n, largest);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * n + r] = largest - overlap[h * R + r];
    const auto assignment = HungarianAssignment::solve(cost, n);
    for (std::size_t h = 0; h < H; ++h) {
        const std::int64_t c = assignment[h];
        // Drops matches to padding columns and pairs that never overlap, which the solver may hand
        // out merely to complete the assignment.
        if (c >= 0 && static_cast<std::size_t>(c) < R && overlap[h * R + static_cast<std::size_t>(c)] > 0)
            mapped[h] = c;
    }

    const auto scored = collarMask(ref, numFrames, frameStep, collar);
    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, reference = 0;
    for (std::size_t f = 0; f < numFrames; ++f) {
        if (!scored[f]) continue;
        std::int64_t nRef = 0, nHyp = 0, nCorrect = 0;
        for (std::size_t r = 0; r < R; ++r) nRef += refGrid[f * R + r];
        for (std::size_t h = 0; h < H; ++h) {
            if (!hypGrid[f * H + h]) continue;
            ++nHyp;
            if (mapped[h] >= 0 && refGrid[f * R + static_cast<std::size_t>(mapped[h])]) ++nCorrect;
        }
        // Speakers are compared by number first, then by identity. With two reference speakers and
        // one hypothesis speaker mapped to neither, the frame adds 1 to miss, 1 to confusion and 2
        // to the reference total.
        miss += std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
        confusion += std::min(nRef, nHyp) - nCorrect;
        reference += nRef;
    }

    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(reference) * frameStep;
    // Without scored reference speech the rate stays 0, even when false alarms were counted.
    if (result.totalRefSpeech > 0)
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    for (std::size_t h = 0; h < H; ++h)
        if (mapped[h] >= 0) result.mapping[hypLabels.names[h]] = refLabels.names[static_cast<std::size_t>(mapped[h])];
    return result;
}

}  // namespace vocalith::DiarizationDER
