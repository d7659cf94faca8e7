// Window processing of the sliding-window recogniser: decoding, taking back superseded tokens,
// rescoring, joining a word split across windows, the transcript rule, error recovery and the
// token revision stream.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <climits>
#include <unicode/uchar.h>

namespace vocalith {

namespace {

// Packed as an exception_ptr because failTokenStream takes one, and publishWindow rethrows the
// same value to enter its own catch block.
std::exception_ptr invalidNativeUpdate() {
    return std::make_exception_ptr(SlidingWindowTokenStreamError::invalidNativeUpdate());
}

// The engine's window result is model output: ids must be vocabulary indices and D a count.
std::vector<int> checkedTokens(const AsrManager::ChunkResult& chunk) {
    // The ids arrive as 64-bit values and are stored as int, so the range check has to come before
    // the cast, which could otherwise change an id silently. The first bad value throws, and
    // processWindow then treats the whole window as failed.
    std::vector<int> tokens;
    tokens.reserve(chunk.tokens.size());
    for (int64_t token : chunk.tokens) {
        if (token < 0 || token > INT_MAX)
            throw ASRError::processingFailed("window result holds token id " + std::to_string(token) +
                                             " outside the vocabulary's range");
        tokens.push_back(static_cast<int>(token));
    }
    if (chunk.droppedPreviousTokens < 0)
        throw ASRError::processingFailed("window result drops a negative number of previous tokens");
    // Frames are shifted onto the stream's axis: far beyond any stream they would overflow.
    constexpr int64_t kFrameLimit = int64_t(1) << 40;
    // applyGlobalFrameOffset later adds the window's offset to these values without a check of its
    // own. The bound is 2 to the power 40 in both directions, so small negative frames still pass.
    for (int64_t frame : chunk.timestamps)
        if (frame < -kFrameLimit || frame > kFrameLimit)
            throw ASRError::processingFailed("window result holds frame " + std::to_string(frame) +
                                             " outside any stream");
    return tokens;
}

// U_GET_GC_MASK yields a single bit for the character's general category, so one AND tests several
// categories at once. A comma (punctuation) and a plus sign (symbol) both match; letters and
// digits do not.
bool isPunctuationOrSymbol(char32_t c) { return (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0; }
// Narrower than the test above: a currency or plus sign is not matched, so renderedLastWord keeps
// it as part of the word.
bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }

// Only the two ends are trimmed, so the apostrophe in "don't," survives while the comma goes. Text
// made up wholly of trimmed characters gives an empty string.
template <class Predicate>
std::u32string trimmed(std::u32string text, Predicate trim) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && trim(text[begin])) ++begin;
    while (end > begin && trim(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The last space-separated word, empty pieces skipped; none when there is no word.
std::optional<std::string> lastWord(const std::string& text) {
    // For "a b  " the last non-space is at 2 and the space before it at 1, so the result is "b".
    // Only the plain space separates words here.
    size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos) return std::nullopt;
    const size_t space = text.rfind(' ', end);
    const size_t begin = space == std::string::npos ? 0 : space + 1;
    return text.substr(begin, end + 1 - begin);
}

// Leading spaces skipped, the fragment up to the next space, the rest without its leading spaces.
std::pair<std::string, std::string> splitFragment(const std::string& text) {
    // The searches return npos when nothing is found; clamping to the size keeps substr in range.
    // "  ing the day" gives "ing" and "the day", and an empty or blank text gives two empty
    // strings.
    const size_t begin = std::min(text.find_first_not_of(' '), text.size());
    const size_t end = std::min(text.find(' ', begin), text.size());
    const size_t restBegin = std::min(text.find_first_not_of(' ', end), text.size());
    return {text.substr(begin, end - begin), text.substr(restBegin)};
}

// U+2581 is the SentencePiece word-start marker. A piece with neither this marker nor a leading
// space continues the word before it, which is how processWindow detects a word split between
// windows.
bool startsWord(const std::string& piece) { return piece.starts_with("\u2581") || piece.starts_with(" "); }

}  // namespace

// ---- Text rules --------------------------------------------------------------------------------

std::string SlidingWindowAsrManager::appendingVolatile(const std::string& current, const std::string& text) {
    if (current.empty()) return text;
    if (text.empty()) return current;
    return current + " " + text;
}

// Glues the window's first fragment to the previous text without a space. "we were walk" and "ing
// home" give "we were walking" and "home". If rescoring had turned "walk" into "Walker", a
// fragment "ing," adds only its comma, giving "we were Walker,". In the two early returns the
// previous text is unchanged and the whole window text comes back as the rest.
std::pair<std::string, std::string> SlidingWindowAsrManager::joiningMidWordStart(const std::string& previous,
                                                                                 const std::string& windowText,
                                                                                 const std::string& rawWindowText,
                                                                                 const std::string& previousRawWord) {
    const auto [fragment, rest] = splitFragment(windowText);
    if (fragment.empty()) return {previous, windowText};
    // Rescoring changed the first word: it is no longer the rest of the earlier word.
    if (splitFragment(rawWindowText).first != fragment) return {previous, windowText};
    const std::u32string scalars = platform::unicode::scalars(fragment);
    // Counts the scalars before the first punctuation mark or symbol. With zero the fragment
    // starts with such a character, and it is appended whole without comparing the earlier words.
    size_t headLength = 0;
    while (headLength < scalars.size() && !isPunctuationOrSymbol(scalars[headLength])) ++headLength;
    std::string append = fragment;
    if (headLength > 0) {
        // Lower case and trimmed ends keep a mere difference in case or punctuation from looking
        // like a replacement: "Walk." and "walk" compare equal.
        const auto normalized = [](const std::string& word) {
            return trimmed(platform::unicode::scalars(platform::unicode::lowercased(word)), isPunctuationOrSymbol);
        };
        // The earlier word was replaced by rescoring: only the fragment's punctuation still belongs to it.
        if (normalized(lastWord(previous).value_or("")) != normalized(previousRawWord))
            append = platform::unicode::utf8(std::u32string_view(scalars).substr(headLength));
    }
    return {previous + append, rest};
}

// Finds how the raw text's last word appears in the transcript, so that a later retraction can
// find it there. With raw "call jon" and a replacement of "jon" by "John" the result is "John". A
// replacement of several words is returned whole, where the last word of the rendered text would
// be only its final part.
std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(const std::string& rawText,
                                                                     const std::string& renderedText,
                                                                     const std::vector<RescoringResult>& replacements) {
    const auto rawLast = lastWord(rawText);
    if (!rawLast) return std::nullopt;
    const auto normalized = [](const std::string& word) {
        return trimmed(platform::unicode::scalars(platform::unicode::lowercased(word)),
                       [](char32_t c) { return isPunctuation(c) || platform::unicode::isWhiteSpace(c); });
    };
    const auto wanted = normalized(*rawLast);
    // Searched from the back so that, when the same word was replaced more than once, the latest
    // entry decides.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace || normalized(it->originalWord) != wanted) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
        // A matching entry without replacement text ends the search; older entries for the same
        // word are not consulted, and the rendered text's own last word is used.
        break;
    }
    return lastWord(renderedText);
}

