/*
 * Decodes and judges the data that the v3 asset code works from, without touching disk or network.
 * Manifests and hub listings are read by strict member helpers that throw on a wrong type instead
 * of converting. The decoded entries then pass through path checks, selection and digest matching.
 * Decoding alone approves nothing: a Manifest has to go through selectedFiles, which judges its
 * schema version and paths. The voice functions check names and bytes, and turn the JSON form into
 * the binary one.
 */
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Formats.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "platform/crypto/Digest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace vocalith::KokoroAneV3Assets {
namespace {

using nlohmann::json;
using platform::crypto::Digest;

// Returns a reference into `object`, which must outlive its use. A missing key throws from at() as
// out_of_range, a value that is no object as type_error.
const json& v3Member(const json& object, const char* key) {
    if (!object.is_object())
        throw json::type_error::create(302, std::string("type must be object for key ") + key, &object);
    return object.at(key);
}

std::string v3String(const json& object, const char* key) {
    const json& value = v3Member(object, key);
    if (!value.is_string())
        throw json::type_error::create(302, std::string("type must be string for key ") + key, &value);
    return value.get<std::string>();
}

// Takes whole numbers only: 5 passes, 5.0 does not. An unsigned value above the signed maximum is
// refused because the conversion would wrap; 9223372036854775808 would come out negative.
std::int64_t v3Integer(const json& value, const char* key) {
    if (!value.is_number_integer())
        throw json::type_error::create(302, std::string("type must be an integer for key ") + key, &value);
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw json::out_of_range::create(406, std::string("number does not fit in Int for key ") + key, &value);
    return value.get<std::int64_t>();
}

const json& v3Array(const json& object, const char* key) {
    const json& value = v3Member(object, key);
    if (!value.is_array())
        throw json::type_error::create(302, std::string("type must be array for key ") + key, &value);
    return value;
}

// A negative byte count is not refused here; it can never equal a content length, so such an entry
// matches nothing.
File v3DecodeFile(const json& value) {
    return File{v3String(value, "path"), v3Integer(v3Member(value, "bytes"), "bytes"), v3String(value, "sha256")};
}

// substr stops at the end of the text, so a text shorter than `lead` compares unequal and needs no
// length check. v3EndsWith does need one, or its subtraction would wrap.
bool v3StartsWith(std::string_view text, std::string_view lead) { return text.substr(0, lead.size()) == lead; }
bool v3EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Packages the pipeline's manifest must carry, written without ".mlpackage"; selectedFiles looks
// for the Manifest.json inside each.
const std::array<std::string_view, 5> requiredV3Packages{"fast/KokoroAlbert_32", "fast/KokoroAlbert_64",
                                                         "fast/KokoroSourceGenerator", "decoder/KokoroDecoderPre_120",
                                                         "decoder/KokoroDecoderPre_200"};

}  // namespace

// A refusal by parseHubJson is rewrapped as a download failure, while wrong or missing members
// surface as the JSON library's own exceptions. Members not named here are ignored.
Manifest decodeManifest(std::string_view bytes) {
    json top;
    try {
        top = parseHubJson(bytes, "manifest.json", HubFileKinds::modelManifest);
    } catch (const HubFileError& refused) {
        throw KokoroAneError::downloadFailed(std::string("Invalid v3 manifest: ") + refused.what());
    }
    Manifest manifest;
    manifest.schemaVersion = v3Integer(v3Member(top, "schema_version"), "schema_version");
    manifest.language = v3String(top, "language");
    const json& base = v3Member(top, "base");
    manifest.base.repoId = v3String(base, "repo_id");
    manifest.base.revision = v3String(base, "revision");
    manifest.base.directory = v3String(base, "directory");
    for (const json& model : v3Array(base, "models")) {
        if (!model.is_string()) throw json::type_error::create(302, "type must be string for key models", &model);
        manifest.base.models.push_back(model.get<std::string>());
    }
    for (const json& file : v3Array(top, "files")) manifest.files.push_back(v3DecodeFile(file));
    return manifest;
}

// size, oid and lfs may be absent or null and then stay unset, but a value of the wrong type
// throws. What an unset field means is left to the matching functions.
TreeFile decodeTreeFile(const json& value) {
    TreeFile file;
    file.type = v3String(value, "type");
    file.path = v3String(value, "path");
    if (value.contains("size") && !value.at("size").is_null()) file.size = v3Integer(value.at("size"), "size");
    if (value.contains("oid") && !value.at("oid").is_null()) file.oid = v3String(value, "oid");
    if (value.contains("lfs") && !value.at("lfs").is_null()) file.lfs = TreeFile::LFS{v3String(value.at("lfs"), "oid")};
    return file;
}

