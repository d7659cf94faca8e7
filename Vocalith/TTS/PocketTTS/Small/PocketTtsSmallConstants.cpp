#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"

#include "Vocalith/Shared/BoundedFile.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsLoadError;

bool smallPackPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

float smallPackFloatAt(const std::uint8_t* bytes) {
    const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                               std::uint32_t{bytes[3]} << 24;
    return std::bit_cast<float>(bits);
}

void smallPackDecodeFloats(const std::uint8_t* bytes, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = smallPackFloatAt(bytes + 4 * i);
}

// A missing file is fileNotFound under `name`; anything else the file system says passes on.
std::unique_ptr<BoundedFileReader> openSmallPackFile(const fs::path& path, const std::string& name,
                                                     std::uintmax_t maxBytes) {
    try {
        return std::make_unique<BoundedFileReader>(path, maxBytes);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) throw LoadError::fileNotFound(name);
        throw;
    }
}

// The whole floats of an open table, decoded piece by piece so no second copy of the file is held.
std::vector<float> smallPackReadFloats(BoundedFileReader& reader) {
    std::vector<float> values(static_cast<std::size_t>(reader.size() / 4));
    std::array<std::uint8_t, 1 << 16> piece;
    std::size_t filled = 0;   // floats decoded
    std::size_t carried = 0;  // bytes of a float split across pieces
    while (filled < values.size()) {
        const std::size_t got =
            reader.read(std::span<char>(reinterpret_cast<char*>(piece.data()) + carried, piece.size() - carried));
        if (got == 0) break;
        const std::size_t available = carried + got;
        const std::size_t whole = std::min(available / 4, values.size() - filled);
        smallPackDecodeFloats(piece.data(), whole, values.data() + filled);
        filled += whole;
        carried = available - whole * 4;
        std::copy(piece.begin() + static_cast<std::ptrdiff_t>(whole * 4),
                  piece.begin() + static_cast<std::ptrdiff_t>(available), piece.begin());
    }
    if (filled < values.size()) {
        throw fs::filesystem_error("file shrank while read", std::make_error_code(std::errc::io_error));
    }
    return values;
}

// Trailing bytes past the last whole float are ignored; the size is judged before anything is read.
std::vector<float> smallPackExactTable(const fs::path& path, std::int64_t expected) {
    const std::string name = path.filename().string();
    auto reader = openSmallPackFile(path, name, PocketTtsSmallLimits::tableBytes);
    const auto count = static_cast<std::int64_t>(reader->size() / 4);
    if (count != expected) throw LoadError::invalidSize(name, expected, count);
    return smallPackReadFloats(*reader);
}

std::vector<float> smallPackMultipleTable(const fs::path& path, std::int64_t width) {
    const std::string name = path.filename().string();
    auto reader = openSmallPackFile(path, name, PocketTtsSmallLimits::tableBytes);
    const auto count = static_cast<std::int64_t>(reader->size() / 4);
    if (reader->size() < 4 || count % width != 0) throw LoadError::invalidSize(name, width, count);
    return smallPackReadFloats(*reader);
}

[[noreturn]] void smallPackOutOfRange(const std::string& what) {
    throw PocketTTSError::processingFailed("arch.json/pocket_state.json: " + what + " is out of range");
}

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
    smallPackRequireWithin(arch.dModel, 1, Limits::tableElements, "d_model");
    smallPackRequireWithin(arch.ldim, 1, Limits::tableElements, "ldim");
    smallPackRequireWithin(arch.textVocab, 1, Limits::tableElements, "text_vocab");
    smallPackRequireWithin(arch.frameSize, 1, Limits::frameSamples, "frame_size");
    smallPackRequireWithin(arch.numKvHeads, 1, Limits::cacheElements, "num_kv_heads");
    smallPackRequireWithin(arch.headDim, 1, Limits::cacheElements, "head_dim");
    smallPackRequireWithin(arch.numLayers, 0, Limits::layers, "num_layers");
    smallPackRequireWithin(state.kvCacheLen, 1, Limits::positions, "kv_cache_len");
    smallPackRequireWithin(state.condPrefillTMax, 1, Limits::positions, "cond_prefill_t_max");
    checkedSize({arch.textVocab, arch.dModel}, Limits::tableElements,
                [] { return PocketTTSError::processingFailed("arch.json: text_vocab × d_model is out of range"); });
    checkedSize({2, arch.numLayers, state.kvCacheLen, arch.numKvHeads, arch.headDim}, Limits::cacheElements, [] {
        return PocketTTSError::processingFailed(
            "arch.json/pocket_state.json: num_layers × kv_cache_len × num_kv_heads × head_dim is out of range");
    });
}

