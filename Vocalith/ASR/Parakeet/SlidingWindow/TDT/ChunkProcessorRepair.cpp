// Seam-gap repair: stretches of speech that the merged list left without tokens are decoded again
// in short probe windows, and confident words that do not repeat their neighbours are spliced in.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChildTasks.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/PieceText.hpp"
#include "Vocalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace vocalith {
namespace {

// repairSeamGaps scans the list for long enough gaps that contain speech, builds a probe for each,
// and hands the probes to the free workers. recoverSeamGap decodes a probe's windows in turn until
// one yields words that spliceCandidate lets through and isConfidentSplice accepts. The recovered
// tokens are sorted into the list, and the scan is repeated on the result for at most three
// passes. The record of gap starts already probed and the probe budget are shared by the passes,
// which keeps the work bounded.
constexpr int64_t kRepairFrame = 1280;
constexpr double kRepairFrameSeconds = 0.08;
constexpr double kSpeechNeededSeconds = 0.5;
constexpr int64_t kMinGapFloorFrames = 2;
// 18 frames are 1.44 s. From this length on a gap gets extra probe positions, and it is also the
// shortest gap considered when no splice-safe set is available.
constexpr int64_t kLongGapFrames = 18;
constexpr int64_t kMarginSamples = 12800;
constexpr int64_t kWindowTrim = 160;
constexpr int kMaxPasses = 3;
constexpr float kConfidentMedian = 0.7f;
constexpr int64_t kAnyTextFrames = 2;
constexpr int64_t kSameTextFrames = 6;

using SafeSet = std::optional<std::set<int64_t>>;
using Tokens = ChunkProcessor::Tokens;
using Vocabulary = ChunkProcessor::Vocabulary;

// Unlike an empty string, nullopt separates an unknown id from a known id whose piece is empty;
// several callers treat the two differently.
std::optional<std::string> knownPiece(const Vocabulary& vocabulary, int64_t id) {
    if (id < INT32_MIN || id > INT32_MAX) return std::nullopt;
    auto it = vocabulary.find(int(id));
    if (it == vocabulary.end()) return std::nullopt;
    return it->second;
}

// An empty piece is not lexical either, since it holds no character that is neither punctuation
// nor symbol.
bool isLexical(const std::string& piece) { return !ChunkProcessor::isSpliceSafePiece(piece); }

// Known, non-empty and made only of punctuation and symbols.
bool isPunctuationOnly(const Vocabulary& vocabulary, int64_t id) {
    const auto piece = knownPiece(vocabulary, id);
    return piece && !piece->empty() && !isLexical(*piece);
}

bool startsWord(int64_t id, const SafeSet& safe, const Vocabulary& vocabulary) {
    if (!safe) return true;
    // The set also holds punctuation, which may follow a word without opening a new one, so it is
    // excluded here. Without a set, each token counts as a word.
    return safe->contains(id) && !isPunctuationOnly(vocabulary, id);
}

std::vector<int64_t> idsOf(const Tokens& tokens, size_t from, size_t to) {
    std::vector<int64_t> ids;
    for (size_t i = from; i < to; ++i) ids.push_back(tokens[i].token);
    return ids;
}

}  // namespace

int64_t ChunkProcessor::seamGapMinGapFrames(double minGapSeconds, const SafeSet& spliceSafeTokenIds) {
    const double frames = std::floor(minGapSeconds / kRepairFrameSeconds);
    // 0.5 s is 6.25 frames and becomes 6. A negative or NaN value ends at the floor of 2.
    const int64_t base = std::max<int64_t>(kMinGapFloorFrames, frames >= 0 && frames < 1e9 ? int64_t(frames) : 0);
    // Without the set, word starts cannot be recognised, so only gaps of at least 18 frames are
    // trusted to be real ones.
    return spliceSafeTokenIds ? base : std::max(base, kLongGapFrames);
}

std::vector<ChunkProcessor::SampleSpan> ChunkProcessor::seamGapProbePlacements(int64_t gapStartSample,
                                                                               int64_t gapEndSample, bool isLongGap,
                                                                               int64_t windowSamples,
                                                                               int64_t padSamples) {
    std::vector<SampleSpan> spans;
    // The order matters, because the first confident result wins. For a gap from 128000 to 160000
    // and a window of 64000, the probes start at 128000, then at 112000 centred on the gap, and
    // the last covers the gap with padding on both sides. Positions may lie outside the audio; the
    // caller clamps them.
    if (isLongGap) {
        spans.push_back({gapStartSample, windowSamples});
        spans.push_back({(gapStartSample + gapEndSample) / 2 - windowSamples / 2, windowSamples});
    }
    spans.push_back({gapStartSample - padSamples, gapEndSample - gapStartSample + 2 * padSamples});
    return spans;
}