std::vector<int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int64_t> timestamps,
                                                                     int64_t windowStartSample) {
    // Frames come out of the engine counted from the window's start. The integer quotient is the
    // same one processWindow passes to transcribeChunk, so both use one axis: for a window
    // starting ten frames into the stream, frame 3 becomes 13.
    const int64_t offset = windowStartSample / ASRConstants::samplesPerEncoderFrame;
    if (offset == 0) return timestamps;
    for (int64_t& timestamp : timestamps) timestamp += offset;
    return timestamps;
}

// ---- One window --------------------------------------------------------------------------------

void SlidingWindowAsrManager::processWindow(Lock& lock, const std::vector<float>& window, int64_t windowStartSample,
                                            bool isLastChunk, const std::stop_token& stop) {
    // Entered and left with the lock held, but released twice, around decoding and around
    // rescoring. Members read before a release may have changed afterwards, which is why the
    // generation is compared after each one and engine_ is tested again.
    const auto started = std::chrono::steady_clock::now();
    // Taken before any token is withdrawn; together with retained below it describes the revision.
    // With 10 tokens stored, 2 superseded and 3 new, previous is 10, retained is 8 and the new
    // total is 11.
    const auto previousCount = static_cast<int64_t>(accumulatedTokens_.size());
    if (!decoderState_) {
        failTokenStream(invalidNativeUpdate());
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!engine_) {
        failTokenStream(invalidNativeUpdate());
        return;
    }
    // The number of leading tokens already published as stable, handed to the engine as the floor
    // for superseding. The test is on the subscriber's id, which stays set after the stream has
    // closed; with no subscriber the floor is 0.
    const int64_t floor = tokenSubscriberID_ ? publishedStableTokenCount_ : 0;
    const uint64_t generation = generation_;
    // The shared_ptr copy keeps this engine alive while the lock is released, even if engine_ is
    // replaced or dropped. The token lists are copied for the same reason: a concurrent reset may
    // clear the members.
    const auto engine = engine_;
    const auto previousTokens = accumulatedTokens_;
    const auto previousTimestamps = accumulatedTokenTimestamps_;

    AsrManager::ChunkResult chunk;
    std::vector<int> tokens;
    std::optional<TdtDecoderState> working;
    // Errors are kept here instead of being handled in the catch blocks, because handling them
    // changes guarded state: the lock must be held again and the generation checked first.
    std::exception_ptr failure;
    try {
        // A failed window must leave the stored state as it was.
        working = TdtDecoderState::from(*decoderState_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Until the lock is taken again, only locals and the constant configuration may be used.
        // checkedTokens runs here too, so a malformed result takes the same path as a decoding
        // error.
        lock.unlock();
        try {
            chunk = engine->transcribeChunk(window, *working, previousTokens, previousTimestamps,
                                            windowStartSample / ASRConstants::samplesPerEncoderFrame, isLastChunk,
                                            config_.language, floor, stop);
            tokens = checkedTokens(chunk);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
    }
    if (generation != generation_) return;  // reset meanwhile: nothing of this window enters the new stream
    // A failure from before a reset was already dropped by the check above, so it can neither end
    // the token stream nor count against the new audio.
    if (failure) {
        handleWindowFailure(failure, stop);
        return;
    }
    // From here on the window changes the stored state; decoding worked on the copy until now.
    decoderState_ = std::move(*working);

    // Must run before the new tokens are appended, since it removes from the end of the list and
    // would otherwise take this window's own tokens.
    retractSupersededTokens(*engine, chunk.droppedPreviousTokens, floor);
    const auto globalTimestamps = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
    // Covers decoding and the wait for the lock, but not the rescoring further down.
    const double processingTime = secondsSince(started);
    if (!engine_) {
        failTokenStream(invalidNativeUpdate());
        return;
    }
    const auto windowLength = static_cast<int64_t>(window.size());
    const ASRResult result =
        engine_->processTranscriptionResult(tokens, globalTimestamps, chunk.confidences, windowLength, processingTime);

    const auto retained = static_cast<int64_t>(accumulatedTokens_.size());
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    // A token without a frame gets -1, so both lists grow by the same amount and a later
    // retraction can cut the same count from each. Three tokens with two frames store -1 for the
    // third.
    for (size_t i = 0; i < tokens.size(); ++i)
        accumulatedTokenTimestamps_.push_back(i < globalTimestamps.size() ? globalTimestamps[i] : -1);
    int64_t largestFrame = 0;
    if (!globalTimestamps.empty()) largestFrame = *std::max_element(globalTimestamps.begin(), globalTimestamps.end());
    lastProcessedFrame_ = std::max(lastProcessedFrame_, largestFrame);
    ++segmentIndex_;
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                  "', time: " + fixedText(processingTime, 3) + "s)");

    const double received = receivedSeconds();
    // Both limits are inclusive and both must hold. With limits of 10 seconds and 0.75, a result
    // at 10 seconds and 0.75 confirms, while 9.9 seconds or 0.74 stays volatile.
    const bool shouldConfirm = config_.minContextForConfirmation <= received &&
                               config_.confirmationThreshold <= static_cast<double>(result.confidence);

    std::string rendered = result.text;
    std::vector<RescoringResult> applied;
    auto detectedTerms = result.ctcDetectedTerms;
    auto appliedTerms = result.ctcAppliedTerms;
    auto replacements = result.ctcReplacements;
    if (vocabularyBoosting_ && engine_) {
        // Holding a copy keeps the session alive if setVocabularyBoosting swaps it while the lock
        // is released.
        const auto boosting = vocabularyBoosting_;
        // Rescoring aligns the timings with the window's own audio.
        const ASRResult relative = engine_->processTranscriptionResult(tokens, chunk.timestamps, chunk.confidences,
                                                                       windowLength, processingTime);
        const auto timings = relative.tokenTimings.value_or(std::vector<TokenTiming>{});
        lock.unlock();
        std::optional<SlidingWindowRescoreOutput> output;
        try {
            output = boosting->rescore(result.text, timings, window);
        } catch (...) {
            output.reset();  // the session never raises; a broken one counts as no rescoring
        }
        lock.lock();
        // A reset during rescoring has already cleared the tokens appended above, so leaving is
        // enough and nothing needs undoing.
        if (generation != generation_) return;
        if (output) {
            rendered = output->text;
            for (const RescoringResult& replacement : output->replacements)
                if (replacement.shouldReplace) applied.push_back(replacement);
        }
        // With a session set, its outcome replaces the engine's own term fields even when it
        // returned nothing: the detected list is then empty and the other two have no value.
        detectedTerms = output ? output->detectedTerms : std::vector<std::string>{};
        std::vector<std::string> words;
        for (const RescoringResult& replacement : applied)
            if (replacement.replacementWord) words.push_back(*replacement.replacementWord);
        appliedTerms = words.empty() ? std::nullopt : std::optional(std::move(words));
        replacements = applied.empty() ? std::nullopt : std::optional(applied);
    }

    std::string transcriptText = rendered;
    // A split word is possible only if earlier tokens remain after the retraction; otherwise there
    // is nothing to continue.
    if (retained > 0 && engine_) {
        const auto shared = engine_->vocabulary();
        const auto& vocabulary = shared->pieces;
        // The first token with a usable piece decides. Unknown ids, empty pieces and "<unk>" are
        // passed over, and the loop ends after that one token.
        for (int token : tokens) {
            const auto it = vocabulary.find(token);
            if (it == vocabulary.end() || it->second.empty() || it->second == "<unk>") continue;
            if (!startsWord(it->second)) {
                // This window's tokens are already in the list, so only the first retained ones
                // are used; otherwise the trailing word would come from the new window.
                const std::vector<int> earlier(accumulatedTokens_.begin(), accumulatedTokens_.begin() + retained);
                transcriptText = joinMidWordWindow(rendered, result.text, engine_->trailingWordText(earlier));
            }
            break;
        }
    }
    // Must follow the join. A confirming window moves the volatile text to confirmed, and the
    // fragment has to be attached to it before that. The published update still carries the full
    // rendered text, including the fragment.
    updateTranscriptionState(result, transcriptText, shouldConfirm);
    // Kept for the next window: if that one supersedes these tokens, the transcript may hold a
    // replacement in place of the raw word.
    lastWindowRenderedLastWord_ = renderedLastWord(result.text, rendered, applied);

    SlidingWindowTranscriptionUpdate update{rendered,
                                            shouldConfirm,
                                            result.confidence,
                                            std::chrono::system_clock::now(),
                                            tokens,
                                            result.tokenTimings.value_or(std::vector<TokenTiming>{}),
                                            std::move(detectedTerms),
                                            std::move(appliedTerms),
                                            std::move(replacements)};
    if (!tokenSubscriberID_) {
        yieldUpdate(std::move(update));
        return;
    }
    publishWindow(std::move(update), tokens, globalTimestamps, chunk.confidences, previousCount, retained,
                  windowStartSample, windowLength, shouldConfirm, stop);
}

void SlidingWindowAsrManager::publishWindow(SlidingWindowTranscriptionUpdate update, const std::vector<int>& tokens,
                                            const std::vector<int64_t>& globalTimestamps,
                                            const std::vector<float>& confidences, int64_t previous, int64_t retained,
                                            int64_t windowStartSample, int64_t windowLength, bool shouldConfirm,
                                            const std::stop_token& stop) {
    // Runs with the lock held and keeps a strict order: token revision, window update, then
    // failure handling. An error is held back so that it cannot suppress the update.
    std::exception_ptr failure;
    try {
        if (!engine_) std::rethrow_exception(invalidNativeUpdate());
        auto timings = engine_->createTokenTimings(tokens, globalTimestamps, confidences);
        // Subscribers rely on timing i describing token i, so a differing count or id rejects the
        // revision instead of sending shifted timings.
        bool matches = timings.size() == tokens.size();
        for (size_t i = 0; matches && i < tokens.size(); ++i) matches = timings[i].tokenId == tokens[i];
        if (!matches) std::rethrow_exception(invalidNativeUpdate());
        // The stable count never falls from one revision to the next: with 8 published and the
        // engine reporting 6, it stays 8. It is stored only after publishing returns, so a
        // rejected revision does not raise it.
        const int64_t stable =
            std::max(engine_->stableStreamingTokenCount(accumulatedTokens_), publishedStableTokenCount_);
        const SampleRange window{windowStartSample, windowStartSample + windowLength};
        // The centre is cut at the window's end: a start of 100, a chunk of 50 and a window ending
        // at 130 give 100 to 130. nextWindowCenterStart_ must therefore still point at this
        // window's centre when this runs.
        const SampleRange center{nextWindowCenterStart_,
                                 std::min(nextWindowCenterStart_ + chunkSamples_, window.upper)};
        publishTokenUpdate(std::move(timings), previous, retained, stable, window, center, shouldConfirm);
        publishedStableTokenCount_ = stable;
    } catch (...) {
        failure = std::current_exception();
    }
    // The window's text is already in the transcripts: its update goes out either way.
    yieldUpdate(std::move(update));
    if (failure) handleWindowFailure(failure, stop);
}

void SlidingWindowAsrManager::handleWindowFailure(std::exception_ptr error, const std::stop_token& stop) {
    // Once a stop is requested any error counts as cancellation. The token stream ends with
    // CancellationError, and neither the failure count, the last error nor the decoder state is
    // touched.
    if (platform::isCancellationError(error) || stop.stop_requested()) {
        failTokenStream(std::make_exception_ptr(platform::CancellationError()));
        return;
    }
    // The token subscriber receives the original error, while lastWindowError_ keeps it wrapped as
    // modelProcessingFailed. The token stream ends at the first failure, but later windows can
    // still be transcribed.
    failTokenStream(error);
    ++failedWindowCount_;
    lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(error);
    logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                  "): " + lastWindowError_->what());
    attemptErrorRecovery(std::make_exception_ptr(*lastWindowError_));
}