// The callback fills `files` as entries are parsed; the returned `top` serves only to check that
// the outermost value is an array.
std::vector<TreeFile> decodeTreeFiles(std::string_view bytes) {
    std::vector<TreeFile> files;
    const HubJsonTable entries{
        {}, false, [&files](std::string, json value) { files.push_back(decodeTreeFile(value)); }};
    const json top = parseHubJson(bytes, "base-index-v3.json", HubFileKinds::metadata, {&entries, 1});
    if (!top.is_array()) throw json::type_error::create(302, "type must be array", &top);
    return files;
}

std::string encodeTreeFiles(const std::vector<TreeFile>& files) {
    // Starts as an array so that an empty list is written as "[]". A default value would be
    // written as "null", which decodeTreeFiles refuses.
    json out = json::array();
    for (const TreeFile& file : files) {
        json entry{{"type", file.type}, {"path", file.path}};
        // Unset fields are left out, not written as null; decodeTreeFile reads both the same way,
        // so a list survives the round trip.
        if (file.size) entry["size"] = *file.size;
        if (file.oid) entry["oid"] = *file.oid;
        if (file.lfs) entry["lfs"] = json{{"oid", file.lfs->oid}};
        out.push_back(std::move(entry));
    }
    return out.dump();
}

// The names as a manifest's base section writes them. Some folders on the hub are called
// differently; basePackagePrefix does that mapping.
const std::vector<std::string>& originalBaseModels() {
    static const std::vector<std::string> models{"KokoroAlbert",  "KokoroPostAlbert", "KokoroAlignment",
                                                 "KokoroProsody", "KokoroNoise_v2",   "KokoroVocoder",
                                                 "KokoroTail"};
    return models;
}

bool matches(std::string_view content, const File& file) {
    // The size first: a file of the wrong length costs no digest.
    if (std::int64_t(content.size()) != file.bytes) return false;
    return Digest::hex(Digest::Algorithm::sha256, content) == file.sha256;
}

// Computes git's blob id, a SHA-1 over "blob ", the decimal length, a zero byte and the content.
// For 12 bytes of content the header "blob 12" has 7 characters and 8 are hashed; the additional
// one is the terminator std::string keeps after its text.
std::string gitBlobId(std::string_view content) {
    Digest digest(Digest::Algorithm::sha1);
    const std::string header = "blob " + std::to_string(content.size());
    digest.update(std::string_view(header.data(), header.size() + 1));  // the NUL ends the header
    digest.update(content);
    return digest.finalizeHex();
}

// Follows the same order as the check of local files: the size, then the LFS digest, then the git
// blob id. The two must stay in step, or a file accepted after download would be fetched again on
// the next run.
bool matches(std::string_view content, const TreeFile& file) {
    if (!file.size || *file.size != std::int64_t(content.size())) return false;
    if (file.lfs) return Digest::hex(Digest::Algorithm::sha256, content) == file.lfs->oid;
    if (file.oid) return gitBlobId(content) == *file.oid;
    return false;
}

