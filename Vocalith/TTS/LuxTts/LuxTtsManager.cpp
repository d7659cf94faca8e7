/*
 * Brings text, phonemes and token ids down to one span loop. The public entry points produce ids
 * and pause positions and hand them to synthesizeSpans(), which reads the prompt, chooses between
 * one pass and several, and joins the audio; synthesizeSpan() draws one span and repeats the draw
 * while it holds too many pauses. initialize() has to succeed first, because each synthesis starts
 * by taking the store and synthesizer through loaded(). Those two pointers are set and cleared
 * together under mutex_, while the converter is created separately and on demand.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsContinuation.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace C = LuxTtsConstants;
namespace Plan = LuxTtsContinuation;

const AppLogger& luxManagerLogger() {
    static const AppLogger logger("LuxTtsManager");
    return logger;
}

// 1440 samples: the crossfade between spans and the margin kept around their speech.
constexpr std::int64_t kLuxCrossfadeSamples =
    static_cast<std::int64_t>(C::outputSampleRate * C::continuationCrossfadeSeconds);

}  // namespace

// One accepted draw of a span. `speech` was measured on result.samples, so its positions hold only
// for that buffer as long as it is neither trimmed nor resampled.
struct LuxTtsManager::SpanPass {
    LuxTtsSynthesisResult result;
    Plan::SpeechRuns speech;
    std::int64_t redraws = 0;
    // Pauses beyond the allowance in the draw that was kept; zero when it met the allowance, never
    // negative.
    std::int64_t residualPauses = 0;
};

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::string variant,
                             std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsManager::~LuxTtsManager() = default;

std::shared_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(
    std::optional<fs::path> cacheDirectory, std::string variant,
    std::optional<coreml::MLComputeUnits> computeUnitsOverride) {
    auto manager = std::make_shared<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    manager->initialize();
    return manager;
}

bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// The fields are assigned only after loadIfNeeded() has returned, so an exception from it leaves
// the manager as it was and a later call can try again.
void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (isAvailable()) return;
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    store->loadIfNeeded(progressHandler);
    {
        // Both pointers change under one lock, so loaded() cannot pair a store with the
        // synthesizer of another.
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = std::make_shared<const LuxTtsSynthesizer>(store);
    }
    luxManagerLogger().info("LuxTTS ready (variant: " + variant_ + ")");
}

// Returns copies of the shared pointers: the caller's objects stay alive after cleanup() has reset
// the fields.
LuxTtsManager::Loaded LuxTtsManager::loaded() const {
    std::lock_guard lock(mutex_);
    if (!store_ || !synthesizer_) throw LuxTtsError::notInitialized();
    return {store_, synthesizer_};
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    // Loaded outside the lock; of two first callers the first one stored serves both.
    auto created = std::make_shared<const LuxTtsG2p>();
    std::lock_guard lock(mutex_);
    if (!g2p_) g2p_ = std::move(created);
    return g2p_;
}

// Takes the store out under the lock and unloads it after the lock is released, so other threads
// calling isAvailable() or loaded() do not wait for the unloading. A second call finds no store
// and does nothing.
void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes, const fs::path& promptAudio,
                                                        std::string_view promptPhonemes, float speed,
                                                        std::uint64_t seed, int maxRedraws, int extraPauseAllowance,
                                                        std::stop_token stop) {
    // Held as an object of its own, because the Loaded that owns the store is a temporary and ends
    // with this statement.
    const LuxTtsTokenizer tokenizer = loaded().store->tokenizer();
    const auto ids = tokenizer.tokenIds(phonemes);
    const auto promptIds = tokenizer.tokenIds(promptPhonemes);
    return synthesizeTokenIds(ids, promptAudio, promptIds, speed, seed, maxRedraws, extraPauseAllowance,
                              std::move(stop));
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                                        const fs::path& promptAudio,
                                                        std::span<const std::int64_t> promptTokenIds, float speed,
                                                        std::uint64_t seed, int maxRedraws, int extraPauseAllowance,
                                                        std::stop_token stop) {
    // A pass holds at most 554 × 512 samples, so fewer than 128 pauses; 128 positions per token give every
    // span more allowance than it can use, without materialising the billions an absurd count asks for.
    const auto most = static_cast<std::int64_t>(LuxTtsContinuation::maxUsefulPausesPerToken) *
                      std::max<std::int64_t>(static_cast<std::int64_t>(tokenIds.size()), 1);
    // For 10 tokens the cap is 1280: an allowance of 5000 becomes 1280 and 3 stays 3. No ids count
    // as one token. The result is never above the int passed in, so the cast cannot overflow, and
    // a negative allowance passes through to yield no positions.
    const int allowance = static_cast<int>(std::min<std::int64_t>(extraPauseAllowance, most));
    return synthesizeSpans(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                           extraPausePositions(allowance), stop);
}

// Takes the middle of n equal parts, so no position falls on the very start or end: 4 gives 0.125,
// 0.375, 0.625 and 0.875.
std::vector<double> LuxTtsManager::extraPausePositions(int allowance) {
    std::vector<double> positions;
    for (int i = 0; i < allowance; ++i)
        positions.push_back((static_cast<double>(i) + 0.5) / static_cast<double>(allowance));
    return positions;
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeText(std::string_view text, const fs::path& promptAudio,
                                                    std::string_view promptText, float speed, std::uint64_t seed,
                                                    int maxRedraws, std::stop_token stop) {
    // Comes before englishG2p(), so an uninitialised manager throws without first creating the
    // converter.
    const Loaded models = loaded();
    const auto g2p = englishG2p();
    const LuxTtsTokenizer tokenizer = models.store->tokenizer();
    // The same front end for the text and the transcript, so that their ids share one duration ratio.
    const auto ids = [&](std::string_view written) { return tokenizer.tokenIds(g2p->phonemize(written)); };
    const auto textIds = ids(text);
    const auto promptIds = ids(promptText);
    // Measured on the text as given: the normaliser would move them (numbers spelled out).
    return synthesizeSpans(textIds, promptAudio, promptIds, speed, seed, maxRedraws,
                           LuxTtsContinuation::textPausePositions(text), stop);
}

// Plans the spans, draws them in order and joins them. The order matters: each span after the
// first takes its prompt from the audio and tokens of the one before, so the loop cannot run in
// parallel.
LuxTtsSynthesisResult LuxTtsManager::synthesizeSpans(std::span<const std::int64_t> tokenIds,
                                                     const fs::path& promptAudio,
                                                     std::span<const std::int64_t> promptTokenIds, float speed,
                                                     std::uint64_t seed, int maxRedraws,
                                                     const std::vector<double>& extraPausePositions,
                                                     const std::stop_token& stop) {
    const Loaded models = loaded();
    const AudioConverter converter(static_cast<double>(C::melSampleRate));
    // Only the first seconds condition the model, so only they are read; one sample more tells
    // whether there was more.
    AudioConverter::FilePrefix read;
    // Whatever standard exception the reading throws leaves here as invalidPromptAudio with the
    // path, so callers see one error type for an unreadable clip.
    try {
        read = converter.resampleAudioFilePrefix(promptAudio, static_cast<std::size_t>(C::maxPromptSamples) + 1);
    } catch (const std::exception& error) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    std::vector<float> prompt = std::move(read.samples);
    // A clip of exactly maxPromptSamples passes without a warning; the one extra sample requested
    // above is what makes a longer one show, and it is cut off again here.
    if (prompt.size() > static_cast<std::size_t>(C::maxPromptSamples)) {
        prompt.resize(static_cast<std::size_t>(C::maxPromptSamples));
        luxManagerLogger().warning("LuxTTS prompt is " + fixedText(read.fileSeconds, 1) + " s; only the first " +
                                   fixedText(C::maxPromptSeconds, 1) + " s condition the model while the whole " +
                                   "transcript sets the duration ratio \u2014 trim the clip and transcript to match");
    }

    const LuxTtsTokenizer tokenizer = models.store->tokenizer();
    // Symbols the vocabulary lacks are skipped, so both sets hold only ids that can occur in the
    // input.
    Plan::TokenSet pauses, boundaries;
    for (const char* symbol : {",", ".", ";", ":", "!", "?", "-"})
        if (const auto found = tokenizer.tokenToId().find(symbol); found != tokenizer.tokenToId().end())
            pauses.insert(found->second);
    // Spaces join the boundaries but not the pauses: a span may be cut between words, yet a space
    // alone is no reason for silence.
    boundaries = pauses;
    if (const auto space = tokenizer.tokenToId().find(" "); space != tokenizer.tokenToId().end())
        boundaries.insert(space->second);

    const std::int64_t promptFrames = LuxTtsMelExtractor::frameCount(
        std::min<std::int64_t>(static_cast<std::int64_t>(prompt.size()), C::maxPromptSamples));
    const auto textCount = static_cast<std::int64_t>(tokenIds.size());
    const auto promptCount = static_cast<std::int64_t>(promptTokenIds.size());
    std::vector<std::vector<std::int64_t>> spans;
    // An input that fits becomes one span unchanged, so `spans` is empty only if the chunked path
    // returns nothing.
    if (Plan::fitsSinglePass(textCount, promptFrames, promptCount, speed)) {
        spans.emplace_back(tokenIds.begin(), tokenIds.end());
    } else {
        const std::int64_t most = Plan::maxSpanTokens(promptFrames, promptCount, speed);
        // The divisor is at least 1, so an empty transcript gives the full frame count instead of
        // a division by zero: 300 frames over 60 tokens are 5.0, over none 300.0.
        const double ratio =
            static_cast<double>(promptFrames) / static_cast<double>(std::max<std::int64_t>(promptCount, 1));
        // Either test is enough to refuse. Many frames per token leave room for few tokens in a
        // pass, and the text would fall into scraps. Inputs that fit one pass do not come through
        // this check.
        if (ratio > C::maxPromptFramesPerToken || most < C::minimumSpanTokens)
            throw LuxTtsError::inputTooLong(
                "prompt yields " + fixedText(ratio, 1) + " mel frames per token (plausible " + "\u2264 " +
                std::to_string(static_cast<int>(C::maxPromptFramesPerToken)) + ") at speed " + decimalText(speed) +
                ", " + "leaving spans of " + std::to_string(most) + " tokens (minimum " +
                std::to_string(C::minimumSpanTokens) + "); trim prompt silence or check that " +
                "the transcript matches the clip");
        spans = Plan::chunks(tokenIds, most, boundaries);
        luxManagerLogger().info("LuxTTS continuation synthesis: " + std::to_string(textCount) + " target tokens in " +
                                std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(most) +
                                " tokens each)");
    }
    // Kept in span order, because the allowances that come back are read with the same index k.
    std::vector<std::int64_t> lengths;
    for (const auto& span : spans) lengths.push_back(static_cast<std::int64_t>(span.size()));
    const std::vector<std::int64_t> allowances = Plan::spanPauseAllowances(lengths, extraPausePositions);

    LuxTtsSynthesisResult joined;
    joined.sampleRate = C::outputSampleRate;
    // The sample rate is already set, so even an empty result carries a valid one.
    if (spans.empty()) return joined;

    const std::size_t count = spans.size();
    std::int64_t redraws = 0, residual = 0, generated = 0, firstPromptFrames = 0;
    // The previous span's audio at the mel rate; filled at the end of each round and read from the
    // second span on.
    std::vector<float> nextPrompt;
    for (std::size_t k = 0; k < count; ++k) {
        const std::vector<std::int64_t>& span = spans[k];
        // The caller's extra pauses for this span plus those its own punctuation accounts for: 1
        // and 2 allow 3 before a draw counts as spoiled.
        const std::int64_t allowed = allowances[k] + Plan::expectedPauseCount(span, pauses, boundaries);
        const std::string label = "span " + std::to_string(k + 1) + "/" + std::to_string(count);
        // Only the first span gets the user's prompt and speed. Later prompts are generated audio
        // that already has the requested pace, so they run at 1.0; passing 1.25 again would
        // compound to about 1.56 in the second span. The stride gives each span its own starting
        // seed.
        SpanPass pass = k == 0 ? synthesizeSpan(*models.synthesizer, span, promptTokenIds, prompt, speed, seed,
                                                maxRedraws, allowed, label, stop)
                               // Wraps modulo 2^64 by unsigned arithmetic.
                               : synthesizeSpan(*models.synthesizer, span, spans[k - 1], nextPrompt, 1.0f,
                                                seed + static_cast<std::uint64_t>(k) * C::continuationSeedStride,
                                                maxRedraws, allowed, label, stop);
        redraws += pass.redraws;
        residual += pass.residualPauses;
        // A single pass is returned as drawn, with no trimming or crossfade.
        if (count == 1) {
            pass.result.redraws = redraws;
            pass.result.residualPauses = residual;
            return std::move(pass.result);
        }
        // Only the user's clip counts as prompt; the later prompts are frames already included in
        // `generated`.
        if (k == 0) firstPromptFrames = pass.result.promptFrames;
        generated += pass.result.generatedFrames;
        const bool last = k + 1 == count;
        // The last span keeps its tail, and so does one ending in pause punctuation, where silence
        // is wanted. Elsewhere trailing silence would open a gap in the middle of a phrase.
        const bool trimTrailing = !last && !Plan::endsWithPausePunctuation(span, pauses, boundaries);
        // A half-open sample range. `to` must not lie before `from`, since their difference
        // becomes an unsigned length below.
        const auto [from, to] = Plan::speechSlice(pass.speech, static_cast<std::int64_t>(pass.result.samples.size()),
                                                  pass.result.sampleRate, k > 0, trimTrailing);
        Plan::appendWithCrossfade(std::span<const float>(pass.result.samples)
                                      .subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
                                  joined.samples, kLuxCrossfadeSamples);
        if (last) break;
        try {
            // Uses the whole pass, not the trimmed slice: this span's full token list serves as
            // the transcript, and the ratio of frames to tokens must fit it.
            nextPrompt = converter.resample(pass.result.samples, static_cast<double>(pass.result.sampleRate));
        } catch (const std::exception& error) {
            throw LuxTtsError::inferenceFailed("continuation prompt resample", error.what());
        }
        // Brings the resampler's output to exactly generatedFrames hops, cutting a surplus or
        // filling up with silence. A negative count gives an empty prompt.
        nextPrompt.resize(
            static_cast<std::size_t>(std::max<std::int64_t>(0, pass.result.generatedFrames) * C::hopLength), 0.0f);
    }
    joined.promptFrames = firstPromptFrames;
    // Sums the frames of the passes before trimming and crossfading, so it can stand for more
    // audio than joined.samples holds.
    joined.generatedFrames = generated;
    joined.featuresLength = firstPromptFrames + generated;
    joined.redraws = redraws;
    joined.residualPauses = residual;
    return joined;
}

// Returns the first draw within the allowance, or else the one with the fewest pauses too many. At
// most maxRedraws + 1 passes are run.
LuxTtsManager::SpanPass LuxTtsManager::synthesizeSpan(const LuxTtsSynthesizer& synthesizer,
                                                      std::span<const std::int64_t> textTokenIds,
                                                      std::span<const std::int64_t> promptTokenIds,
                                                      std::span<const float> promptAudio24k, float speed,
                                                      std::uint64_t seed, int maxRedraws, std::int64_t allowedPauses,
                                                      const std::string& label, const std::stop_token& stop) const {
    const auto draw = [&](std::uint64_t drawSeed) {
        platform::checkCancellation(stop);
        SpanPass pass;
        pass.result = synthesizer.synthesize(promptTokenIds, textTokenIds, promptAudio24k, speed, drawSeed, stop);
        pass.speech = Plan::speechRuns(pass.result.samples, pass.result.sampleRate);
        // May be negative: 3 inner pauses with 1 allowed give 2, none with 1 allowed give -1.
        // Anything up to zero is accepted.
        const std::int64_t excess = Plan::innerPauseCount(pass.speech, pass.result.sampleRate) - allowedPauses;
        return std::make_pair(std::move(pass), excess);
    };
    auto [best, bestExcess] = draw(seed);
    if (bestExcess <= 0 || maxRedraws <= 0) {
        best.residualPauses = std::max<std::int64_t>(bestExcess, 0);
        // The move is written out because `best` is a structured binding, which a return statement
        // does not move from by itself.
        return std::move(best);
    }
    // Starts at 1 because the plain seed was the first draw: from seed 42 the repeats use 43, 44
    // and so on.
    for (int attempt = 1; attempt <= maxRedraws; ++attempt) {
        luxManagerLogger().info("LuxTTS " + label + ": " + std::to_string(bestExcess) +
                                " spurious pause(s) beyond the " + std::to_string(allowedPauses) +
                                " the text allows; re-drawing (attempt " + std::to_string(attempt) + ")");
        auto [pass, excess] = draw(seed + static_cast<std::uint64_t>(attempt));
        if (excess <= 0) {
            pass.redraws = attempt;
            return std::move(pass);
        }
        // Strictly fewer, so a tie keeps the earlier draw: excesses of 3, 2 and 2 leave the
        // second.
        if (excess < bestExcess) {
            best = std::move(pass);
            bestExcess = excess;
        }
    }
    luxManagerLogger().warning("LuxTTS " + label + ": " + std::to_string(bestExcess) +
                               " spurious pause(s) remain after " + std::to_string(maxRedraws) +
                               " re-draws; keeping the cleanest pass");
    // Counts the repeats made, not which draw was kept; even if the first one wins, this is
    // maxRedraws.
    best.redraws = maxRedraws;
    best.residualPauses = bestExcess;
    return std::move(best);
}

}  // namespace vocalith
