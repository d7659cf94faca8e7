// Blank-span rescue: every live chunk is measured in 80 ms windows; loud windows form speech spans
// with a short pre-roll, and a span that closes while the live transcript holds nothing lexical in
// it is decoded again from fresh states, its lexical result merged at the span's time. Partial
// transcripts go out once per chunk, cut before anything a rescue could still change.
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

// Turns an encoder frame number into stream time: at 80 ms a frame, frame 10 is 0.8 s.
double frameSeconds(int64_t frame) { return kFrameSeconds * static_cast<double>(frame); }

// The index in `ids` of the first non-tag id after `count` non-tag ids; ids.size() when none.
std::size_t afterNonTagIds(const std::vector<int64_t>& ids, std::size_t count, const std::set<int64_t>& tags) {
    // Maps a position among the timings, which have no entries for language tags, to a position in
    // the id list, which holds both. For ids [tag, a, b, tag, c] and count 2 the result is 4, so a
    // tag before the cut stays on its left side.
    std::size_t passed = 0;
    for (std::size_t j = 0; j < ids.size(); ++j) {
        if (tags.contains(ids[j])) continue;
        if (passed == count) return j;
        ++passed;
    }
    return ids.size();
}

std::size_t timingsNotAfter(const std::vector<TokenTiming>& timings, double seconds) {
    std::size_t i = 0;
    while (i < timings.size() && !(timings[i].startTime > seconds)) ++i;
    return i;
}

}  // namespace

bool StreamingNemotronMultilingualAsrManager::rescueActive() {
    return MultilingualEnvironment::blankRescueEnabled() && MultilingualEnvironment::rescueRmsThreshold() > 0;
}

bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(const std::string& text) {
    return NemotronVocabularyBias::containsLexicalContent(text);
}

int64_t StreamingNemotronMultilingualAsrManager::rescueFrameCursor() const {
    std::lock_guard lock(mutex_);
    return rescueFrameCursor_;
}

void StreamingNemotronMultilingualAsrManager::processChunkTracked(
    std::span<const float> chunk, std::optional<std::span<const float>> nextChunkSamples, const std::stop_token& stop) {
    // Tells the caller whether the chunk itself was decoded. It is set before the spans are
    // updated, so it stays true when only a rescue fails.
    trackedChunkDecoded_ = false;
    if (!rescueActive() || inBlankRescue_) {
        processChunk(chunk, nextChunkSamples, stop);
        trackedChunkDecoded_ = true;
        return;
    }
    // Taken before the cursor moves, because the windows of this chunk are numbered from its first
    // frame.
    const int64_t chunkStartFrame = rescueFrameCursor_;
    // Holds back the partial that processChunk would send, since a rescue in this chunk may still
    // insert text. Both ways out must lower the depth again, or no partial would ever go out.
    ++partialPublicationSuppressionDepth_;
    try {
        processChunk(chunk, nextChunkSamples, stop);
        trackedChunkDecoded_ = true;
        // Advances by the chunk's length even when the voice gate skipped its decode, so the
        // numbering follows the audio.
        rescueFrameCursor_ += static_cast<int64_t>(chunk.size()) / samplesPerEncoderFrame;
        updateRescueSpans(chunk, chunkStartFrame);
    } catch (...) {
        --partialPublicationSuppressionDepth_;
        throw;
    }
    --partialPublicationSuppressionDepth_;
    // Sent even if the chunk gave no new token, because a span that closed can release text held
    // back earlier. Unchanged text is filtered out by publishPartialTranscript.
    publishPartialTranscript(partialCallback_, false);
}

