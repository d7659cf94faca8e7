// Three window layouts tried on a few probe windows (quiet starts, quiet starts with warm-up,
// regular starts); counts, confidences and agreement choose the layout that decodes the rest.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vocalith {
namespace {

constexpr int64_t kDualDecodeFrame = 1280;
// Exactly 187 frames, and the warm-up is exactly 7. Whole frames keep the divisions by
// kDualDecodeFrame exact for starts that lie on a frame boundary.
constexpr int64_t kChunkSamples = 239360;
constexpr int64_t kWarmupSamples = 8960;
constexpr size_t kProbeWindows = 4;
constexpr float kCRatio = 1.15f;
constexpr float kCAgreement = 0.75f;
constexpr float kCBand = 0.03f;
constexpr float kBFloor = 0.6f;
constexpr float kBCeiling = 0.9f;
constexpr float kBMargin = 0.001f;

std::string floatText(float value) {
    if (value == -std::numeric_limits<float>::infinity()) return "-inf";
    return decimalText(value);
}

// The sort is stable, so tokens that share a frame keep the order the merge gave them; otherwise
// pieces of a word could change places.
void sortByTimestamp(ChunkProcessor::Tokens& tokens) {
    if (tokens.size() > 1)
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
}

}  // namespace

// Compares windows by position in the two lists. A token of C is not used up by a match, so it may
// confirm several tokens of A, and a window that C lacks counts as disagreement. Three matches for
// four tokens give 0.75; no tokens in A give 1.
float ChunkProcessor::probeAgreement(const std::vector<Tokens>& probeA, const std::vector<Tokens>& probeC,
                                     int64_t toleranceFrames) {
    int64_t total = 0, agreeing = 0;
    for (size_t w = 0; w < probeA.size(); ++w)
        for (const TokenRecord& a : probeA[w]) {
            ++total;
            if (w < probeC.size() && std::any_of(probeC[w].begin(), probeC[w].end(), [&](const TokenRecord& c) {
                    const int64_t d = a.timestamp > c.timestamp ? a.timestamp - c.timestamp : c.timestamp - a.timestamp;
                    return c.token == a.token && d <= toleranceFrames;
                }))
                ++agreeing;
        }
    return total == 0 ? 1.0f : float(agreeing) / float(total);
}

// The order of the tests matters: C is tried first and wins even when B would qualify too. With kA
// 100 and mA 0.90, kC 120, mC 0.92 and agree 0.80 give C. If C fails, kB 80 with mB 0.92 gives B,
// but kB 50 gives A however confident B is, because too many tokens were lost.
char ChunkProcessor::arbitrateLayout(int64_t kA, int64_t kB, int64_t kC, float mA, float mB, float mC, float agree) {
    if (kA < 1) return 'A';
    const float rB = float(kB) / float(kA);
    const float rC = float(kC) / float(kA);
    if (rC >= kCRatio && agree >= kCAgreement && mA - kCBand <= mC && mC <= mA + kCBand) return 'C';
    if (rB < kBFloor) return 'A';
    if (rB <= kBCeiling && mB > mA + kBMargin) return 'B';
    return 'A';
}

