/*
 * Builds file sets in memory or in a temporary folder and registers their bytes on a loopback hub,
 * next to the listing, manifest and pins that describe them. Two routes give a v3 set: one from
 * generated placeholder bytes, one from the kit's runnable models written to disk and read back.
 * Both hash the very strings they register, so content comes first, then the manifest over it, and
 * last the digest of the manifest, which goes into the pins returned to the caller. A third route
 * mirrors a legacy pack folder file by file and returns no pins.
 */
#include "tests/support/kokoro/KokoroV3Hub.hpp"

#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Formats.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace testsupport {
namespace A = vocalith::KokoroAneV3Assets;

namespace {

// Derives the bytes from the path alone, so a test can recompute them. A weight file is never
// shorter than its "content of ..." text, so a small `weightBytes` has no effect. Its bytes then
// step by 131 from the path's length: for a path of 10 characters they run 10, 141, 16 (272 &
// 0xFF). Paths of equal length therefore share one pattern.
std::string v3HubContent(const std::string& path, std::size_t weightBytes) {
    std::string content = "content of " + path;
    if (path.find("weight.bin") != std::string::npos) {
        content.resize(std::max(weightBytes, content.size()));
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131 + path.size()) & 0xFF);
    }
    return content;
}

// Copies the floats in host byte order, which matches the little-endian pack format on a
// little-endian machine. The 130,560 values become 522,240 bytes.
std::string v3HubVoice(int seed) {
    const std::vector<float> values = kokoroVoiceValues(seed);
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string v3HubRead(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files the fetcher requires of a package folder, added where the kit wrote none.
void v3HubCompletePackage(const std::filesystem::path& package) {
    // The trailing slash makes this a prefix that can be joined directly to a file name, as in
    // "KokoroAlbert_32.mlpackage/" + "Manifest.json".
    const std::string folder = package.filename().string() + "/";
    for (const std::string& file : A::requiredPackageFiles(folder)) {
        const std::filesystem::path path = package / file;
        // What the kit wrote must survive, since it is what makes the model runnable; only the
        // gaps get placeholder bytes.
        if (std::filesystem::exists(path)) continue;
        // An output stream does not create folders, so the nested ones have to exist before the
        // file is opened.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << v3HubContent(folder + file, 16);
    }
}

}  // namespace

// The manifest pin is a digest of exactly these bytes. A test that edits `manifest` and serves it
// again has to serialize it here and renew the pin, because even a change of indentation alters
// the digest.
std::string kokoroV3ManifestBytes(const nlohmann::json& manifest) { return manifest.dump(2); }

// Nothing here can be loaded as a model: the packages hold placeholder bytes, which is enough to
// exercise selection, download and digest checks. The hub must outlive the use of the result, but
// the returned maps hold their own copies of the contents.
KokoroV3Served serveKokoroV3(LoopbackHub& hub, vocalith::KokoroAneVariant variant, std::size_t weightBytes) {
    using vocalith::KokoroAneVariant;
    KokoroV3Served served;
    // Starts from the published pins so that the revisions stay real; the digests that depend on
    // generated content are replaced further down, for the served language only.
    served.pins = A::publishedPins();
    const std::string repo = A::repository;
    // Japanese shares the base models of "ANE" with English. Only its default voice, set below,
    // comes from a folder of its own.
    const std::string directory = variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE";
    const std::string code = variant == KokoroAneVariant::english    ? "en"
                             : variant == KokoroAneVariant::mandarin ? "zh"
                                                                     : "ja";

    std::vector<std::string> selectedPaths;
    for (const char* package : {"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                                "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"}) {
        selectedPaths.push_back(std::string(package) + ".mlpackage/Manifest.json");
        selectedPaths.push_back(std::string(package) + ".mlpackage/Data/com.apple.CoreML/weights/weight.bin");
    }
    selectedPaths.push_back("fast/native-source.json");
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& path : selectedPaths) {
        const std::string content =
            path == "fast/native-source.json" ? kokoroNativeSourceJson() : v3HubContent(path, weightBytes);
        served.selected[path] = content;
        hub.addFile(repo, served.pins.assetRevision, A::prefix(variant) + "/" + path, content);
        // Size and digest are taken from the string just registered, so an entry cannot disagree
        // with what the hub serves.
        files.push_back({{"path", path}, {"bytes", content.size()}, {"sha256", LoopbackHub::sha256(content)}});
    }
    // An entry the fetcher does not select, and is not served.
    files.push_back({{"path", "readme.md"}, {"bytes", 5}, {"sha256", LoopbackHub::sha256("hello")}});
    served.manifest = {{"schema_version", 1},
                       {"language", code},
                       {"base",
                        {{"repo_id", repo},
                         {"revision", served.pins.baseRevision},
                         {"directory", directory},
                         {"models", A::originalBaseModels()}}},
                       {"files", files}};
    served.manifestBytes = kokoroV3ManifestBytes(served.manifest);
    hub.addFile(repo, served.pins.assetRevision, A::prefix(variant) + "/manifest.json", served.manifestBytes);

    served.listing = nlohmann::json::array();
    for (const std::string& name : A::originalBaseModels()) {
        const std::string folder = A::basePackagePrefix(name, directory);
        // The prefix ends in a slash, while a directory entry in the listing carries none, so the
        // last character is cut.
        served.listing.push_back({{"type", "directory"}, {"path", folder.substr(0, folder.size() - 1)}});
        for (const std::string& file : A::requiredPackageFiles(folder)) {
            const std::string path = folder + file;
            const std::string content = v3HubContent(path, weightBytes);
            const bool lfs = file.find("weight.bin") != std::string::npos;
            served.base[path] = content;
            hub.addFile(repo, served.pins.baseRevision, path, content, lfs);
            // An entry carries the git blob id of the content. Weight files also get an "lfs"
            // object with the SHA-256, so both ways of stating a digest occur in one listing.
            nlohmann::json entry{
                {"type", "file"}, {"path", path}, {"size", content.size()}, {"oid", LoopbackHub::gitBlobSHA1(content)}};
            if (lfs) entry["lfs"] = {{"oid", LoopbackHub::sha256(content)}, {"size", content.size()}};
            served.listing.push_back(entry);
        }
    }
    // A folder of the base directory that no manifest names.
    served.listing.push_back({{"type", "file"}, {"path", directory + "/Other.mlpackage/Manifest.json"}, {"size", 1}});
    hub.setListing(repo, served.pins.baseRevision, directory, served.listing);

    if (variant == KokoroAneVariant::english) {
        std::string vocab = R"({"a": 1, "b": 2})";
        // Spaces after the closing brace keep the JSON valid while bringing the file to the pinned
        // size. The size pin can thus stay as published, and only the digest is replaced.
        vocab.resize(std::size_t(served.pins.englishVocabBytes), ' ');
        hub.addFile(repo, served.pins.baseRevision, "ANE/vocab.json", vocab);
        served.pins.englishVocabSHA256 = LoopbackHub::sha256(vocab);
        served.defaultVoicePath = "ANE/af_heart.bin";
    } else {
        served.defaultVoicePath =
            variant == KokoroAneVariant::mandarin ? "ANE-zh/voices/zf_001.bin" : "ANE-ja/voices/jf_alpha.bin";
    }
    hub.addFile(repo, served.pins.baseRevision, served.defaultVoicePath, v3HubVoice(3));
    // Has to follow the last change to the manifest. One pin is overwritten, and the other two
    // languages keep their published digests, which this set does not match.
    const std::string digest = LoopbackHub::sha256(served.manifestBytes);
    if (variant == KokoroAneVariant::english) served.pins.englishManifestSHA256 = digest;
    if (variant == KokoroAneVariant::mandarin) served.pins.mandarinManifestSHA256 = digest;
    if (variant == KokoroAneVariant::japanese) served.pins.japaneseManifestSHA256 = digest;
    return served;
}

KokoroV3Served serveKokoroV3Kit(LoopbackHub& hub, vocalith::KokoroAneVariant variant,
                                const std::map<std::string, std::int32_t>& vocab, const KokoroV3KitScript& script) {
    namespace fs = std::filesystem;
    using vocalith::KokoroAneVariant;
    const bool mandarin = variant == KokoroAneVariant::mandarin;
    const std::string directory = mandarin ? "ANE-zh" : "ANE";
    // A copy, because the caller's script is const and the package names below are added to
    // whatever it already lists.
    KokoroV3KitScript packaged = script;
    // Every model the published set ships as a package; the kit compiles none of them.
    for (const char* name :
         {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroVocoder", "KokoroSourceGenerator"})
        packaged.packages.insert(name);
    // Under Mandarin the noise model is left as the script has it, compiled unless the caller
    // names it as a package.
    if (!mandarin) packaged.packages.insert("KokoroNoise_v2");
    for (const std::int64_t b : packaged.albertBuckets) packaged.packages.insert("KokoroAlbert_" + std::to_string(b));
    for (const std::int64_t d : packaged.decoderBuckets)
        packaged.packages.insert("KokoroDecoderPre_" + std::to_string(d));
    const harness::TempFolder source("kokoro-v3-kit");
    writeKokoroV3Root(source.path(), packaged);
    // Runs before any file is read back, so the added files get their manifest or listing entries
    // like the kit's own. Compiled model folders are completed as well, since the loop takes every
    // directory.
    for (const char* folder : {"base", "fast", "decoder"})
        for (const auto& entry : fs::directory_iterator(source / folder))
            if (entry.is_directory()) v3HubCompletePackage(entry.path());

    KokoroV3Served served;
    served.pins = A::publishedPins();
    const std::string repo = A::repository;
    const std::string code = variant == KokoroAneVariant::english ? "en" : mandarin ? "zh" : "ja";
    nlohmann::json files = nlohmann::json::array();
    served.listing = nlohmann::json::array();
    // Registers a file in three places at once: the returned map, the hub at the asset revision,
    // and the manifest's list. It must not be called after the manifest is assembled, because that
    // copies `files`.
    const auto addSelected = [&](const std::string& path, const std::string& content) {
        served.selected[path] = content;
        hub.addFile(repo, served.pins.assetRevision, A::prefix(variant) + "/" + path, content);
        files.push_back({{"path", path}, {"bytes", content.size()}, {"sha256", LoopbackHub::sha256(content)}});
    };
    // Directory iteration has no fixed order, so the manifest's entries may be ordered differently
    // between runs. The pin still fits because it is computed from the bytes of this run.
    for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), source.path()).generic_string();
        const std::string content = v3HubRead(entry.path());
        if (!relative.starts_with("base/")) {
            addSelected(relative, content);
            continue;
        }
        // Drops the five characters of "base/" and puts the hub directory in their place:
        // "base/KokoroAlbert.mlpackage/Manifest.json" becomes
        // "ANE/KokoroAlbert.mlpackage/Manifest.json".
        const std::string path = directory + "/" + relative.substr(5);
        const bool lfs = path.find("weight.bin") != std::string::npos;
        served.base[path] = content;
        hub.addFile(repo, served.pins.baseRevision, path, content, lfs);
        nlohmann::json listed{
            {"type", "file"}, {"path", path}, {"size", content.size()}, {"oid", LoopbackHub::gitBlobSHA1(content)}};
        if (lfs) listed["lfs"] = {{"oid", LoopbackHub::sha256(content)}, {"size", content.size()}};
        served.listing.push_back(listed);
    }
    hub.setListing(repo, served.pins.baseRevision, directory, served.listing);

    const std::string vocabBytes = nlohmann::json(vocab).dump();
    if (variant == KokoroAneVariant::english) {
        hub.addFile(repo, served.pins.baseRevision, "ANE/vocab.json", vocabBytes);
        // Here the vocabulary keeps its natural length, so the size pin is replaced together with
        // the digest.
        served.pins.englishVocabBytes = std::int64_t(vocabBytes.size());
        served.pins.englishVocabSHA256 = LoopbackHub::sha256(vocabBytes);
        served.defaultVoicePath = "ANE/af_heart.bin";
    } else {
        // Other languages carry their vocabulary in the manifest, so this has to come before the
        // manifest is built from `files`.
        addSelected("vocab.json", vocabBytes);
        served.defaultVoicePath = mandarin ? "ANE-zh/voices/zf_001.bin" : "ANE-ja/voices/jf_alpha.bin";
    }
    hub.addFile(repo, served.pins.baseRevision, served.defaultVoicePath, v3HubVoice(3));

    served.manifest = {{"schema_version", 1},
                       {"language", code},
                       {"base",
                        {{"repo_id", repo},
                         {"revision", served.pins.baseRevision},
                         {"directory", directory},
                         {"models", A::originalBaseModels()}}},
                       {"files", files}};
    served.manifestBytes = kokoroV3ManifestBytes(served.manifest);
    hub.addFile(repo, served.pins.assetRevision, A::prefix(variant) + "/manifest.json", served.manifestBytes);
    const std::string digest = LoopbackHub::sha256(served.manifestBytes);
    if (variant == KokoroAneVariant::english) served.pins.englishManifestSHA256 = digest;
    if (mandarin) served.pins.mandarinManifestSHA256 = digest;
    if (variant == KokoroAneVariant::japanese) served.pins.japaneseManifestSHA256 = digest;
    return served;
}

void serveKokoroPack(LoopbackHub& hub, const std::string& subFolder, const KokoroKitScript& script) {
    // Process id and sub-folder in the name keep parallel test processes, and packs of different
    // languages, out of each other's files.
    const std::filesystem::path source =
        std::filesystem::temp_directory_path() / ("kokoro-pack-" + std::to_string(::getpid()) + "-" + subFolder);
    // Clears what an earlier process with the same id may have left, which would otherwise be
    // served as part of this pack.
    std::filesystem::remove_all(source);
    writeKokoroPack(source, subFolder, script);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        hub.addFile("Quorvane/kokoro-82m-coreml", "main",
                    subFolder + "/" + std::filesystem::relative(entry.path(), source).generic_string(), content);
    }
    std::filesystem::remove_all(source);
}

}  // namespace testsupport