void StreamingNemotronMultilingualAsrManager::updateRescueSpans(std::span<const float> chunk, int64_t chunkStartFrame) {
    const auto window = static_cast<std::size_t>(samplesPerEncoderFrame);
    const float threshold = MultilingualEnvironment::rescueRmsThreshold();
    // Only whole windows are measured, so a remainder shorter than one window is ignored.
    for (std::size_t w = 0; w < chunk.size() / window; ++w) {
        const std::span<const float> samples = chunk.subspan(w * window, window);
        const float rms = platform::vdsp::rmsqv(samples.data(), window);
        const bool quiet = rms < threshold;  // NaN is loud
        const int64_t frame = chunkStartFrame + static_cast<int64_t>(w);
        if (rescueSpanOpen_) {
            if (quiet) {
                ++rescueSilentWindowRun_;
            } else {
                // A single quiet window does not end a span. The next loud one clears the run and
                // moves the last speech frame forward.
                rescueSilentWindowRun_ = 0;
                rescueSpanLastSpeechFrame_ = frame;
                ++rescueSpanSpeechWindows_;
            }
        } else if (!quiet) {
            rescueSpanOpen_ = true;
            rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = frame;
            rescueSpanSpeechWindows_ = 1;
            rescueSilentWindowRun_ = 0;
            // The audio begins with the quiet samples kept from just before the speech, so a soft
            // onset is decoded too. Their length in frames is needed later to place the span's
            // first sample in time.
            rescueSpanAudio_ = rescuePreRollTail_;
            rescueSpanPreRollFrames_ = static_cast<int64_t>(rescuePreRollTail_.size() / window);
            rescueSpanOverflowed_ = false;
        }
        if (rescueSpanOpen_) {
            if (!rescueSpanOverflowed_) {
                // Quiet windows inside the span are stored as well. Leaving them out would shift
                // every later sample against its frame number.
                rescueSpanAudio_.insert(rescueSpanAudio_.end(), samples.begin(), samples.end());
                if (rescueSpanAudio_.size() > rescueSpanCap) {
                    // A span over the cap gives up its audio at once but stays open until it goes
                    // quiet, when it is closed without a rescue.
                    rescueSpanOverflowed_ = true;
                    rescueSpanAudio_.clear();
                    rescueSpanAudio_.shrink_to_fit();
                }
            }
        } else {
            rescuePreRollTail_.insert(rescuePreRollTail_.end(), samples.begin(), samples.end());
            // Keeps only the latest rescuePreRollCap samples of the quiet before a span.
            if (rescuePreRollTail_.size() > rescuePreRollCap)
                rescuePreRollTail_.erase(rescuePreRollTail_.begin(),
                                         rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(rescuePreRollCap));
        }
        // Loud frames 10, 11 and 13 with quiet frames 12, 14 and 15 make one span: it starts at
        // 10, last speech is at 13, it has 3 speech windows and it closes at frame 15.
        if (rescueSpanOpen_ && rescueSilentWindowRun_ >= 2) closeSpanAndMaybeRescue();
    }
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
    // Everything is moved into locals and the span is reset before the decode, so an exception
    // from the rescue cannot leave a half-open span behind.
    std::vector<float> audio = std::move(rescueSpanAudio_);
    const int64_t start = rescueSpanStartFrame_, last = rescueSpanLastSpeechFrame_;
    const int64_t speechWindows = rescueSpanSpeechWindows_, preRoll = rescueSpanPreRollFrames_;
    const bool overflowed = rescueSpanOverflowed_;
    rescueSpanOpen_ = false;
    rescueSpanAudio_.clear();
    rescueSpanSpeechWindows_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOverflowed_ = false;
    // Audio already used by this span must not become the pre-roll of the next one.
    rescuePreRollTail_.clear();
    // One loud window alone is too little to count as speech, and an overflowed span has no audio
    // left to decode.
    if (overflowed || speechWindows < 2) return;
    // The search reaches one frame before the speech and five past its last frame, which allows
    // for tokens that come out late. A span from 10 to 13 is searched from 0.72 s to 1.44 s.
    const double from = frameSeconds(start - 1), to = frameSeconds(last + 5);
    for (const auto& timing : accumulatedTokenTimings_)
        if (timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token)) return;
    ++stats_.detectedBlankSpanCount;
    // The start goes back by the pre-roll to the first stored sample, and the end is the frame
    // just after the last speech.
    rescueDecode(audio, start - preRoll, last + 1);
}

