#pragma once
// The fixed values the whole Kokoro engine shares, and what each language variant stands for: its
// repository, where its voices lie, its default and known voices. The variant enumeration itself
// lives with the front ends, which name it too.
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vocalith {

namespace KokoroAneConstants {

inline constexpr std::int64_t sampleRate = 24000;
// The boundary id before and after the phoneme ids.
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
inline constexpr std::int64_t maxInputTokens = 512;
// Phoneme scalars of one model input: the token limit less the two boundary ids.
inline constexpr std::int64_t maxPhonemeLength = 510;
// A voice pack holds one style row per admissible phoneme count.
inline constexpr std::int64_t voicePackRows = 510;
inline constexpr std::int64_t voicePackCols = 256;
inline constexpr std::int64_t maxAcousticFrames = 2000;
// Elements of one array the engine makes for a model, from a shape a model may have given: the
// largest real ones are v3's harmonic source of 2,000 frames (22 × 240,001, 5.3 million values)
// and the waveform of 2,000 frames (1.2 million samples).
inline constexpr std::int64_t maxArrayElements = std::int64_t{1} << 28;
inline constexpr float defaultSpeed = 1.0f;
// Element operations one prediction of a stage may take (coreml::MLModelConfiguration): the vocoder
// over 2,000 frames (50 s) is the largest, its generator about 20 G multiply-adds a second of audio
// (256 channels at 800 Hz and 128 at 4,800 Hz through resblocks of kernels 3, 7 and 11, the decoder's
// 1,024 channels at 80 Hz), 1e12 in all: thirty times that, a thirtieth of the runtime's own cap, so
// that a bundle looping without end fails in seconds.
inline constexpr std::int64_t maxElementOperations = 30'000'000'000'000;

static_assert(maxPhonemeLength + 2 == maxInputTokens);
static_assert(voicePackRows == maxPhonemeLength);

inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
inline constexpr std::string_view defaultVoiceSpanish = "ef_dora";
inline constexpr std::string_view defaultVoiceFrench = "ff_siwis";

std::span<const std::string> englishVoices();
std::span<const std::string> mandarinVoices();
std::span<const std::string> japaneseVoices();
std::span<const std::string> spanishVoices();
std::span<const std::string> frenchVoices();

inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pRemoteRepo = "Quorvane/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
inline constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
inline constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
inline constexpr std::string_view japaneseCharCategoryFile = "char.bin";
inline constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
inline constexpr std::string_view japaneseWordListFile = "ja_words.txt";
std::span<const std::string> japaneseG2PFiles();
inline constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
inline constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";

}  // namespace KokoroAneConstants

// The catalogue repository of a variant: English, Spanish and French share one.
Repo repo(KokoroAneVariant variant);
// Whether the variant's voice files lie in "voices/" of its folder rather than at its top.
bool useVoicesSubdir(KokoroAneVariant variant);
std::string_view defaultVoice(KokoroAneVariant variant);
// The names reported with an unknown voice.
std::span<const std::string> knownVoices(KokoroAneVariant variant);

}  // namespace vocalith