void SlidingWindowAsrManager::retractSupersededTokens(const SlidingWindowEngine& engine, int64_t dropped,
                                                      int64_t stableFloor) {
    // Withdraws the last tokens of the list and then their text from the end of a transcript, so
    // the new window's version does not appear twice.
    const auto count = static_cast<int64_t>(accumulatedTokens_.size());
    if (dropped <= 0) return;
    // Superseding everything may not reach below what is already published as stable.
    const int64_t removing = dropped < count ? dropped : std::min(dropped, count - stableFloor);
    // With 10 tokens and a floor of 7, a request to drop all 10 removes 3; with a floor of 10 it
    // removes none and ends here.
    if (removing <= 0) return;
    const std::vector<int> removed(accumulatedTokens_.end() - removing, accumulatedTokens_.end());
    accumulatedTokens_.resize(static_cast<size_t>(count - removing));
    const auto timestampCount = static_cast<int64_t>(accumulatedTokenTimestamps_.size());
    accumulatedTokenTimestamps_.resize(static_cast<size_t>(timestampCount - std::min(removing, timestampCount)));

    const std::string text = engine.convertTokensToText(removed);
    if (text.empty()) return;
    // The raw text is tried first, then the form rescoring wrote. If the removed tokens spell
    // "jon" but the transcript ends in "call John", only the second candidate matches and "call"
    // remains.
    std::vector<std::string> candidates{text};
    if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
    const auto cut = [](std::string& transcript, const std::string& candidate) {
        if (transcript == candidate) {
            transcript.clear();
            return true;
        }
        // The leading space limits the cut to whole words: removing "art" must not shorten
        // "start".
        const std::string suffix = " " + candidate;
        if (transcript.ends_with(suffix)) {
            transcript.resize(transcript.size() - suffix.size());
            return true;
        }
        return false;
    };
    for (const std::string& candidate : candidates) {
        // The volatile text is tried first because it holds the newest words. The first successful
        // cut ends the search, so the text is never removed twice.
        if (cut(volatileTranscript_, candidate) || cut(confirmedTranscript_, candidate)) return;
    }
}

