/*
 * Runs a plain frame-by-frame greedy decode over scripted frames and builds random utterances to
 * feed it. `referenceDecode` asks `jointAnswer` about one frame at a time, carrying the last
 * emitted token from call to call. `generate` fills exactly the audio frames, decodes them, and
 * uses that result to choose what lies past the audio. `describe`, `text` and `jointFrames` turn
 * the same data into readable strings and joint input rows. Decoding needs at least `audioFrames`
 * entries in `frames`.
 */
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtGreedyReference.hpp"

#include <algorithm>
#include <random>

namespace tdtreference {

std::pair<std::optional<int>, int> jointAnswer(const Frame& frame, std::optional<int> fed) {
    // An empty `fed` equals no token, so the first token of an utterance is answered even without
    // a run start.
    if (frame.token < 0 || (!frame.runStart && fed == frame.token)) return {std::nullopt, frame.durationClass};
    return {frame.token, frame.durationClass};
}

std::vector<Emitted> referenceDecode(const Utterance& utterance) {
    std::vector<Emitted> emitted;
    std::optional<int> fed;
    int64_t lastEmission = -1;
    for (int64_t t = 0; t < utterance.audioFrames;) {
        const auto [token, durationClass] = jointAnswer(utterance.frames[size_t(t)], fed);
        // `at` throws when a frame's class has no bin, rather than reading past the list.
        int d = utterance.durationBins.at(size_t(durationClass));
        if (!token) {
            // The bins may hold 0, and a blank changes nothing that the next pass reads, so
            // without the minimum of 1 the loop would stay on this frame forever.
            t += std::max(1, d);
            continue;
        }
        // A zero duration keeps `t` in place for one more answer. A run start 5 with d = 0 at
        // frame 2 gives 5@2, then 5@2 again with d raised to 1, and the loop goes on at frame 3.
        if (d == 0 && t == lastEmission) d = 1;
        emitted.push_back({*token, t});
        fed = token;
        lastEmission = t;
        t += d;
    }
    return emitted;
}

Utterance generate(uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Both ends are included. Every draw takes from the one generator, so adding, dropping or
    // reordering a draw changes what each seed produces.
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Utterance utterance;
    utterance.seed = seed;
    const int audioFrames = uniform(3, 12);
    utterance.audioFrames = audioFrames;
    // Now and then every duration one frame longer (blanks and words overshoot) or shorter.
    const std::vector<int> bins[] = {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}, {0, 1, 1, 2, 3}};
    utterance.durationBins = bins[uniform(0, 3)];
    utterance.consecutiveBlankLimit = uniform(0, 1) == 0 ? 1 : 5;
    std::vector<Frame>& frames = utterance.frames;
    int previousWord = -1;
    while (int(frames.size()) < audioFrames) {
        // The cap makes the last run end exactly at `audioFrames`: with 2 frames left, `room` is
        // min(4, 2) = 2.
        const int room = std::min(kMaxDurationClass, audioFrames - int(frames.size()));
        const int length = uniform(1, room);
        if (uniform(0, 2) == 0) {
            // The class counts down to the run's end: a silence of 3 gets 3, 2, 1, so with bins 0
            // to 4 a jump from any of them lands just after it.
            for (int left = length; left > 0; --left) frames.push_back({-1, left, false});
            continue;
        }
        const int word = previousWord >= 0 && uniform(0, 2) == 0 ? previousWord : kWords[uniform(0, 2)];
        // each: answers on every frame; start: at its start, and after another token; once: at its
        // start only, its later frames silent.
        enum Kind { each, start, once };
        const auto kind = Kind(uniform(0, 2));
        const bool drawn = uniform(0, 3) == 0;
        for (int left = length; left > 0; --left) {
            // A drawn class is new for each frame and may be 0; otherwise it is the number of
            // frames left, at least 1.
            const int durationClass = drawn ? uniform(0, kMaxDurationClass) : left;
            const bool first = left == length;
            if (kind == once && !first)
                frames.push_back({-1, left, false});
            else
                frames.push_back(
                    {word, kind == once ? (drawn ? durationClass : length) : durationClass, kind == each || first});
        }
        previousWord = word;
    }
    // Decoded before the extra frames are added; they could not change the result, as the
    // reference stops at `audioFrames`.
    const std::vector<Emitted> decoded = referenceDecode(utterance);
    for (int past = uniform(0, 2); past > 0; --past) {
        // As a run start, this frame answers its token even when that was the last one fed, so a
        // decoder that reads past the audio emits a word too many.
        if (!decoded.empty() && uniform(0, 1) == 0)
            frames.push_back({decoded.back().token, uniform(0, kMaxDurationClass), true});
        else
            frames.push_back({-1, 1, false});
    }
    return utterance;
}

std::string describe(const Utterance& utterance) {
    std::string out("seed ");
    out.append(std::to_string(utterance.seed))
        .append(": E ")
        .append(std::to_string(utterance.audioFrames))
        .append(" of ")
        .append(std::to_string(utterance.frames.size()))
        .append(", bins");
    for (int bin : utterance.durationBins) out.append(" ").append(std::to_string(bin));
    out.append(", blank limit ").append(std::to_string(utterance.consecutiveBlankLimit)).append("; frames:");
    for (size_t f = 0; f < utterance.frames.size(); ++f) {
        const Frame& frame = utterance.frames[f];
        if (int64_t(f) == utterance.audioFrames) out.append(" |");
        if (frame.token < 0) {
            out.append(" -/").append(std::to_string(frame.durationClass));
        } else {
            out.append(" ").append(std::to_string(frame.token)).append("/").append(std::to_string(frame.durationClass));
            if (frame.runStart) out.append("*");
        }
    }
    return out;
}

std::string text(const std::vector<Emitted>& emitted) {
    std::string out;
    for (const Emitted& e : emitted)
        out.append(out.empty() ? "" : " ").append(std::to_string(e.token)).append("@").append(std::to_string(e.frame));
    return out;
}

std::vector<std::vector<float>> jointFrames(const Utterance& utterance, int hiddenSize) {
    std::vector<std::vector<float>> out;
    for (const Frame& frame : utterance.frames) {
        std::vector<float> fields(size_t(hiddenSize), 0.0f);
        // Token + 1 leaves 0 for silence: token 3 is written as 4.
        const float values[] = {frame.token < 0 ? 0.0f : float(frame.token + 1), float(frame.durationClass),
                                frame.runStart ? 1.0f : 0.0f, 0.9f};
        std::copy_n(values, std::min<size_t>(std::size(values), fields.size()), fields.begin());
        out.push_back(std::move(fields));
    }
    return out;
}

}  // namespace tdtreference
