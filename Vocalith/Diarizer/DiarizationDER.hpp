#pragma once
// Diarization error rate: reference and hypothesis laid on a frame grid, hypothesis speakers mapped
// one-to-one to reference speakers by the largest total overlap, an optional no-score collar around
// every reference boundary.
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;

    friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
    // (confusion + false alarm + miss) / total reference speech; 0 without reference speech.
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    // Counted once per active reference speaker, so overlapped speech counts twice.
    double totalRefSpeech = 0;
    // Hypothesis label → reference label, for mapped hypothesis speakers only.
    std::unordered_map<std::string, std::string> mapping;
};

namespace DiarizationDER {

// Largest frame grid accepted, frames.
inline constexpr double maxFrames = 2147483648.0;

// frameStep: grid spacing in seconds; collar: total width, seconds, of the no-score zone centred on
// each reference boundary. Throws std::invalid_argument, before allocating, for a frame step that
// is not positive and finite, a negative or non-finite collar, a non-finite time, or a grid of more
// than 2^31 frames or entries.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace vocalith