std::string SlidingWindowAsrManager::joinMidWordWindow(const std::string& windowText, const std::string& rawWindowText,
                                                       const std::string& previousRawWord) {
    // The newest text is the volatile one unless that is empty, as after a window whose whole text
    // was glued on. The reference makes the assignment below change the member itself; only the
    // rest is returned, for updateTranscriptionState to add.
    std::string& target = !volatileTranscript_.empty() ? volatileTranscript_ : confirmedTranscript_;
    if (target.empty()) return windowText;
    auto [joined, rest] = joiningMidWordStart(target, windowText, rawWindowText, previousRawWord);
    target = std::move(joined);
    return rest;
}

// ---- Transcript rule and recovery --------------------------------------------------------------

void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, const std::string& text,
                                                       bool shouldConfirm) {
    // Confirming promotes the earlier volatile text, not this window's. With confirmed "a b",
    // volatile "c" and new text "d", a confirming window gives "a b c" and "d"; otherwise
    // confirmed stays and volatile becomes "c d".
    const double received = receivedSeconds();
    if (shouldConfirm) {
        if (!volatileTranscript_.empty())
            confirmedTranscript_ =
                confirmedTranscript_.empty() ? volatileTranscript_ : confirmedTranscript_ + " " + volatileTranscript_;
        volatileTranscript_ = text;
        logger_.debug("CONFIRMED (" + decimalText(result.confidence) + ", " + fixedText(received, 1) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    volatileTranscript_ = appendingVolatile(volatileTranscript_, text);
    // Reached only when one of the two confirmation limits was missed. Context is tested first, so
    // low confidence is logged only when there was enough context.
    const std::string reason = received < config_.minContextForConfirmation
                                   ? "insufficient context (" + fixedText(received, 1) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + decimalText(result.confidence) + "): " + reason + " - updated volatile '" + text +
                  "'");
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + textualForm(error));
    // Rethrowing is how the concrete type is recovered from the exception_ptr. Of the listed cases
    // only modelProcessingFailed changes state, and the others just log; any other exception type
    // also resets the decoder.
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& windowError) {
        using Case = SlidingWindowAsrError::Case;
        switch (windowError.errorCase()) {
            case Case::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                break;
            case Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
            case Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
            case Case::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                break;
            case Case::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                break;
            case Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
            case Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        }
    } catch (...) {
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!engine_) return;
    // Only the decoder starts afresh, sized for the current engine's layers; accumulated tokens
    // and both transcripts are kept, so the text continues after a failed window.
    decoderState_ = TdtDecoderState::make(engine_->decoderLayerCount());
    logger_.info("Successfully reset decoder state during error recovery");
}