bool ChunkProcessor::isConfidentSplice(const Tokens& tokens) {
    if (tokens.empty()) return false;
    std::vector<float> confidences;
    for (const TokenRecord& t : tokens) confidences.push_back(t.confidence);
    std::sort(confidences.begin(), confidences.end());
    // The median lets one weak token pass among strong ones. With an even count the upper middle
    // value is used, so 0.5 and 0.8 give 0.8 and pass.
    return confidences[confidences.size() / 2] >= kConfidentMedian;
}

std::string ChunkProcessor::comparableWord(const std::vector<int64_t>& ids, const Vocabulary& vocabulary) {
    std::string joined;
    for (int64_t id : ids) {
        const auto piece = knownPiece(vocabulary, id);
        if (!piece) {
            // Unknown ids are spelled out by number, so two such words compare equal only if their
            // ids are the same.
            joined += "#" + std::to_string(id);
            continue;
        }
        std::vector<char32_t> kept;
        for (char32_t c : piecetext::scalars(*piece))
            if (c != U'\u2581' && !piecetext::isPunctuation(c) && !piecetext::isSymbol(c)) kept.push_back(c);
        joined += piecetext::utf8(kept);
    }
    // Marker, punctuation and symbols are gone by now, so a word made only of those gives an empty
    // text.
    return piecetext::folded(joined);
}

// Steps over punctuation in the given direction to the nearest real word token. An unknown or
// empty piece also stops it, and at the end of the list the last token reached is returned. The
// start index must be valid; it is not checked.
ChunkProcessor::TokenRecord ChunkProcessor::wordNeighbor(const Tokens& in, int64_t from, int step,
                                                         const Vocabulary& vocabulary) {
    int64_t p = from;
    for (;;) {
        const int64_t next = p + step;
        if (next < 0 || next >= int64_t(in.size()) || vocabulary.empty()) return in[size_t(p)];
        const auto piece = knownPiece(vocabulary, in[size_t(p)].token);
        if (!piece || piece->empty() || isLexical(*piece)) return in[size_t(p)];
        p = next;
    }
}

ChunkProcessor::NeighborWord ChunkProcessor::neighborWord(const Tokens& in, int64_t from, int step, const SafeSet& safe,
                                                          const Vocabulary& vocabulary) {
    const TokenRecord w = wordNeighbor(in, from, step, vocabulary);
    // wordNeighbor returns a copy and not a position, so the token is located again by id and
    // timestamp.
    auto found = std::find_if(in.begin(), in.end(),
                              [&](const TokenRecord& t) { return t.token == w.token && t.timestamp == w.timestamp; });
    if (!safe || found == in.end()) return {comparableWord({w.token}, vocabulary), w.timestamp};
    // The token may be the middle of a word, so the range grows back to the word's start and on to
    // the next one. The timestamp returned is that of the first token, which is what the duplicate
    // test compares.
    size_t p = size_t(found - in.begin());
    while (p > 0 && !startsWord(in[p].token, safe, vocabulary)) --p;
    size_t end = p + 1;
    while (end < in.size() && !startsWord(in[end].token, safe, vocabulary)) ++end;
    return {comparableWord(idsOf(in, p, end), vocabulary), in[p].timestamp};
}