// The warm-up is taken out of the window length, not added to it, so a full window still spans
// chunkSamples: start 200960 with 8960 of warm-up reads 192000 to 431360, which is 239360 samples.
ChunkProcessor::Tokens ChunkProcessor::decodeOneChunk(int64_t s, int64_t chunkSamples, int64_t w0, int64_t speechEnd,
                                                      AsrManager& engine, int decoderLayers, int64_t maxModelSamples,
                                                      std::optional<Language> language, std::stop_token stop) const {
    const int64_t w = lastChunkWarmupSamples(s, w0, chunkSamples, totalSamples, speechEnd);
    const int64_t end0 = s + std::max(chunkSamples - w, kDualDecodeFrame);
    // Only a window reaching the end of the audio is cut back to the end of speech. If it starts
    // at or after that point, nothing is left to decode and the result is empty, without a call to
    // the engine.
    const int64_t end = end0 < totalSamples ? end0 : std::min(totalSamples, speechEnd);
    if (s >= std::min(end0, totalSamples) || s >= end) return {};
    const std::vector<float> samples = read(s - w, end - (s - w));
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    std::optional<int64_t> emitAfter, override;
    if (w >= 1) {
        // The warm-up repeats audio that lies before this window, so its tokens must be held back.
        // The limit is a global frame, matching the chunk start passed below.
        emitAfter = s / kDualDecodeFrame;
        override = 0;
    }
    // A window widened to the left is the final one (see planWindows).
    return tokenRecords(transcribeChunk(samples, 0, s - w, end0 >= totalSamples || w != w0, engine, state,
                                        maxModelSamples, language, emitAfter, override, stop));
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& engine, const Workers& workers, int decoderLayers, int64_t maxModelSamples,
    std::optional<AsrModelVersion>, std::chrono::steady_clock::time_point startTime,
    const ProgressHandler& progressHandler, std::optional<Language> language, std::stop_token stop) const {
    // Held for the whole call, because the merge below uses references into this object.
    const std::shared_ptr<const TokenVocabulary> shared = engine.vocabulary();
    const AppLogger log("ChunkProcessor");
    const int64_t overlap = overlapSamples(kChunkSamples);
    const int64_t stride = std::max(kChunkSamples - overlap, kDualDecodeFrame) / kDualDecodeFrame * kDualDecodeFrame;
    const int64_t speechEnd = speechEndSamples();
    const std::vector<ChunkStartDecision> A = silenceAlignedChunkStarts(kChunkSamples, stride, false, false);
    const std::vector<ChunkStartDecision> B = silenceAlignedChunkStarts(kChunkSamples, stride, true, false);
    const std::vector<ChunkStartDecision> C = regularChunkStarts(stride);
    AsrManager& decoder = workers.empty() ? engine : *workers.front();
    const auto decode = [&](int64_t start, int64_t warmup) {
        return decodeOneChunk(start, kChunkSamples, warmup, speechEnd, decoder, decoderLayers, maxModelSamples,
                              language, stop);
    };
    const size_t nA = A.size();

    // The first window is decoded once and serves whichever layout wins, so it takes no part in
    // the tallies.
    std::vector<Tokens> results{decode(A[0].start, 0)};
    if (progressHandler) progressHandler(std::min(1.0 / double(nA), 1.0));

    const size_t probeCount = std::min(nA, kProbeWindows);
    std::vector<Tokens> probeA, probeB, probeC;
    int64_t kA = 0, kB = 0, kC = 0;
    float sA = 0, sB = 0, sC = 0;
    const auto tally = [](const Tokens& list, int64_t& k, float& s) {
        k += int64_t(list.size());
        for (const TokenRecord& t : list) s += t.confidence;
    };
    const auto warmupB = [&](size_t i) { return B[i].useWarmupPrefix ? std::min(B[i].start, kWarmupSamples) : 0; };
    // At most windows 1 to 3 are probed, each with up to three decodes. A layout whose window has
    // the same start and no warm-up reuses A's tokens, as does one with no window at this index.
    for (size_t i = 1; i < probeCount; ++i) {
        platform::checkCancellation(stop);
        Tokens a = decode(A[i].start, 0);
        Tokens b = a;
        if (i < B.size() && (B[i].start != A[i].start || warmupB(i) != 0)) b = decode(B[i].start, warmupB(i));
        Tokens c = a;
        if (i < C.size() && C[i].start != A[i].start) c = decode(C[i].start, 0);
        tally(a, kA, sA);
        tally(b, kB, sB);
        tally(c, kC, sC);
        probeA.push_back(std::move(a));
        probeB.push_back(std::move(b));
        probeC.push_back(std::move(c));
    }

    // A layout without tokens gets a mean of minus infinity, so it can neither beat A's confidence
    // nor fall inside the band around it.
    const float ninf = -std::numeric_limits<float>::infinity();
    const float mA = kA >= 1 ? sA / float(kA) : ninf;
    const float mB = kB >= 1 ? sB / float(kB) : ninf;
    const float mC = kC >= 1 ? sC / float(kC) : ninf;
    float rB = 1, rC = 1, agree = 1;
    if (kA >= 1) {
        rB = float(kB) / float(kA);
        rC = float(kC) / float(kA);
        agree = probeAgreement(probeA, probeC, int64_t(overlapSeconds / 0.08) / 2);
    }
    const char chosen = arbitrateLayout(kA, kB, kC, mA, mB, mC, agree);
    log.debug("[dual-decode probe] A=(n=" + std::to_string(kA) + ", conf=" + floatText(mA) +
              ") B=(n=" + std::to_string(kB) + ", conf=" + floatText(mB) + ") C=(n=" + std::to_string(kC) +
              ", conf=" + floatText(mC) + ") B/A=" + floatText(rB) + " C/A=" + floatText(rC) +
              " C-agree=" + floatText(agree) + " -> " + std::string(1, chosen));

    const std::vector<ChunkStartDecision>& L = chosen == 'A' ? A : chosen == 'B' ? B : C;
    const std::vector<Tokens>& chosenProbe = chosen == 'A' ? probeA : chosen == 'B' ? probeB : probeC;
    const size_t nL = L.size();
    // From here an index in results is also the window index, so decoding resumes at probeCount
    // and no probe of the chosen layout is decoded again.
    results.insert(results.end(), chosenProbe.begin(), chosenProbe.end());
    if (nA != 1 && progressHandler) progressHandler(std::min(double(probeCount) / double(nA), 1.0));
    // The chosen plan can be shorter than the probe. If A has 4 windows and C has 3, the last
    // entry holds A's tokens and is still reported and merged.
    const size_t windowCount = std::max(probeCount, nL);

    const auto warmupOf = [&](size_t i) {
        return i != 0 && chosen == 'B' && L[i].useWarmupPrefix ? std::min(L[i].start, kWarmupSamples) : int64_t(0);
    };
    // Repeats the arithmetic of decodeOneChunk so that the frames match the audio really read; the
    // two must change together. An index beyond the chosen plan falls back to A's start, where its
    // tokens came from.
    const auto decodedWindow = [&](size_t i) {
        int64_t s = 0, w0 = 0;
        if (i < nL) {
            s = L[i].start;
            w0 = warmupOf(i);
        } else {
            s = A[std::min(i, nA - 1)].start;
        }
        const int64_t w = lastChunkWarmupSamples(s, w0, kChunkSamples, totalSamples, speechEnd);
        const int64_t end0 = s + std::max(kChunkSamples - w, kDualDecodeFrame);
        const int64_t end = end0 < totalSamples ? end0 : std::min(totalSamples, speechEnd);
        return WindowFrames{(w >= 1 ? s - w : s) / kDualDecodeFrame, end / kDualDecodeFrame};
    };
    const auto report = [&](size_t i) {
        std::vector<int> ids;
        for (const TokenRecord& t : results[i]) ids.push_back(int(std::clamp<int64_t>(t.token, INT32_MIN, INT32_MAX)));
        const WindowFrames f = decodedWindow(i);
        engine.reportWindow(int(i), int(windowCount), f.decodeStart, f.end, ids);
    };
    for (size_t i = 0; i < probeCount; ++i) report(i);
    for (size_t i = probeCount; i < nL; ++i) {
        platform::checkCancellation(stop);
        results.push_back(decode(L[i].start, warmupOf(i)));
        // Progress is measured against A's window count whatever layout was chosen, so the cap at
        // 1 is needed when that layout has more windows than A.
        if (progressHandler) progressHandler(std::min(double(i + 1) / double(nA), 1.0));
        report(i);
    }

    Tokens merged;
    if (results.size() == 1) {
        merged = results[0];
        sortByTimestamp(merged);
    } else {
        const Vocabulary& vocabulary = shared->pieces;
        const auto& safe = shared->spliceSafeTokenIds;
        const auto& variants = shared->caseVariantCanonicalIds;
        merged = results[0];
        // Each step joins the next window to everything merged so far, so the results must stay in
        // window order.
        for (size_t k = 1; k < results.size(); ++k) {
            std::optional<SeamWindows> seam;
            if (engine.seamTimingRealignment() && k < nL) seam = SeamWindows{decodedWindow(k - 1), decodedWindow(k)};
            merged = mergeChunks(merged, results[k], safe, variants, seam);
        }
        sortByTimestamp(merged);
        merged = collapseSeamWordDuplicates(merged, vocabulary);
    }
    return result(engine, *shared, merged, startTime, std::chrono::steady_clock::now());
}

}  // namespace vocalith
