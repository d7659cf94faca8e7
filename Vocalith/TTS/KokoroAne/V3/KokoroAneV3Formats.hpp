#pragma once
// The records of the v3 asset set (the per-language manifest, the hub's tree entries and the
// stored base index) and the checks made before any byte of it is trusted: content matching by
// size then digest, path safety, the choice of manifest entries, the base package folders, voice
// names and voice files. Nothing here touches the network or the file system.
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::KokoroAneV3Assets {

struct File {
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;
};

struct Manifest {
    struct Base {
        std::string repoId;
        std::string revision;
        std::string directory;
        std::vector<std::string> models;
    };
    std::int64_t schemaVersion = 0;
    std::string language;
    Base base;
    std::vector<File> files;
};

struct TreeFile {
    struct LFS {
        std::string oid;
    };
    std::string type;
    std::string path;
    std::optional<std::int64_t> size;
    std::optional<std::string> oid;
    std::optional<LFS> lfs;
};

// Decoding raises nlohmann's errors for a missing key or a wrong JSON type; other keys are ignored.
// The text is held to the caps of its kind of hub file: a manifest's refusal is
// KokoroAneError::downloadFailed("Invalid v3 manifest: …"), a stored index's HubFileError.
Manifest decodeManifest(std::string_view bytes);
TreeFile decodeTreeFile(const nlohmann::json& value);
std::vector<TreeFile> decodeTreeFiles(std::string_view bytes);
// The stored index form: the same keys, an absent optional field left out.
std::string encodeTreeFiles(const std::vector<TreeFile>& files);

// The seven base model names every manifest must name, no more and no fewer.
const std::vector<std::string>& originalBaseModels();

bool matches(std::string_view content, const File& file);
bool matches(std::string_view content, const TreeFile& file);
// Git's blob identifier of the content: SHA-1 over "blob ", the size in decimal, NUL, the content.
std::string gitBlobId(std::string_view content);

// KokoroAneError::downloadFailed("Unsafe asset path: " + path) for an empty or absolute path, a
// backslash, "?", "#", "%", or an empty, "." or ".." segment.
void validatePath(std::string_view path);
std::vector<File> selectedFiles(const Manifest& manifest);
std::string basePackagePrefix(std::string_view name, std::string_view directory);
// The files that make a package folder complete: a compiled bundle's when it ends ".mlmodelc/".
const std::vector<std::string>& requiredPackageFiles(std::string_view packageFolder);

void validateVoice(std::string_view voice, KokoroAneVariant variant);
bool validVoiceData(std::string_view bytes);
// The binary voice file of a JSON voice, read as kokoroJsonVoiceRows reads it: nlohmann's errors
// for a value that is no array of 32-bit floats, KokoroAneError::invalidVoicePack for text beyond
// the caps or a row missing, short, long or not finite.
std::string decodeEnglishVoice(std::string_view bytes);

inline constexpr std::size_t voiceFileBytes = 510 * 256 * 4;

}  // namespace vocalith::KokoroAneV3Assets
