// The custom-vocabulary bias: building it from the terms and the tokenizer's pieces (loading the
// logits-producing fused decoder on demand), the biased token choice and its diagnostic line.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/host/FileDescriptor.hpp"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace vocalith {
namespace {

// Logit bonus handed to NemotronVocabularyBias::make as the default; the warning in
// rebuildVocabularyBias also quotes it for terms whose weight is over the ceiling.
constexpr float kDefaultBoost = 4.5f;

std::string lowerASCII(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Unset, empty, "0" and any casing of "false" turn the log off; every other text, even "no", turns
// it on.
bool StreamingNemotronMultilingualAsrManager::biasLogEnabledFor(const std::optional<std::string>& raw) {
    return raw && !raw->empty() && *raw != "0" && lowerASCII(*raw) != "false";
}

bool StreamingNemotronMultilingualAsrManager::nemotronBiasLogEnabled() {
    // Read once on first use, so changing the variable later in the process has no effect. This
    // keeps the check cheap for traceBiasFlip.
    static const bool enabled = biasLogEnabledFor(MultilingualEnvironment::value("VOCALITH_BIAS_LOG"));
    return enabled;
}

// Starts from the unbiased best token and lets each candidate compete with its logit plus boost.
// With a plain logit of 5.0 and a boost of 4.5, a candidate at 1.0 scores 5.5 and wins, while one
// at 0.5 only ties at 5.0 and loses because the comparison is strict. Without a bias the plain
// choice is returned untouched.
int64_t StreamingNemotronMultilingualAsrManager::selectToken(const coreml::MLMultiArray& logits) {
    const int64_t plain = findMaxIndex(logits);
    if (!vocabularyBias_) return plain;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return plain;
    const int64_t count = logits.count();
    const auto at = [&](int64_t id) { return static_cast<float>(logits.valueAt(id)); };
    int64_t best = plain;
    float bestScore = at(plain);
    for (const auto& candidate : candidates) {
        // The ids come from the vocabulary, not from this array, so they are range-checked before
        // indexing into the logits.
        if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
        const float score = at(candidate.tokenId) + candidate.boost;
        // If the plain token is itself a candidate, its boosted score raises the bar for the
        // others while best stays the same.
        if (score > bestScore) {
            best = candidate.tokenId;
            bestScore = score;
        }
    }
    // The raw logits are passed without the boost, so the picked token normally shows the lower
    // number of the two.
    if (best != plain) traceBiasFlip(plain, best, at(plain), at(best));
    return best;
}

void StreamingNemotronMultilingualAsrManager::traceBiasFlip(int64_t plain, int64_t picked, float plainLogit,
                                                            float pickedLogit) const {
    if (!nemotronBiasLogEnabled()) return;
    const auto text = [&](int64_t id) -> std::string {
        if (!tokenizer_) return "?";
        return tokenizer_->rawToken(id).value_or("?");
    };
    const std::string plainText = plain == config_.blankIdx ? "<blank>" : text(plain);
    const std::string line = "bias-flip: '" + plainText + "'(" + decimalText(plainLogit) + ") -> '" + text(picked) +
                             "'(" + decimalText(pickedLogit) + ")\n";
    // A diagnostic line that cannot be written is not worth failing a decode step for.
    (void)platform::writeAll(STDERR_FILENO, line.data(), line.size());
}

// Replaces the whole list, and an empty list removes the bias. The terms are stored even if no
// tokenizer is loaded yet, so a later rebuild can use them. The rebuild takes no lock of its own
// and relies on the one held here.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    std::lock_guard lock(mutex_);
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBias();
}

// False does not mean that no terms were set: they may all be unusable, or the tokenizer or a
// logits-producing decoder may be missing.
bool StreamingNemotronMultilingualAsrManager::hasVocabularyBias() const {
    std::lock_guard lock(mutex_);
    return vocabularyBias_ != nullptr;
}

bool StreamingNemotronMultilingualAsrManager::hasDecoderJoint() const {
    std::lock_guard lock(mutex_);
    return decoderJoint_ != nullptr;
}

// Recomputes the bias from the stored terms and the current models; the caller must hold mutex_. A
// null vocabularyBias_ is the off state that selectToken tests for.
void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
    if (vocabularyTerms_.empty() || !tokenizer_) {
        vocabularyBias_.reset();
        return;
    }
    // True only when the argmax model is the sole decode path. It returns a chosen token instead
    // of logits, so there is nothing to add a boost to; any of the other fused decoders or the
    // bare pair would do.
    if (!decoderJointNoEncProj_ && decoderJointArgmax_ && !decoderJoint_ && !(decoder_ && joint_)) {
        loadLogitsStepDecoderForVocabulary();
        // The loader returns no status, so success is read from decoderJoint_.
        if (!decoderJoint_) {
            vocabularyBias_.reset();
            logger_.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }
    // Counted only for the warning. Terms without a weight are not included, and the stored terms
    // are left unchanged.
    const auto heavy = std::count_if(vocabularyTerms_.begin(), vocabularyTerms_.end(), [](const auto& term) {
        return term.weight && *term.weight > NemotronVocabularyBias::weightCeiling;
    });
    if (heavy > 0)
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) + " term(s) with weight > " +
                        decimalText(NemotronVocabularyBias::weightCeiling) + " use the " + decimalText(kDefaultBoost) +
                        " default instead (a weight that large is a CTC rescoring value, not a per-token logit bonus)");
    // A term counts once however many of its aliases are too long.
    const auto tooLong = std::count_if(vocabularyTerms_.begin(), vocabularyTerms_.end(), [](const auto& term) {
        return CustomVocabularyLimits::tooLong(term.text) ||
               (term.aliases &&
                std::any_of(term.aliases->begin(), term.aliases->end(), CustomVocabularyLimits::tooLong));
    });
    if (tooLong > 0)
        logger_.warning("Custom vocabulary: " + std::to_string(tooLong) + " term(s) with a text or alias longer than " +
                        std::to_string(CustomVocabularyLimits::maxTermScalars) + " characters; those are not biased");
    // Ids for which the tokenizer has no piece are left out, so the map may have gaps.
    std::map<int64_t, std::string> pieces;
    for (int64_t id = 0; id < config_.vocabSize; ++id)
        if (const auto piece = tokenizer_->rawToken(id)) pieces[id] = *piece;
    vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, pieces, kDefaultBoost);
    if (!vocabularyBias_) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!decoderJointNoEncProj_ && decoderJointArgmax_) {
        logger_.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

// Does nothing if the decoder is already present or no model directory is known. A missing bundle
// or a load error leaves decoderJoint_ null, which the caller treats as biasing being unavailable.
// Once loaded, the decoder stays even if the terms are later cleared.
void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
    if (decoderJoint_ || !modelDirectory_) return;
    try {
        const auto bundle =
            locateOptionalModelBundle(*modelDirectory_, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        if (!bundle) return;
        decoderJoint_ = coreml::MLModel::load(*bundle, mlConfiguration_);
        logger_.info(
            "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, so "
            "biased decoding uses B1");
    } catch (const std::exception& e) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + modelDirectory_->string() + ": " +
                        e.what());
    }
}

}  // namespace vocalith