// Accepts plain relative paths with forward slashes. Empty pieces are refused, which covers "a//b"
// and a trailing slash as in "a/", and so are "." and "..". Refusing "%" keeps an encoded ".."
// from slipping past the comparison of pieces.
void validatePath(std::string_view path) {
    bool unsafe = path.empty() || path.front() == '/' || path.find_first_of("\\?#%") != std::string_view::npos;
    std::size_t start = 0;
    while (!unsafe) {
        const std::size_t end = path.find('/', start);
        const std::string_view piece = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        unsafe = piece.empty() || piece == "." || piece == "..";
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (unsafe) throw KokoroAneError::downloadFailed("Unsafe asset path: " + std::string(path));
}

// Keeps what the pipeline loads and ignores other entries, then requires the selection to be
// complete. The order of the manifest is preserved.
std::vector<File> selectedFiles(const Manifest& manifest) {
    if (manifest.schemaVersion != 1) throw KokoroAneError::downloadFailed("Unsupported v3 manifest");
    // Every path is checked, selected or not: a manifest carrying an unsafe path is not trusted.
    for (const File& file : manifest.files) validatePath(file.path);
    std::vector<File> selection;
    for (const File& file : manifest.files) {
        const std::string_view path = file.path;
        const bool package = (v3StartsWith(path, "fast/") || v3StartsWith(path, "decoder/")) &&
                             path.find(".mlpackage/") != std::string_view::npos;
        // A .bin file at the top level counts as a shipped voice; one inside a folder is taken
        // only as part of a package.
        const bool shippedVoice = path.find('/') == std::string_view::npos && v3EndsWith(path, ".bin");
        if (package || path == "fast/native-source.json" || path == "vocab.json" || shippedVoice)
            selection.push_back(file);
    }
    // The views point into `selection`, which must not change from here on.
    std::set<std::string_view> paths;
    for (const File& file : selection) paths.insert(file.path);
    // A path listed twice makes the set smaller than the selection, for example 19 against 20, and
    // the manifest is refused.
    bool complete = !selection.empty() && paths.size() == selection.size() && paths.contains("fast/native-source.json");
    for (const std::string_view package : requiredV3Packages)
        complete = complete && paths.contains(std::string(package) + ".mlpackage/Manifest.json");
    if (!complete) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    return selection;
}

// Maps a model name to its folder on the hub, slash included: "KokoroTail" in "ANE" gives
// "ANE/KokoroTail_v2.mlmodelc/". KokoroNoise_v2 depends on the directory: compiled in "ANE-zh", a
// source package in "ANE".
std::string basePackagePrefix(std::string_view name, std::string_view directory) {
    std::string renamed(name);
    if (renamed == "KokoroProsody") renamed = "KokoroProsody_v2";
    if (renamed == "KokoroTail") renamed = "KokoroTail_v2";
    const bool compiled = renamed == "KokoroProsody_v2" || renamed == "KokoroTail_v2" ||
                          (renamed == "KokoroNoise_v2" && directory == "ANE-zh");
    return std::string(directory) + "/" + renamed + (compiled ? ".mlmodelc/" : ".mlpackage/");
}

// Expects the folder with its trailing slash, as basePackagePrefix returns it; without the slash a
// compiled folder would get the source package's list.
const std::vector<std::string>& requiredPackageFiles(std::string_view packageFolder) {
    static const std::vector<std::string> compiled{"coremldata.bin", "model.mil", "weights/weight.bin"};
    static const std::vector<std::string> source{"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                                                 "Data/com.apple.CoreML/weights/weight.bin"};
    return v3EndsWith(packageFolder, ".mlmodelc/") ? compiled : source;
}

// The name needs a lead of its language and nothing but lower-case letters, digits and
// underscores, which rules out slashes and dots before it becomes part of a path. "zf_001" passes
// for Mandarin and fails for English.
void validateVoice(std::string_view voice, KokoroAneVariant variant) {
    std::vector<std::string_view> prefixes;
    switch (variant) {
        case KokoroAneVariant::english: prefixes = {"af_", "am_", "bf_", "bm_"}; break;
        case KokoroAneVariant::mandarin: prefixes = {"zf_", "zm_"}; break;
        case KokoroAneVariant::japanese: prefixes = {"jf_", "jm_"}; break;
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french: throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
    }
    const bool prefixed =
        std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view lead) { return v3StartsWith(voice, lead); });
    const bool plain = std::all_of(voice.begin(), voice.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'); });
    if (!prefixed || !plain)
        throw KokoroAneError::invalidVoicePack("Voice '" + std::string(voice) + "' does not belong to " +
                                               std::string(rawValue(variant)));
}

// Wants the exact length and finite values throughout. The length is a multiple of 4, so the
// four-byte reads end exactly at the end of the data.
bool validVoiceData(std::string_view bytes) {
    if (bytes.size() != voiceFileBytes) return false;
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes.data() + at, 4);
        // A float whose exponent bits are all set is an infinity or a NaN. 1.0 is 0x3F800000 and
        // passes.
        if ((bits & 0x7F800000u) == 0x7F800000u) return false;
    }
    return true;
}

// Builds the binary form in two passes. The callback checks the type and range of each member
// while the text is read; then rows 1 to 510 are appended in order, whatever order the text had
// them in.
std::string decodeEnglishVoice(std::string_view bytes) {
    // Every value must decode as an array of 32-bit floats, rows or not.
    const auto floats = [](const std::string& key, const json& value) {
        if (!value.is_array()) throw json::type_error::create(302, "type must be array for key " + key, &value);
        for (const json& number : value) {
            if (!number.is_number()) throw json::type_error::create(302, "type must be number for key " + key, &number);
            const double wide = number.get<double>();
            // Compared as double, before narrowing: 1e39 is a fine double but lies beyond the
            // largest float, about 3.4e38.
            if (std::isfinite(wide) && std::fabs(wide) > double(std::numeric_limits<float>::max()))
                throw json::out_of_range::create(406, "number does not fit in Float for key " + key, &number);
        }
    };
    const std::optional<std::vector<json>> rows = kokoroJsonVoiceRows(bytes, floats);
    if (!rows) throw json::type_error::create(302, "type must be object", nullptr);
    std::string out;
    out.reserve(voiceFileBytes);
    for (int row = 1; row <= 510; ++row) {
        const json& found = (*rows)[std::size_t(row - 1)];
        // A row the text does not have is null, whose size is 0, so it fails here like a row of
        // the wrong length.
        bool good = found.size() == 256;
        if (good) {
            for (const json& number : found) {
                const float value = number.get<float>();
                if (!std::isfinite(value)) {
                    good = false;
                    break;
                }
                // Each value adds its 4 raw bytes, so a complete run yields 510 × 256 × 4 = 522240
                // bytes, the length validVoiceData expects.
                out.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        }
        if (!good) throw KokoroAneError::invalidVoicePack("Invalid English voice row " + std::to_string(row));
    }
    return out;
}

}  // namespace vocalith::KokoroAneV3Assets