void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, int64_t spanStartFrame,
                                                           int64_t spanEndFrame) {
    const int64_t chunkSamples = config_.chunkMelFrames * 160;
    // A chunk length below 1 would lead to a division by zero in the rounding further down.
    if (!encoder_ || chunkSamples < 1 || !tokenizer_) return;
    const auto cs = static_cast<std::size_t>(chunkSamples);

    // Keeps pointers, not contents, so the live arrays and the encoder state survive only if the
    // rescue works on other objects than these. chunkCount is included so that rescue chunks do
    // not show up in the live count.
    struct Saved {
        std::shared_ptr<coreml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState,
            prefetchedEncoded, prefetchedEncoderProj;
        std::shared_ptr<coreml::MLState> encoderState;
        int32_t lastToken;
        int64_t absoluteFrameBase, chunkCount, processedChunks, vadConsecutiveLowChunks;
    } saved{cacheChannel_,
            cacheTime_,
            cacheLen_,
            melCache_,
            hState_,
            cState_,
            prefetchedEncoded_,
            prefetchedEncoderProj_,
            encoderState_,
            lastToken_,
            absoluteFrameBase_,
            stats_.chunkCount,
            processedChunks_,
            vadConsecutiveLowChunks_};
    // Everything past these two sizes comes from the rescue, which uses the live lists as its
    // workspace.
    const std::size_t n0 = accumulatedTokenIds_.size(), t0 = accumulatedTokenTimings_.size();
    ++partialPublicationSuppressionDepth_;
    inBlankRescue_ = true;
    // Every exit puts the live model state back; the transcript goes back to n0 / t0 as well, so a
    // failed re-decode leaves no half-decoded rescue in it.
    const auto restore = [&] {
        cacheChannel_ = saved.cacheChannel;
        cacheTime_ = saved.cacheTime;
        cacheLen_ = saved.cacheLen;
        encoderState_ = saved.encoderState;
        melCache_ = saved.melCache;
        hState_ = saved.hState;
        cState_ = saved.cState;
        lastToken_ = saved.lastToken;
        prefetchedEncoded_ = saved.prefetchedEncoded;
        prefetchedEncoderProj_ = saved.prefetchedEncoderProj;
        absoluteFrameBase_ = saved.absoluteFrameBase;
        stats_.chunkCount = saved.chunkCount;
        processedChunks_ = saved.processedChunks;
        vadConsecutiveLowChunks_ = saved.vadConsecutiveLowChunks;
        --partialPublicationSuppressionDepth_;
        inBlankRescue_ = false;
    };
    try {
        resetModelStates();
        applyForcedPrefixIfNeeded();
        // Set after the reset, so the tokens are timed from the span's first sample on the
        // stream's own time axis.
        absoluteFrameBase_ = std::max<int64_t>(spanStartFrame, 0);
        std::vector<float> audio = span;
        // Rounds up to whole chunks and adds one more of zeros, so at least a full chunk of
        // silence follows the speech. With 10 samples a chunk, 25 become 40, and so do 30.
        audio.resize((audio.size() + cs - 1) / cs * cs + cs, 0.0f);
        // No next chunk is announced, so a rescue never starts a preparation on a child thread.
        for (std::size_t at = 0; at < audio.size(); at += cs)
            processChunk(std::span<const float>(audio).subspan(at, cs), std::nullopt);
    } catch (...) {
        accumulatedTokenIds_.resize(std::min(n0, accumulatedTokenIds_.size()));
        accumulatedTokenTimings_.resize(std::min(t0, accumulatedTokenTimings_.size()));
        restore();
        throw;
    }

    // Language tags are dropped, so the rescued ids, like the timings, hold only ordinary tokens
    // when they are merged.
    std::vector<int64_t> rescuedIds;
    for (std::size_t i = n0; i < accumulatedTokenIds_.size(); ++i)
        if (!config_.langTagTokenIds.contains(accumulatedTokenIds_[i])) rescuedIds.push_back(accumulatedTokenIds_[i]);
    const double spanEndSec = frameSeconds(spanEndFrame);
    std::vector<TokenTiming> rescuedTimings(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(t0),
                                            accumulatedTokenTimings_.end());
    for (auto& timing : rescuedTimings) {
        // Tokens emitted during the added silence would be timed after the speech and could land
        // behind later live text. With an end at frame 14, a token at 1.36 s is moved to 1.12 s
        // and ends at 1.20 s.
        if (timing.startTime > spanEndSec) {
            timing.startTime = spanEndSec;
            timing.endTime = spanEndSec + kFrameSeconds;
        }
    }
    // The live transcript is back to its old length before the merge, so the rescued tokens go in
    // once, at their time, and not also at the end.
    accumulatedTokenIds_.resize(n0);
    accumulatedTokenTimings_.resize(t0);

    // One lexical token is enough to keep the whole result. An id without a raw token counts as
    // empty text.
    const bool lexical = std::any_of(rescuedIds.begin(), rescuedIds.end(), [&](int64_t id) {
        return containsLexicalContent(tokenizer_->rawToken(id).value_or(""));
    });
    const std::string duration = fixedText(static_cast<double>(span.size()) / 16000.0, 2);
    if (lexical) {
        auto merged = mergeRescuedTokens(accumulatedTokenIds_, accumulatedTokenTimings_, rescuedIds, rescuedTimings,
                                         config_.langTagTokenIds, frameSeconds(std::max<int64_t>(spanStartFrame, 0)));
        accumulatedTokenIds_ = std::move(merged.ids);
        accumulatedTokenTimings_ = std::move(merged.timings);
        ++stats_.blankRescueCount;
        logger_.info("Blank-span rescue recovered " + std::to_string(rescuedIds.size()) + " token(s) from a " +
                     duration + "s span at frame " + std::to_string(spanStartFrame));
    } else {
        logger_.info("Blank-span rescue found no lexical content in a " + duration + "s span at frame " +
                     std::to_string(spanStartFrame));
    }
    // Puts back the model state only. The merged transcript and blankRescueCount are not among the
    // saved values and stay.
    restore();
}

