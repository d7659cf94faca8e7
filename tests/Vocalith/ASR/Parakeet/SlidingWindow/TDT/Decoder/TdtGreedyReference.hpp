#pragma once
// The plainest TDT greedy decoder, and seeded utterances to hold the engine's decoders to it.
//
// An utterance is a list of encoder frames as the Parakeet stand-in kit's joint reads them (see
// tests/support/standin/ParakeetKit.hpp): silence or a token, a duration class, and whether the frame
// answers its token even when that token was fed last (a run start). Silence answers the blank; a
// token frame answers its token when it is a run start or its token is not the one fed, else the
// blank; both with the frame's class. The first `audioFrames` frames hold the audio; the encoder may
// report more, past it.
//
// The reference makes one pass over the audio frames, no windows and no flush: at frame t the joint
// answers (label, class), d = bins[class]; a blank advances by max(1, d); a token is emitted at t,
// fed to the prediction network, and advances by d (by 1 when d is 0 at the frame of the previous
// emission); it stops at the end of the audio.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tdtreference {

inline constexpr int kMaxDurationClass = 4;

struct Frame {
    int token = -1;  // -1: silence
    int durationClass = 1;
    bool runStart = false;
};

struct Utterance {
    uint64_t seed = 0;
    std::vector<Frame> frames;  // the audio's, then those past it
    int64_t audioFrames = 0;
    std::vector<int> durationBins{0, 1, 2, 3, 4};
    int consecutiveBlankLimit = 5;
};

struct Emitted {
    int token;
    int64_t frame;
    bool operator==(const Emitted&) const = default;
};

// The joint's answer at `frame` after `fed` (none: nothing fed yet): the token, or none for the
// blank, and the duration class.
std::pair<std::optional<int>, int> jointAnswer(const Frame& frame, std::optional<int> fed);

std::vector<Emitted> referenceDecode(const Utterance& utterance);

// The words of the generated utterances, as token ids.
inline constexpr int kWords[] = {3, 5, 7};

// An utterance of 3 to 12 audio frames from `seed`: silences and words of 1 to 4 frames at every
// position, a word answering on each of its frames (with the frames left as its class), only at its
// start and after another token, or only at its start (its later frames silent); now and then a class
// drawn at random or the last word said again; duration bins shifted up or down; 0 to 2 frames past
// the audio, each silent or answering the last word the reference decodes; a blank limit of 1 or 5.
Utterance generate(uint64_t seed);

// "seed 17: E 5 of 6, bins 0 1 2 3 4, blank limit 5; frames: -  -  3/2*  3/1*  -  | 3/1*"
// (token/class, * a run start, - silence, | where the audio ends).
std::string describe(const Utterance& utterance);
// "3@2 5@4"
std::string text(const std::vector<Emitted>& emitted);

// The frames' fields as the stand-in joint reads them (token + 1, run left, run start, confidence,
// second token + 1), each `hiddenSize` wide.
std::vector<std::vector<float>> jointFrames(const Utterance& utterance, int hiddenSize);

}  // namespace tdtreference