std::string smallPackShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The file's bytes with their tensors; a missing file is fileNotFound under `shownName`.
struct SmallPackSafetensors {
    std::string bytes;
    std::map<std::string, SafetensorsTensor> tensors;

    const std::uint8_t* at(const SafetensorsTensor& tensor) const {
        return reinterpret_cast<const std::uint8_t*>(bytes.data()) + tensor.byteOffset;
    }
};

SmallPackSafetensors smallPackReadSafetensors(const fs::path& path, const std::string& shownName,
                                              const std::string& label) {
    if (!smallPackPresent(path)) throw LoadError::fileNotFound(shownName);
    SmallPackSafetensors file;
    file.bytes = readBoundedFile(path, PocketTtsSmallLimits::voiceBytes);
    file.tensors = PocketTtsConstantsLoader::parseSafetensors(
        std::span(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size()), label);
    return file;
}

std::optional<std::int64_t> smallPackCheckedProduct(std::initializer_list<std::int64_t> factors) {
    std::int64_t product = 1;
    for (const std::int64_t factor : factors) {
        if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    }
    return product;
}

std::int64_t smallPackInt64At(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::string PocketTtsSmallVoiceNames::fileStem(const std::string& name) {
    std::string stem;
    for (const char c : name)
        if (c != '/' && c != '\0') stem.push_back(c);
    return stem;
}

PocketTtsSmallConstants PocketTtsSmallConstants::load(const fs::path& directory) {
    auto arch = PocketTtsSmallArch::load(directory);
    auto state = PocketTtsSmallStateInfo::load(directory);
    smallPackCheckDimensions(arch, state);
    const fs::path constants = directory / "constants_bin";
    auto bos = smallPackExactTable(constants / "bos_emb.bin", arch.ldim);
    auto table = smallPackExactTable(constants / "text_embed_table.bin", arch.textVocab * arch.dModel);
    std::vector<float> bosBeforeVoice;
    if (smallPackPresent(constants / "bos_before_voice.bin")) {
        bosBeforeVoice = smallPackExactTable(constants / "bos_before_voice.bin", arch.dModel);
    }
    std::vector<float> speakerProj;
    if (smallPackPresent(constants / "speaker_proj_weight.bin")) {
        speakerProj = smallPackMultipleTable(constants / "speaker_proj_weight.bin", arch.dModel);
    }
    const fs::path tokenizerPath = constants / "tokenizer.model";
    if (!smallPackPresent(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string model = readBoundedFile(tokenizerPath, PocketTtsConstantsLimits::tokenizerBytes);
    SentencePieceTokenizer tokenizer(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
    return PocketTtsSmallConstants{
        std::move(arch),           std::move(state),       std::move(bos), std::move(table),    std::move(tokenizer),
        std::move(bosBeforeVoice), std::move(speakerProj), constants,      directory / "voices"};
}

std::vector<std::string> PocketTtsSmallConstants::voiceNames() const {
    static constexpr std::string_view suffix = ".safetensors";
    std::set<std::string> names;
    for (const fs::path& folder : {constantsBinDirectory, voicesDirectory}) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const std::string file = it->path().filename().string();
            if (file.ends_with(suffix)) names.insert(file.substr(0, file.size() - suffix.size()));
        }
    }
    return {names.begin(), names.end()};
}

bool PocketTtsSmallConstants::hasKVSnapshot(const std::string& name) const {
    return smallPackPresent(constantsBinDirectory / (PocketTtsSmallVoiceNames::fileStem(name) + ".safetensors"));
}

PocketTtsSmallVoice PocketTtsSmallConstants::loadVoice(const std::string& name) const {
    const std::string s = PocketTtsSmallVoiceNames::fileStem(name);
    const std::string file = s + ".safetensors";
    const auto voiceFile = smallPackReadSafetensors(constantsBinDirectory / file, file, s);
    PocketTtsSmallVoice voice;
    voice.name = s;
    if (arch.numLayers == 0) return voice;
    std::int64_t length = 0;
    for (std::int64_t i = 0; i < arch.numLayers; ++i) {
        const std::string layer = std::to_string(i);
        const std::string prefix = "transformer.layers." + layer + ".self_attn";
        const auto cacheIt = voiceFile.tensors.find(prefix + "/cache");
        const auto offsetIt = voiceFile.tensors.find(prefix + "/offset");
        if (cacheIt == voiceFile.tensors.end() || offsetIt == voiceFile.tensors.end()) {
            throw LoadError::malformed(file + ": missing layer " + layer);
        }
        const SafetensorsTensor& cache = cacheIt->second;
        const auto& shape = cache.shape;
        if (cache.dtype != "F32" || shape.size() != 5 || shape[0] != 2 || shape[1] != 1 ||
            shape[3] != arch.numKvHeads || shape[4] != arch.headDim) {
            throw LoadError::malformed(file + ": layer " + layer + " cache shape " + smallPackShapeText(shape) +
                                       " does not match [2,1,n," + std::to_string(arch.numKvHeads) + "," +
                                       std::to_string(arch.headDim) + "] F32");
        }
        const std::int64_t n = shape[2];
        // A length whose byte count leaves 64 bits cannot match any tensor; it is reported as the
        // largest integer.
        const std::int64_t expected = smallPackCheckedProduct({8, n, arch.numKvHeads, arch.headDim})
                                          .value_or(std::numeric_limits<std::int64_t>::max());
        if (cache.byteCount != expected) {
            throw LoadError::invalidSize(file + " layer " + layer + " cache", expected, cache.byteCount);
        }
        const SafetensorsTensor& offset = offsetIt->second;
        if (offset.dtype != "I64" || offset.byteCount < 8) {
            throw LoadError::malformed(file + ": layer " + layer + " offset is not an I64 scalar");
        }
        const std::int64_t value = smallPackInt64At(voiceFile.at(offset));
        if (value != n) {
            throw LoadError::malformed(file + ": layer " + layer + " offset " + std::to_string(value) +
                                       " != cache length " + std::to_string(n));
        }
        if (i > 0 && n != length) throw LoadError::malformed(file + ": layers differ in length");
        length = n;
        // The first half of the cache's first dimension holds the keys, the second the values.
        const auto half = static_cast<std::size_t>(cache.byteCount / 8);
        const std::uint8_t* data = voiceFile.at(cache);
        std::vector<float> keys(half);
        std::vector<float> values(half);
        smallPackDecodeFloats(data, half, keys.data());
        smallPackDecodeFloats(data + 4 * half, half, values.data());
        voice.kLayers.push_back(std::move(keys));
        voice.vLayers.push_back(std::move(values));
    }
    voice.promptLength = length;
    return voice;
}

PocketTtsSmallConditioning PocketTtsSmallConstants::loadVoiceConditioning(const std::string& name) const {
    const std::string s = PocketTtsSmallVoiceNames::fileStem(name);
    const std::string shown = "voices/" + s + ".safetensors";
    const auto voiceFile = smallPackReadSafetensors(voicesDirectory / (s + ".safetensors"), shown, s);
    auto it = voiceFile.tensors.find("emb");
    if (it == voiceFile.tensors.end()) {
        if (voiceFile.tensors.size() != 1) throw LoadError::malformed(shown + ": no emb tensor");
        it = voiceFile.tensors.begin();
    }
    const SafetensorsTensor& emb = it->second;
    if (emb.dtype != "F32" || emb.shape.empty() || emb.shape.back() != arch.dModel) {
        throw LoadError::malformed(shown + ": emb " + smallPackShapeText(emb.shape) + " " + emb.dtype +
                                   ", expected [..., " + std::to_string(arch.dModel) + "] F32");
    }
    PocketTtsSmallConditioning conditioning;
    conditioning.rows.resize(static_cast<std::size_t>(emb.byteCount / 4));
    smallPackDecodeFloats(voiceFile.at(emb), conditioning.rows.size(), conditioning.rows.data());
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
    if (rows == 0) return {};
    std::vector<float> out;
    out.reserve(ids.size() * width);
    for (const int id : ids) {
        const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(id, 0, rows - 1));
        const auto begin = textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * width);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return out;
}

}  // namespace vocalith