StreamingNemotronMultilingualAsrManager::MergedTranscript StreamingNemotronMultilingualAsrManager::mergeRescuedTokens(
    const std::vector<int64_t>& liveIds, const std::vector<TokenTiming>& liveTimings,
    const std::vector<int64_t>& rescuedIds, const std::vector<TokenTiming>& rescuedTimings,
    const std::set<int64_t>& langTagTokenIds, double spanStartSec) {
    // The first rescued token decides the place. The span's start is used only when there are no
    // rescued timings.
    const double anchor = rescuedTimings.empty() ? spanStartSec : rescuedTimings.front().startTime;
    // With live starts 0.5 and 2.0 and a rescue at 1.2, i is 1. For ids [tag, a, b] that gives j =
    // 2, so the result reads [tag, a, rescued, b] and both lists keep the same order.
    const std::size_t i = timingsNotAfter(liveTimings, anchor);
    const std::size_t j = afterNonTagIds(liveIds, i, langTagTokenIds);
    MergedTranscript merged{liveIds, liveTimings};
    merged.ids.insert(merged.ids.begin() + static_cast<std::ptrdiff_t>(j), rescuedIds.begin(), rescuedIds.end());
    merged.timings.insert(merged.timings.begin() + static_cast<std::ptrdiff_t>(std::min(i, liveTimings.size())),
                          rescuedTimings.begin(), rescuedTimings.end());
    return merged;
}