// ---- Streams -----------------------------------------------------------------------------------

void SlidingWindowAsrManager::publishTokenUpdate(std::vector<TokenTiming> tokens, int64_t previous, int64_t retained,
                                                 int64_t stable, SampleRange window, SampleRange center,
                                                 bool isConfirmed) {
    // With the stream closed the cursor is not advanced, and returning normally lets publishWindow
    // go on to send its update.
    if (!tokenContinuation_) return;
    SlidingWindowTokenUpdate update;
    try {
        update = tokenCursor_.next(std::move(tokens), previous, retained, stable, window, center, false, isConfirmed);
    } catch (...) {
        // The stream is ended with the cursor's error, and the rethrow keeps publishWindow from
        // storing the new stable count.
        failTokenStream(std::current_exception());
        throw;
    }
    tokenContinuation_->send(std::move(update));
}

void SlidingWindowAsrManager::failTokenStream(std::exception_ptr error) {
    // Expects the lock to be held already. The closed flag is set even without a subscriber, and
    // dropping the channel makes a second call harmless, as when publishTokenUpdate and then
    // handleWindowFailure report the same error.
    tokenSubscriptionClosed_ = true;
    if (tokenContinuation_) tokenContinuation_->finish(std::move(error));
    tokenContinuation_.reset();
}

void SlidingWindowAsrManager::clearTokenSubscriber(const std::string& id) {
    std::lock_guard guard(mutex_);
    // Takes the mutex itself, so it must not be called with the lock held: std::mutex is not
    // recursive. An id other than the accepted subscriber's changes nothing.
    if (tokenSubscriberID_ != id) return;
    tokenContinuation_.reset();
    tokenSubscriptionClosed_ = true;
}

void SlidingWindowAsrManager::clearUpdateSubscriber(const std::string& id) {
    std::lock_guard guard(mutex_);
    // The id check keeps a late call for a replaced subscriber from dropping the stream of its
    // successor.
    if (updateSubscriberID_ == id) updateContinuation_.reset();
}

void SlidingWindowAsrManager::endUpdateStream() {
    // Finishes without an error; clearing the pointer makes a repeated call do nothing.
    if (updateContinuation_) updateContinuation_->finish();
    updateContinuation_.reset();
}

void SlidingWindowAsrManager::yieldUpdate(SlidingWindowTranscriptionUpdate update) {
    // Without a subscriber the update is discarded, not kept for a later one; its text is already
    // in the transcripts.
    if (updateContinuation_) updateContinuation_->send(std::move(update));
}

}  // namespace vocalith