Tokens ChunkProcessor::enforceMonotonicTimestamps(Tokens tokens) {
    if (tokens.size() < 2) return tokens;
    // Each timestamp is raised to the one before it where it is lower, so 10, 14, 12, 15 becomes
    // 10, 14, 14, 15. The order of the tokens does not change.
    for (size_t i = 1; i < tokens.size(); ++i)
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

Tokens ChunkProcessor::spliceCandidate(const ChunkTokens& window, int64_t gs, int64_t ge,
                                       const std::optional<NeighborWord>& leadWord, const NeighborWord& tailWord,
                                       const SafeSet& safe, const Vocabulary& vocabulary) {
    const size_t n = window.tokens.size();
    const auto durationAt = [&](size_t i) -> int64_t { return i < window.durations.size() ? window.durations[i] : 0; };
    Tokens out;
    std::optional<size_t> k;
    for (size_t i = 0; i < n; ++i) {
        const int64_t t = window.timestamps[i];
        // After a lead word a token must lie strictly inside the gap, while at the start of the
        // audio the gap's first frame is allowed too. The last frame of the gap is left out in
        // both cases.
        if ((leadWord ? gs < t : gs <= t) && t < ge - 1) {
            out.push_back({window.tokens[i], t, window.confidences[i], durationAt(i)});
            k = i;
        }
    }
    bool beyondEnd = false;
    if (k && safe && *k + 1 < n) {
        // The last word taken may continue past the gap, so its remaining tokens are collected up
        // to the next word start. Punctuation is included only when a continuation follows, like
        // the apostrophe in "don't".
        for (size_t j = *k + 1; j < n; ++j) {
            const int64_t id = window.tokens[j];
            if (safe->empty() || !safe->contains(id)) {
            } else if (startsWord(id, safe, vocabulary)) {
                break;
            } else if (j + 1 == n || safe->contains(window.tokens[j + 1])) {
                break;
            }
            const int64_t t = window.timestamps[j];
            // A word with a token at or after the gap's end overlaps what is already in the list,
            // so it is marked here and removed whole further down.
            if (t >= ge) beyondEnd = true;
            out.push_back({id, std::min(t, ge - 1), window.confidences[j], durationAt(j)});
        }
    }
    const auto trimHead = [&](Tokens& list) {
        if (!safe) return;
        size_t drop = 0;
        while (drop < list.size() && !(!safe->empty() && startsWord(list[drop].token, safe, vocabulary))) ++drop;
        list.erase(list.begin(), list.begin() + std::ptrdiff_t(drop));
    };
    const auto wordRanges = [&](const Tokens& list) {
        std::vector<std::pair<size_t, size_t>> ranges;
        // The ranges cover the list without holes, and the first begins at 0 in any case, so a
        // non-empty list has a front and a back range.
        size_t begin = 0;
        for (size_t i = 1; i < list.size(); ++i)
            if (startsWord(list[i].token, safe, vocabulary)) {
                ranges.emplace_back(begin, i);
                begin = i;
            }
        if (!list.empty()) ranges.emplace_back(begin, list.size());
        return ranges;
    };
    const auto text = [&](const Tokens& list, std::pair<size_t, size_t> range) {
        return comparableWord(idsOf(list, range.first, range.second), vocabulary);
    };
    const auto duplicate = [&](const Tokens& list, std::pair<size_t, size_t> range, const NeighborWord& word) {
        const int64_t first = list[range.first].timestamp;
        const int64_t d = first > word.timestamp ? first - word.timestamp : word.timestamp - first;
        // Words start at nearly the same time only when they are the same sound, so up to 2 frames
        // apart the text is ignored; up to 6 frames the text must agree. With a neighbour at frame
        // 100, a word at 102 is dropped, one at 105 only if it reads the same, and one at 107
        // stays.
        return d <= kAnyTextFrames || (d <= kSameTextFrames && !word.text.empty() && text(list, range) == word.text);
    };

    trimHead(out);
    if (beyondEnd) {
        const auto ranges = wordRanges(out);
        if (!ranges.empty()) out.erase(out.begin() + std::ptrdiff_t(ranges.back().first), out.end());
    }
    // Repeats of the left neighbour are removed from the front, and repeats of the right one from
    // the back, one word at a time until one differs.
    if (leadWord)
        while (!out.empty()) {
            const auto range = wordRanges(out).front();
            if (!duplicate(out, range, *leadWord)) break;
            out.erase(out.begin() + std::ptrdiff_t(range.first), out.begin() + std::ptrdiff_t(range.second));
        }
    while (!out.empty()) {
        const auto range = wordRanges(out).back();
        if (!duplicate(out, range, tailWord)) break;
        out.erase(out.begin() + std::ptrdiff_t(range.first), out.end());
    }
    // Of several punctuation tokens at the end only the first is kept.
    while (out.size() >= 2 && isPunctuationOnly(vocabulary, out[out.size() - 1].token) &&
           isPunctuationOnly(vocabulary, out[out.size() - 2].token))
        out.pop_back();
    trimHead(out);
    return out;
}

Tokens ChunkProcessor::recoverSeamGap(const SeamGapProbe& probe, AsrManager& worker, int decoderLayers,
                                      int64_t maxModelSamples, const SafeSet& safe, const Vocabulary& vocabulary,
                                      std::optional<Language> language, std::stop_token stop) {
    for (const Placement& placement : probe.placements) {
        // Each placement begins with a fresh decoder state, so a failed attempt does not influence
        // the next.
        TdtDecoderState state = TdtDecoderState::make(decoderLayers);
        ChunkTokens lists = transcribeChunk(placement.audio, 0, placement.start, placement.isLastChunk, worker, state,
                                            maxModelSamples, language, std::nullopt, std::nullopt, stop);
        const size_t n = lists.tokens.size();
        // spliceCandidate reads timestamps and confidences by token index, so lists of unequal
        // length cannot be used. Durations are optional and become zeros.
        if (lists.timestamps.size() != n || lists.confidences.size() != n) continue;
        if (lists.durations.size() != n) lists.durations.assign(n, 0);
        Tokens candidate = spliceCandidate(lists, probe.gapStartFrame, probe.gapEndFrame, probe.leadWord,
                                           probe.tailWord, safe, vocabulary);
        if (!candidate.empty() && isConfidentSplice(candidate)) return candidate;
    }
    return {};
}

Tokens ChunkProcessor::repairSeamGaps(const Tokens& in, const Workers& workers, int decoderLayers,
                                      int64_t maxModelSamples, const std::vector<double>& ladderSeconds,
                                      double minGapSeconds, float speechRmsThreshold, const SafeSet& safe,
                                      const Vocabulary& vocabulary, std::optional<Language> language,
                                      std::stop_token stop) const {
    if (workers.empty()) return in;
    const int64_t minGap = seamGapMinGapFrames(minGapSeconds, safe);
    int64_t length = maxModelSamples;
    if (!ladderSeconds.empty()) {
        // Only the first ladder entry is used, and only when it is shorter than the model's input.
        const double rung = std::floor(ladderSeconds[0] * 16000.0);
        if (rung >= 0 && rung < double(maxModelSamples)) length = int64_t(rung);
    }
    // Rounded down to whole frames after the trim, and at least one frame: 64000 gives 49 frames,
    // or 62720 samples.
    length = kRepairFrame * std::max<int64_t>(1, (length - kWindowTrim) / kRepairFrame);
    const double minutes = double(totalSamples) / 16000.0 / 60.0;
    // Twelve probes per minute of audio but at least 32: two minutes allow 32, ten minutes 120.
    // The limit holds for all passes together.
    const int64_t budget = std::max<int64_t>(32, int64_t(std::floor(12.0 * minutes)));
    const auto version = workers[0]->modelVersion();
    // For the v3 family the scan starts at -1, an imaginary token before the first, so speech
    // missing at the very beginning is also probed.
    const int64_t first = version && isV3Family(*version) ? -1 : 0;

    // A gap is identified by the frame where it starts. One that gave nothing is not decoded again
    // in a later pass, while the rest of a partly filled gap has a new start and may be.
    std::set<int64_t> probedStarts;
    int64_t probes = 0;
    Tokens current = in;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        std::vector<SeamGapProbe> found;
        const int64_t n = int64_t(current.size());
        for (int64_t l = first; l <= n - 2; ++l) {
            if (probes >= budget) break;
            const int64_t c = l + 1;
            // A gap before a token that continues a word lies inside that word, and splicing there
            // would split it.
            if (!startsWord(current[size_t(c)].token, safe, vocabulary)) continue;
            if (safe && safe->empty()) continue;
            const int64_t prevEnd =
                l < 0 ? 0 : current[size_t(l)].timestamp + std::max<int64_t>(current[size_t(l)].duration, 1);
            const int64_t gap = current[size_t(c)].timestamp - prevEnd;
            if (gap < minGap) continue;
            if (probedStarts.contains(prevEnd)) continue;
            const int64_t gapStart = prevEnd * kRepairFrame;
            const int64_t gapEnd = std::min(totalSamples, current[size_t(c)].timestamp * kRepairFrame);
            if (!(gapStart < gapEnd)) continue;
            int64_t speechFrames = 0;
            for (int64_t at = gapStart; at + kRepairFrame <= gapEnd; at += kRepairFrame)
                if (std::sqrt(meanSquare(at, at + kRepairFrame)) > double(speechRmsThreshold)) ++speechFrames;
            // At least 0.5 s of the gap must be louder than the threshold, which takes 7 frames,
            // since 6 are only 0.48 s. This check reads audio, so it comes after the cheaper ones,
            // and a gap refused here costs no budget.
            if (double(speechFrames) * kRepairFrameSeconds < kSpeechNeededSeconds) continue;
            probedStarts.insert(prevEnd);
            ++probes;
            const bool isLongGap = gap >= kLongGapFrames;
            SeamGapProbe probe;
            probe.gapStartFrame = prevEnd;
            probe.gapEndFrame = current[size_t(c)].timestamp;
            if (l < 0) {
                const int64_t count = std::min(length, gapEnd);
                // The gap at the beginning gets one window from sample 0 and no lead word, as
                // there is nothing to its left to repeat.
                probe.placements.push_back({0, read(0, count), count >= totalSamples});
            } else {
                for (const SampleSpan& span :
                     seamGapProbePlacements(gapStart, gapEnd, isLongGap, length, kMarginSamples)) {
                    const int64_t len = std::min(length, span.length);
                    const int64_t start0 = std::max<int64_t>(0, std::min(span.start, totalSamples - len));
                    // A span reaching past the end is first moved back into the audio, then
                    // aligned down to a frame, so that the probe's frames match those of the list.
                    const int64_t start = start0 / kRepairFrame * kRepairFrame;
                    const int64_t end = std::min(totalSamples, start + len);
                    if (end <= start) continue;
                    probe.placements.push_back({start, read(start, end - start), start + len >= totalSamples});
                }
                probe.leadWord = neighborWord(current, l, -1, safe, vocabulary);
            }
            probe.tailWord = neighborWord(current, c, +1, safe, vocabulary);
            found.push_back(std::move(probe));
        }
        if (found.empty()) return current;

        std::vector<Tokens> recovered(found.size());
        {
            ChildTasks children(stop);
            // Holds the workers without a task, so that one worker handles one probe at a time.
            // When it is empty, collect waits for a probe to finish and returns that probe's
            // worker.
            std::deque<size_t> free;
            for (size_t i = 0; i < workers.size(); ++i) free.push_back(i);
            std::vector<size_t> workerOf(found.size());
            const auto collect = [&] {
                if (auto id = children.next()) free.push_back(workerOf[*id]);
            };
            for (size_t p = 0; p < found.size(); ++p) {
                if (free.empty()) collect();
                const size_t wi = free.front();
                free.pop_front();
                workerOf[p] = wi;
                std::shared_ptr<AsrManager> worker = workers[wi];
                // The index and the worker are captured by value because they change with each
                // round of the loop. Each task writes only its own slot of recovered, and the loop
                // after this one drains all tasks before the results are read.
                children.start(p, [&, p, worker](std::stop_token token) {
                    recovered[p] = recoverSeamGap(found[p], *worker, decoderLayers, maxModelSamples, safe, vocabulary,
                                                  language, token);
                });
            }
            while (children.running() > 0) collect();
        }
        Tokens added;
        for (size_t p = 0; p < found.size(); ++p) {
            if (recovered[p].empty()) continue;
            logger.info("Seam-gap repair: recovered " + std::to_string(recovered[p].size()) + " tokens in " +
                        fixedText(double(found[p].gapStartFrame) * kRepairFrameSeconds, 2) + "s\u2013" +
                        fixedText(double(found[p].gapEndFrame) * kRepairFrameSeconds, 2) + "s gap");
            added.insert(added.end(), recovered[p].begin(), recovered[p].end());
        }
        // A pass that recovered nothing leaves the list as it was, so scanning it again would
        // bring nothing new.
        if (added.empty()) return current;
        current.insert(current.end(), added.begin(), added.end());
        // The sort is stable and the new tokens were appended, so at equal timestamps existing
        // tokens stay ahead of recovered ones and tokens of one word keep their order.
        std::stable_sort(current.begin(), current.end(),
                         [](const TokenRecord& a, const TokenRecord& b) { return a.timestamp < b.timestamp; });
    }
    return current;
}

}  // namespace vocalith