std::vector<int64_t> StreamingNemotronMultilingualAsrManager::partialPublicationTokenIds(
    const std::vector<int64_t>& liveIds, const std::vector<TokenTiming>& liveTimings,
    const std::set<int64_t>& langTagTokenIds, const std::optional<OpenSpan>& openSpan, int64_t nextSpanStartFrame) {
    int64_t cutFrame = nextSpanStartFrame;
    if (openSpan) {
        // An overflowed span is never rescued, so nothing can be inserted before the live text and
        // all of it can go out.
        if (openSpan->overflowed) return liveIds;
        const double from = frameSeconds(openSpan->startFrame - 1), to = frameSeconds(openSpan->lastSpeechFrame + 5);
        // The same test as in closeSpanAndMaybeRescue. The window only grows as the span goes on,
        // so a lexical token found now still rules out a rescue at the close.
        for (const auto& timing : liveTimings)
            if (timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token))
                return liveIds;
        // The earliest time at which a rescue could add text. A span starting at frame 10 with 2
        // pre-roll frames cuts at 8, or 0.64 s: a token at 0.60 s goes out and one at 0.80 s
        // waits.
        cutFrame = openSpan->startFrame - openSpan->preRollFrames;
    }
    const std::size_t i = timingsNotAfter(liveTimings, frameSeconds(std::max<int64_t>(cutFrame, 0)));
    const std::size_t end = afterNonTagIds(liveIds, i, langTagTokenIds);
    return {liveIds.begin(), liveIds.begin() + static_cast<std::ptrdiff_t>(end)};
}

void StreamingNemotronMultilingualAsrManager::publishPartialTranscript(const PartialTranscriptCallback& callback,
                                                                       bool isFinal) {
    // Silent while a chunk or a rescue is in progress, when the lists may hold unfinished text.
    if (partialPublicationSuppressionDepth_ != 0 || inBlankRescue_ || !callback || !tokenizer_) return;
    // Without rescues the text only grows at its end, so all of it is sent, with no check for
    // repeats.
    if (!rescueActive()) {
        callback(tokenizer_->decode(accumulatedTokenIds_).text);
        return;
    }
    std::vector<int64_t> ids;
    // At the end no cut is made, so text held back for an open span is delivered too.
    if (isFinal) {
        ids = accumulatedTokenIds_;
    } else {
        std::optional<OpenSpan> open;
        if (rescueSpanOpen_)
            open = OpenSpan{rescueSpanStartFrame_, rescueSpanLastSpeechFrame_, rescueSpanPreRollFrames_,
                            rescueSpanOverflowed_};
        // With no span open, the next one could reach back over the kept pre-roll, so the cut lies
        // that many frames before the cursor.
        ids = partialPublicationTokenIds(
            accumulatedTokenIds_, accumulatedTokenTimings_, config_.langTagTokenIds, open,
            rescueFrameCursor_ - static_cast<int64_t>(rescuePreRollTail_.size()) / samplesPerEncoderFrame);
    }
    std::string text = tokenizer_->decode(ids).text;
    // Applies to the final text as well: if the last partial was already identical, the callback
    // is not called again.
    if (lastDeliveredPartialText_ && *lastDeliveredPartialText_ == text) return;
    lastDeliveredPartialText_ = text;
    callback(text);
}

void StreamingNemotronMultilingualAsrManager::resetRescueState() {
    // The cursor returns to 0 together with the stored audio, since span frames are counted from
    // the start of the stream and old samples would not fit the new numbering.
    rescueFrameCursor_ = 0;
    rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = rescueSpanSpeechWindows_ = 0;
    rescueSpanPreRollFrames_ = rescueSilentWindowRun_ = 0;
    stats_.detectedBlankSpanCount = 0;
    stats_.blankRescueCount = 0;
    rescueSpanOpen_ = rescueSpanOverflowed_ = inBlankRescue_ = false;
    rescueSpanAudio_.clear();
    rescuePreRollTail_.clear();
}

}  // namespace vocalith
