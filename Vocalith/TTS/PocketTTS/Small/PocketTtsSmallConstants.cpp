/*
 * Turns a pack folder into one in-memory record and reads its voice files on request. Loading runs
 * in a fixed order: both JSON descriptions, then range checks on their dimensions, then the tables
 * and the tokenizer, so no table is sized from an unchecked number. The voice readers later test
 * each file's tensors against those same dimensions and copy the floats out. They find their files
 * through the two folder paths kept in the record, with the caller's name first reduced to a
 * single path component. Embedding lookup works on the loaded table alone and touches no file.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/host/BoundedFile.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsLoadError;

// The error_code overload makes a failed lookup, such as an unreadable parent folder, count as
// absent instead of throwing. For the optional tables that means an empty vector, for the
// tokenizer and voices fileNotFound.
bool smallPackPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Trailing bytes past the last whole float are ignored; the size is judged before anything is read.
std::vector<float> smallPackExactTable(const fs::path& path, std::int64_t expected) {
    return PocketTtsConstantsLoader::loadFloatTable(path, path.filename().string(), expected,
                                                    PocketTtsSmallLimits::tableBytes);
}

std::vector<float> smallPackMultipleTable(const fs::path& path, std::int64_t width) {
    return PocketTtsConstantsLoader::loadFloatRows(path, path.filename().string(), width,
                                                   PocketTtsSmallLimits::tableBytes);
}

[[noreturn]] void smallPackOutOfRange(const std::string& what) {
    throw PocketTTSError::processingFailed("arch.json/pocket_state.json: " + what + " is out of range");
}

// Both bounds are inclusive. The message carries the field, the value and the range, for example
// "num_layers -1 (allowed 0 to 1024)".
void smallPackRequireWithin(std::int64_t value, std::int64_t low, std::int64_t high, const char* field) {
    if (value < low || value > high) {
        smallPackOutOfRange(std::string(field) + " " + std::to_string(value) + " (allowed " + std::to_string(low) +
                            " to " + std::to_string(high) + ")");
    }
}

// Every size the tables, voices, frames and caches are indexed or allocated by, checked before the
// first table is read: a hostile description is refused instead of sizing an allocation or a row −1.
void smallPackCheckDimensions(const PocketTtsSmallArch& arch, const PocketTtsSmallStateInfo& state) {
    using Limits = PocketTtsSmallLimits;
    // Single fields come first so that a bad one is reported by its own name rather than as part
    // of a product. num_layers alone may be 0; loadVoice then returns a voice without caches.
    smallPackRequireWithin(arch.dModel, 1, Limits::tableElements, "d_model");
    smallPackRequireWithin(arch.ldim, 1, Limits::tableElements, "ldim");
    smallPackRequireWithin(arch.textVocab, 1, Limits::tableElements, "text_vocab");
    smallPackRequireWithin(arch.frameSize, 1, Limits::frameSamples, "frame_size");
    smallPackRequireWithin(arch.numKvHeads, 1, Limits::cacheElements, "num_kv_heads");
    smallPackRequireWithin(arch.headDim, 1, Limits::cacheElements, "head_dim");
    smallPackRequireWithin(arch.numLayers, 0, Limits::layers, "num_layers");
    smallPackRequireWithin(state.kvCacheLen, 1, Limits::positions, "kv_cache_len");
    smallPackRequireWithin(state.condPrefillTMax, 1, Limits::positions, "cond_prefill_t_max");
    // Two factors can each be in range and still be too large together: 2^28 × 2^28 is 2^56.
    // Holding the product to 2^28 here is also what lets load() multiply the same two fields
    // without a check of its own.
    checkedSize({arch.textVocab, arch.dModel}, Limits::tableElements,
                [] { return PocketTTSError::processingFailed("arch.json: text_vocab × d_model is out of range"); });
    // The leading 2 counts keys and values. With 6 layers, 512 positions, 16 heads and a head size
    // of 64 this is 2 × 6 × 512 × 16 × 64 = 6,291,456 floats, well under the cap of 2^30.
    checkedSize({2, arch.numLayers, state.kvCacheLen, arch.numKvHeads, arch.headDim}, Limits::cacheElements, [] {
        return PocketTTSError::processingFailed(
            "arch.json/pocket_state.json: num_layers × kv_cache_len × num_kv_heads × head_dim is out of range");
    });
}

// For error messages only: {2, 1, 125} becomes "[2, 1, 125]" and an empty shape "[]".
std::string smallPackShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The voice file with its header read; a missing file is fileNotFound under `shownName`, refusals are
// labelled with `label`.
TensorFile smallPackOpenVoice(const fs::path& path, const std::string& shownName, const std::string& label) {
    // Tested before opening so that an absent voice is reported under the name the caller wants
    // shown, which may include its folder, and not as a read error.
    if (!smallPackPresent(path)) throw LoadError::fileNotFound(shownName);
    return PocketTtsConstantsLoader::openSafetensors(path, label, PocketTtsSmallLimits::voiceFile);
}

// The bytes a cache of n positions spans, 2 × n × heads × headDim floats, held to the cache limit: a
// length beyond it is reported as the largest integer, a negative one as the negative count it claims.
std::int64_t smallPackCacheBytes(std::int64_t n, std::int64_t heads, std::int64_t headDim) {
    // Returned when the product passes the limit, so that the caller's size comparison fails and
    // its error shows an impossibly large expectation.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // The lowest 64-bit integer has no positive counterpart and negating it would overflow, so it
    // is replaced by the largest one, which the limit below then rejects.
    const std::int64_t positions = n == std::numeric_limits<std::int64_t>::min() ? largest : (n < 0 ? -n : n);
    const auto values = checkedSize({2, positions, heads, headDim}, PocketTtsSmallLimits::cacheElements);
    if (!values) return largest;
    // Four bytes a float. 125 positions of 16 heads × 64 give 256,000 values and 1,024,000 bytes;
    // -1 position gives -8,192. The values are capped at 2^30, so the multiplication cannot
    // overflow.
    return (n < 0 ? -4 : 4) * *values;
}

}  // namespace

// Characters are dropped, not replaced: "../anna" becomes "..anna", a plain file name. This
// matters because joining a path with one that starts with "/" would discard the folder on the
// left. Distinct names can therefore reach the same file, as "a/b" and "ab" do.
std::string PocketTtsSmallVoiceNames::fileStem(const std::string& name) {
    std::string stem;
    for (const char c : name)
        if (c != '/' && c != '\0') stem.push_back(c);
    return stem;
}

PocketTtsSmallConstants PocketTtsSmallConstants::load(const fs::path& directory) {
    auto arch = PocketTtsSmallArch::load(directory);
    auto state = PocketTtsSmallStateInfo::load(directory);
    // Must stay ahead of the table reads: the expected sizes below are computed from these fields.
    smallPackCheckDimensions(arch, state);
    const fs::path constants = directory / "constants_bin";
    auto bos = smallPackExactTable(constants / "bos_emb.bin", arch.ldim);
    auto table = smallPackExactTable(constants / "text_embed_table.bin", arch.textVocab * arch.dModel);
    std::vector<float> bosBeforeVoice;
    // Both this table and the speaker projection are optional. An absent file leaves the vector
    // empty, while a present one of the wrong size still fails the load.
    if (smallPackPresent(constants / "bos_before_voice.bin")) {
        bosBeforeVoice = smallPackExactTable(constants / "bos_before_voice.bin", arch.dModel);
    }
    std::vector<float> speakerProj;
    if (smallPackPresent(constants / "speaker_proj_weight.bin")) {
        speakerProj = smallPackMultipleTable(constants / "speaker_proj_weight.bin", arch.dModel);
    }
    const fs::path tokenizerPath = constants / "tokenizer.model";
    if (!smallPackPresent(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string model = platform::readBoundedFile(tokenizerPath, PocketTtsConstantsLimits::tokenizerBytes);
    SentencePieceTokenizer tokenizer(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
    // The initialisers are matched to the members by position, and several neighbours share a
    // type, so reordering the struct's fields without this list could swap tables silently. The
    // moves come last because arch supplies the table sizes above.
    return PocketTtsSmallConstants{
        std::move(arch),           std::move(state),       std::move(bos), std::move(table),    std::move(tokenizer),
        std::move(bosBeforeVoice), std::move(speakerProj), constants,      directory / "voices"};
}

std::vector<std::string> PocketTtsSmallConstants::voiceNames() const {
    static constexpr std::string_view suffix = ".safetensors";
    // The set provides both the sorting and the merging of a name found in both folders.
    std::set<std::string> names;
    for (const fs::path& folder : {constantsBinDirectory, voicesDirectory}) {
        // Each folder gets its own error, so a missing first one does not hide the second. If a
        // listing breaks off midway, the names already found are kept.
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const std::string file = it->path().filename().string();
            if (file.ends_with(suffix)) names.insert(file.substr(0, file.size() - suffix.size()));
        }
    }
    return {names.begin(), names.end()};
}

// Looks only for the file in the constants folder; whether its contents fit the pack is found out
// by loadVoice.
bool PocketTtsSmallConstants::hasKVSnapshot(const std::string& name) const {
    return smallPackPresent(constantsBinDirectory / (PocketTtsSmallVoiceNames::fileStem(name) + ".safetensors"));
}

// Builds the voice layer by layer and throws at the first mismatch, so a partly filled voice is
// never returned. The returned name is the reduced one, not the caller's spelling.
PocketTtsSmallVoice PocketTtsSmallConstants::loadVoice(const std::string& name) const {
    const std::string s = PocketTtsSmallVoiceNames::fileStem(name);
    const std::string file = s + ".safetensors";
    const TensorFile voiceFile = smallPackOpenVoice(constantsBinDirectory / file, file, s);
    PocketTtsSmallVoice voice;
    voice.name = s;
    // Reached only after the file was opened, so even without layers a missing or unreadable voice
    // is an error. The prompt length stays 0.
    if (arch.numLayers == 0) return voice;
    std::int64_t length = 0;
    for (std::int64_t i = 0; i < arch.numLayers; ++i) {
        const std::string layer = std::to_string(i);
        const std::string prefix = "transformer.layers." + layer + ".self_attn";
        const TensorEntry* cacheEntry = voiceFile.find(prefix + "/cache");
        const TensorEntry* offsetEntry = voiceFile.find(prefix + "/offset");
        // Layers are looked up by number, so tensors for layers beyond numLayers are simply not
        // read.
        if (!cacheEntry || !offsetEntry) throw LoadError::malformed(file + ": missing layer " + layer);
        const TensorEntry& cache = *cacheEntry;
        const auto& shape = cache.shape;
        // Only the third dimension, the prompt length n, is free; the others must fit the pack,
        // since the copy below relies on keys and values being two equal halves.
        if (cache.dtype != "F32" || shape.size() != 5 || shape[0] != 2 || shape[1] != 1 ||
            shape[3] != arch.numKvHeads || shape[4] != arch.headDim) {
            throw LoadError::malformed(file + ": layer " + layer + " cache shape " + smallPackShapeText(shape) +
                                       " does not match [2,1,n," + std::to_string(arch.numKvHeads) + "," +
                                       std::to_string(arch.headDim) + "] F32");
        }
        const std::int64_t n = shape[2];
        // The shape and the stored bytes are separate claims of the file. They must agree before
        // the byte count is used to size the two vectors.
        const std::int64_t expected = smallPackCacheBytes(n, arch.numKvHeads, arch.headDim);
        const auto cacheBytes = static_cast<std::int64_t>(cache.bytes());
        if (cacheBytes != expected)
            throw LoadError::invalidSize(file + " layer " + layer + " cache", expected, cacheBytes);
        const TensorEntry& offset = *offsetEntry;
        // At least one 8-byte integer is needed for the read below; further elements are ignored.
        if (offset.dtype != "I64" || offset.bytes() < 8) {
            throw LoadError::malformed(file + ": layer " + layer + " offset is not an I64 scalar");
        }
        const std::int64_t value = voiceFile.readInt64(offset, 0);
        // The offset says how many positions are filled, so a cache with unused space at its end
        // is refused rather than trimmed.
        if (value != n) {
            throw LoadError::malformed(file + ": layer " + layer + " offset " + std::to_string(value) +
                                       " != cache length " + std::to_string(n));
        }
        // One promptLength serves the whole voice, so each later layer must match the layer before
        // it. Layer 0 has nothing to compare with and sets the length.
        if (i > 0 && n != length) throw LoadError::malformed(file + ": layers differ in length");
        length = n;
        // The first half of the cache's first dimension holds the keys, the second the values.
        const auto half = static_cast<std::size_t>(cache.bytes() / 8);
        // Eight bytes cover one key and one value. A cache of 1,024,000 bytes gives 128,000 floats
        // in each vector, and the values start at byte 4 × 128,000 = 512,000.
        std::vector<float> keys(half);
        std::vector<float> values(half);
        voiceFile.readFloat32(cache, 0, keys);
        voiceFile.readFloat32(cache, 4 * half, values);
        voice.kLayers.push_back(std::move(keys));
        voice.vLayers.push_back(std::move(values));
    }
    voice.promptLength = length;
    return voice;
}

PocketTtsSmallConditioning PocketTtsSmallConstants::loadVoiceConditioning(const std::string& name) const {
    const std::string s = PocketTtsSmallVoiceNames::fileStem(name);
    const std::string shown = "voices/" + s + ".safetensors";
    const TensorFile voiceFile = smallPackOpenVoice(voicesDirectory / (s + ".safetensors"), shown, s);
    const auto& tensors = voiceFile.tensors();
    auto it = tensors.find("emb");
    if (it == tensors.end()) {
        // A tensor of another name is accepted only when it is the sole one in the file; with
        // several there is no telling which holds the rows.
        if (tensors.size() != 1) throw LoadError::malformed(shown + ": no emb tensor");
        it = tensors.begin();
    }
    const TensorEntry& emb = it->second;
    // Only the last dimension is fixed, as the row width. Any leading ones are flattened: [1, 125,
    // 1024] is read as 125 rows.
    if (emb.dtype != "F32" || emb.shape.empty() || emb.shape.back() != arch.dModel) {
        throw LoadError::malformed(shown + ": emb " + smallPackShapeText(emb.shape) + " " + emb.dtype +
                                   ", expected [..., " + std::to_string(arch.dModel) + "] F32");
    }
    PocketTtsSmallConditioning conditioning;
    conditioning.rows.resize(static_cast<std::size_t>(emb.bytes() / 4));
    voiceFile.readFloat32(emb, 0, conditioning.rows);
    // The division rounds down, so a trailing partial row stays in rows but is not counted.
    conditioning.count = static_cast<std::int64_t>(conditioning.rows.size()) / arch.dModel;
    return conditioning;
}

std::vector<float> PocketTtsSmallConstants::embed(std::span<const int> ids) const {
    if (arch.dModel <= 0) return {};
    const auto width = static_cast<std::size_t>(arch.dModel);
    // Rows that both the description and the table hold: a record built by hand never makes a row
    // before 0 or past the table.
    const auto rows = static_cast<std::int64_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(arch.textVocab, 0)), textEmbedTable.size() / width));
    // Leaving here also keeps the clamp below valid, which needs an upper bound of at least 0. The
    // result is then empty even when there are ids.
    if (rows == 0) return {};
    std::vector<float> out;
    out.reserve(ids.size() * width);
    for (const int id : ids) {
        // An id outside the table takes the nearest row instead of failing: with 4,001 rows, -3
        // reads row 0 and 5,000 reads row 4,000.
        const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(id, 0, rows - 1));
        const auto begin = textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * width);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return out;
}

}  // namespace vocalith
