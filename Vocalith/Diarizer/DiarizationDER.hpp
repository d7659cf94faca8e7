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

// Largest grid accepted, frames × speaker labels (the larger of the two label sets): 2^27, at 10 ms
// frames 15.5 days of one speaker or a day of 15. The three byte grids then take at most 384 MiB and
// the scoring passes a few seconds; a longer grid is a unit mistake (milliseconds as seconds), not a
// recording.
inline constexpr double maxGridEntries = 134217728.0;

// frameStep: grid spacing in seconds; collar: total width, seconds, of the no-score zone centred on
// each reference boundary. Throws std::invalid_argument, before allocating, for a frame step that
// is not positive and finite, a negative or non-finite collar, a non-finite time, or a grid of more
// than maxGridEntries frames × labels.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace vocalith
