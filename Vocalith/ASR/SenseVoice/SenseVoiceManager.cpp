/*
 * Turns audio samples into text, tags and tag scores. Both transcribe overloads go through
 * transcribeDetailed, which runs the preprocessor, fits its frames to a length the encoder
 * accepts, runs the encoder and splits its logits two ways: the best id of each row goes through
 * collapse and parse, while the leading rows go to the tag scoring. transcribeDetailed takes
 * mutex_ itself and the mutex is not recursive, so code already holding it must not call any of
 * the three.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Vocalith/ASR/Paraformer/BatchRecognition.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vocalith {
namespace {

// Values of one encoder input (frames × 560 features): 64 MiB of floats, 29,959 frames; the
// published encoder's longest input has 1,800.
constexpr int64_t kMaxSpeechValues = int64_t{1} << 24;

using coreml::MLDictionaryFeatureProvider;
using coreml::MLMultiArray;

const AppLogger& senseVoiceManagerLogger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

// One tag as a half-open range of the searched text. In "<|en|>hi" begin is 0, end is 6 and name
// is "en"; name points into that text and must not outlive it.
struct TagMatch {
    std::size_t begin = 0;
    std::size_t end = 0;  // past "|>"
    std::string_view name;
};

// Every "<|name|>" whose name holds no "|", leftmost first, without overlaps.
std::vector<TagMatch> tagMatches(std::string_view text) {
    std::vector<TagMatch> matches;
    std::size_t i = 0;
    while (i + 1 < text.size()) {
        if (text[i] == '<' && text[i + 1] == '|') {
            const std::size_t bar = text.find('|', i + 2);
            if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                matches.push_back({i, bar + 2, text.substr(i + 2, bar - i - 2)});
                i = bar + 2;
                continue;
            }
        }
        // After a failed match the scan moves one character, not past the bar it found, so a tag
        // starting inside a broken one is still seen: "<|a<|b|>" yields b.
        ++i;
    }
    return matches;
}

}  // namespace

// Gives the first entry of the ranked list, or none when the list is empty.
std::optional<SenseVoiceTagScore> SenseVoiceTranscription::emotion() const {
    if (scores.emotion.empty()) return std::nullopt;
    return scores.emotion.front();
}

std::optional<SenseVoiceTagScore> SenseVoiceTranscription::event() const {
    if (scores.event.empty()) return std::nullopt;
    return scores.event.front();
}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

// The later initialisers read models_, not the parameter, which has been moved from by then. This
// relies on models_ being declared first in the class. The encoder must not be null, as its
// description is read here.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(models_.vocabulary),
      encoderFrameCounts_(acceptedFrameCounts(*models_.encoder)) {}

// Reads the lengths from the second dimension of the declared three-dimensional shapes. The result
// is never empty, which transcribeDetailed relies on when it takes the last entry as the maximum.
std::vector<int> SenseVoiceManager::acceptedFrameCounts(const coreml::MLModel& encoder) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const auto speech = inputs.find("speech");
    if (speech == inputs.end() || !speech->second.multiArrayConstraint) return SenseVoiceConfig::buckets();
    const auto& constraint = *speech->second.multiArrayConstraint;
    std::vector<std::vector<int64_t>> shapes;
    switch (constraint.shapeConstraint.type) {
        case coreml::MLMultiArrayShapeConstraintType::unspecified: shapes = {constraint.shape}; break;
        case coreml::MLMultiArrayShapeConstraintType::enumerated:
            shapes = constraint.shapeConstraint.enumeratedShapes;
            break;
        case coreml::MLMultiArrayShapeConstraintType::range: return SenseVoiceConfig::buckets();
    }
    std::vector<int> counts;
    for (const auto& shape : shapes)
        // Every transcription pads its features to a length offered here; a length whose input
        // would not fit the limit is not offered.
        if (shape.size() == 3 && checkedSize({shape[1], SenseVoiceConfig::featureDim}, kMaxSpeechValues))
            counts.push_back(static_cast<int>(shape[1]));
    // Ascending order is required by pickBucket, which takes the first length that fits, and by
    // the use of the last entry as the longest. Shapes that differ only in other dimensions would
    // repeat a length, so duplicates are dropped.
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts.empty() ? SenseVoiceConfig::buckets() : counts;
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto preprocessed = models_.preprocessor->prediction(MLDictionaryFeatureProvider(
        {{"waveform", arrayValue(BatchRecognition::waveformInput(audio, SenseVoiceConfig::waveformScale))}}));
    const auto features = BatchRecognition::requiredOutput(*preprocessed, "features", "SenseVoice preprocessor");
    int64_t frames = features->shape().size() > 1 ? features->shape()[1] : 0;
    // Frames are cut to the longest length before their values are read and before a bucket is
    // chosen; otherwise pickBucket could return a length too short for them.
    const int maximum = encoderFrameCounts_.back();
    if (frames > maximum) {
        senseVoiceManagerLogger().warning("Audio exceeds max length; truncating " + std::to_string(frames) +
                                          " \xE2\x86\x92 " + std::to_string(maximum) + " frames");
        frames = maximum;
    }
    const auto featureValues = BatchRecognition::leadingValues(*features, frames * SenseVoiceConfig::featureDim);
    if (!featureValues) BatchRecognition::throwTooFewValues("SenseVoice preprocessor", "features");

    // The features are padded to the bucket, while speech_lengths carries the real count: 300
    // frames with the default lengths go in as 512 rows with a length of 300.
    const int bucket = SenseVoiceConfig::pickBucket(frames, encoderFrameCounts_);
    const auto encoded = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", arrayValue(BatchRecognition::paddedFrames(*featureValues, bucket, SenseVoiceConfig::featureDim))},
         {"speech_lengths", arrayValue(BatchRecognition::int32Input(static_cast<int32_t>(frames)))},
         {"language", arrayValue(BatchRecognition::int32Input(language_))},
         {"textnorm", arrayValue(BatchRecognition::int32Input(textNorm_))}}));
    const auto logits = BatchRecognition::requiredOutput(*encoded, "ctc_logits", "SenseVoice encoder");

    const int64_t rows = logits->shape().size() > 1 ? logits->shape()[1] : 0;
    // The query positions come before the audio rows, so 300 frames need 304 rows. Rows beyond
    // that belong to padding and would add false tokens; an encoder that returns fewer rows is
    // read only as far as it goes.
    const int64_t scanned = std::min(rows, frames + SenseVoiceConfig::numQueryTokens);
    const auto ids = LogitsArgmax::argmaxPerFrame(*logits, scanned);
    // Fewer ids than rows means the output held too few values, and this fails rather than
    // returning a shortened text.
    if (int64_t(ids.size()) < scanned) BatchRecognition::throwTooFewValues("SenseVoice encoder", "ctc_logits");

    SenseVoiceTranscription transcription = parse(collapse(ids, models_.vocabulary));
    // Scores are filled in after parse, which leaves them empty. They come from the logits
    // themselves, not from the tags that were decoded.
    transcription.scores = SenseVoiceTagScoring::scores(LogitsArgmax::leadingRows(*logits, 4), tagCandidates_);
    return transcription;
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

// The file is read and resampled before the lock is taken, so a long conversion does not hold up
// other transcriptions.
std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribeDetailed(samples).text;
}

std::string SenseVoiceManager::collapse(const std::vector<int>& ids, const BatchModelFolder::Vocabulary& vocabulary) {
    std::string raw;
    std::optional<int> previous;
    for (int id : ids) {
        if (id != SenseVoiceConfig::blankId && id != previous)
            if (const auto it = vocabulary.find(id); it != vocabulary.end()) raw += it->second;
        // Blanks and unknown ids are remembered as well, so a blank between two equal ids keeps
        // both: 7, 7, 0, 7 gives the piece for 7 twice.
        previous = id;
    }
    // Word marks become spaces only once all pieces are joined, and trimming comes last so that a
    // mark on the first word leaves no leading space.
    return BatchRecognition::trimmingWhitespaces(BatchRecognition::withSpacesForWordMarks(raw));
}

// Cuts the tags out and joins what lies between them. "<|en|><|HAPPY|>hello" gives the tags en and
// HAPPY, the text "hello" and the language en.
SenseVoiceTranscription SenseVoiceManager::parse(const std::string& raw) {
    static constexpr std::array<std::string_view, 6> kLanguages{"zh", "en", "yue", "ja", "ko", "nospeech"};
    SenseVoiceTranscription transcription;
    std::string text;
    std::size_t from = 0;
    for (const auto& match : tagMatches(raw)) {
        transcription.tags.emplace_back(match.name);
        text.append(raw, from, match.begin - from);
        from = match.end;
    }
    text.append(raw, from);
    transcription.text = BatchRecognition::trimmingWhitespaces(text);
    // The first tag that is a known language wins, wherever it stands among the tags.
    for (const auto& tag : transcription.tags)
        if (std::find(kLanguages.begin(), kLanguages.end(), tag) != kLanguages.end()) {
            transcription.language = tag;
            break;
        }
    // With no known language the first tag is reported as it is, so language may hold some other
    // tag's name; it stays none only when there are no tags.
    if (!transcription.language && !transcription.tags.empty()) transcription.language = transcription.tags.front();
    return transcription;
}

}  // namespace vocalith
