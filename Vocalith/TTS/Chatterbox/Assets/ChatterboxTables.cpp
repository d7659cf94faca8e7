/*
 * Reads the embedding tables and voices of both Chatterbox engines out of safetensors files and
 * checks their dimensions. Loading and checking are separate steps: the load functions take each
 * tensor's shape as the file gives it, and validate then judges tables and voice together, because
 * both must have the same row width. The file reader lives only for the length of a load call, and
 * the results own their values.
 */
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

#include "Vocalith/TTS/Chatterbox/Assets/SafetensorsFile.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace vocalith {
namespace {

// The Nano engine's widths and least row counts.
constexpr std::int64_t nanoHidden = 768;
constexpr std::int64_t nanoTextRows = 50276;
constexpr std::int64_t nanoSpeechRows = 6563;
constexpr std::int64_t chatterboxVoiceMelColumns = 80;
constexpr std::int64_t chatterboxVoiceEmbeddingValues = 192;

// Each prompt token stands for two mel frames, so 150 tokens need exactly 300 rows of promptFeat,
// and the limit of 1000 rows admits at most 500 tokens. The row count of condEmb is left open, and
// only its width must match the engine.
bool chatterboxVoiceFits(const ChatterboxTables::Voice& voice, std::int64_t hidden) {
    return voice.condEmb.cols == hidden && voice.promptFeat.cols == chatterboxVoiceMelColumns &&
           voice.promptFeat.rows <= ChatterboxConstants::melFrameBucket &&
           voice.promptFeat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
           static_cast<std::int64_t>(voice.embedding.size()) == chatterboxVoiceEmbeddingValues;
}

}  // namespace

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL, maxFileBytes);
    ChatterboxTables tables;
    // table() drops leading dimensions of 1, so a tensor stored as 1 × 2454 × 1024 arrives as 2454
    // rows of 1024.
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

ChatterboxTables::Nano ChatterboxTables::loadNano(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL, maxFileBytes);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const SafetensorsFile file(voiceURL, maxFileBytes);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    // Read through table() so that the shape is checked against the data; only the flat values are
    // kept, so 1 × 192 and 192 give the same vector.
    voice.embedding = file.table("embedding").values;
    return voice;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice) {
    using namespace ChatterboxConstants;
    // Widths must match exactly, while row counts are lower bounds: extra rows do no harm, but a
    // missing one would leave a token id or position without its embedding.
    const bool tablesFit = tables.textEmb.cols == hiddenSize && tables.speechEmb.cols == hiddenSize &&
                           tables.textPos.cols == hiddenSize && tables.speechPos.cols == hiddenSize &&
                           tables.textEmb.rows >= textVocabSize && tables.speechEmb.rows >= outputVocabSize &&
                           tables.textPos.rows >= prefillLength && tables.speechPos.rows >= maxContext;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    if (!chatterboxVoiceFits(voice, hiddenSize)) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

// Nano has no position tables to check. Its rows are 768 wide, so a voice made for the
// multilingual width of 1024 is refused here.
void ChatterboxTables::validate(const Nano& tables, const Voice& voice) {
    const bool tablesFit = tables.textEmb.cols == nanoHidden && tables.speechEmb.cols == nanoHidden &&
                           tables.textEmb.rows >= nanoTextRows && tables.speechEmb.rows >= nanoSpeechRows;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    if (!chatterboxVoiceFits(voice, nanoHidden)) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace vocalith
