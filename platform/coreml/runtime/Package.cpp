/*
 * Turns a model package on disk into a compiled bundle in a fresh temporary folder. The manifest
 * is read first to find the root model item, whose path is split and then checked component by
 * component against the file system. The model is decoded, printed as program text and parsed
 * back, and its weights are listed, before anything is written. The checks in the helpers throw
 * MLModelError with the prefix `where`, which the compile function builds once and hands down. A
 * failure during the writing phase removes the temporary folder with all it holds.
 */
#include "platform/coreml/runtime/Package.hpp"

#include "platform/coreml/BundleFile.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ModelMessage.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/Printer.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/FileDescriptor.hpp"
#include "platform/host/Folders.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace coreml {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A path relative to the package's Data folder, as a manifest item names it: its components,
// none of them empty, "." or "..", and no absolute path.
std::vector<std::string> itemComponents(const std::string& path, const std::string& where) {
    // A leading slash has to be refused here, since the loop below drops empty components and
    // would read "/a" as "a". A NUL would end the path early once lstat gets it as a C string, so
    // the path checked would not be the one named.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos ||
        path.find('\\') != std::string::npos)
        throw MLModelError(MLModelError::Kind::generic, where + "the item path \"" + path + "\" leaves the package");
    std::vector<std::string> components;
    size_t start = 0;
    // `end` is at most the size, so `start` passes the size after the last piece and the loop
    // ends. "a//b/." is cut into "a", "", "b" and ".", of which "a" and "b" are kept.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string component = path.substr(start, end - start);
        // Refused even where it would stay inside, as in "a/../b": no component is ever resolved
        // against an earlier one.
        if (component == "..")
            throw MLModelError(MLModelError::Kind::generic,
                               where + "the item path \"" + path + "\" leaves the package");
        if (!component.empty() && component != ".") components.push_back(component);
        start = end + 1;
    }
    // Reached by paths such as "." or "./", which pass the checks above but leave no component.
    if (components.empty())
        throw MLModelError(MLModelError::Kind::generic, where + "the item path \"" + path + "\" names no file");
    return components;
}

// The kind of what stands at `path`, never following a link.
enum class Entry { absent, folder, file, link, other };
Entry entryAt(const fs::path& path) {
    struct stat status {};
    // Any failure of lstat reads as absent, so a folder that may not be searched looks to the
    // callers like one that is missing.
    if (::lstat(path.c_str(), &status) != 0) return Entry::absent;
    if (S_ISLNK(status.st_mode)) return Entry::link;
    if (S_ISDIR(status.st_mode)) return Entry::folder;
    if (S_ISREG(status.st_mode)) return Entry::file;
    return Entry::other;
}

// `root` joined with `components`, every folder on the way a real folder (no link) and the last
// one a regular file.
fs::path checkedFile(const fs::path& root, const std::vector<std::string>& components, const std::string& where,
                     const std::string& label) {
    // Extends the path by one component per turn and looks at each prefix, because lstat on the
    // whole path would follow links in its middle. For {"Data", "a", "b"}, "Data" and "Data/a"
    // must be folders and "Data/a/b" a file. The root itself is not examined.
    fs::path path = root;
    for (size_t i = 0; i < components.size(); ++i) {
        path /= components[i];
        const Entry entry = entryAt(path);
        const bool last = i + 1 == components.size();
        // A missing entry counts as a malformed package and is generic; an entry of the wrong kind
        // is an io failure.
        if (entry == Entry::absent) throw MLModelError(MLModelError::Kind::generic, where + "it has no " + label);
        if (entry == Entry::link)
            throw MLModelError(MLModelError::Kind::io, where + label + " lies behind the link " + path.string());
        if (!last && entry != Entry::folder)
            throw MLModelError(MLModelError::Kind::io, where + path.string() + " is no folder");
        if (last && entry != Entry::file)
            throw MLModelError(MLModelError::Kind::io, where + label + " is not a regular file");
    }
    return path;
}

// The type is tested before the value is taken, so that a missing or non-text entry ends as an
// MLModelError naming the key and not as an exception of the JSON library.
std::string manifestText(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key) || !object.at(key).is_string())
        throw MLModelError(MLModelError::Kind::generic, where + "Manifest.json has no text \"" + key + "\"");
    return object.at(key).get<std::string>();
}

// Folds only A to Z and by hand, which keeps the result independent of the locale; all other bytes
// must be equal.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The root model item's path inside Data/, from Manifest.json.
std::string rootItemPath(const fs::path& package, const std::string& where) {
    // The manifest goes through the same walk as the model file, so a link in its place is refused
    // before it is read.
    const fs::path manifestPath = checkedFile(package, {"Manifest.json"}, where, "Manifest.json");
    const json manifest = parseBundleJson(readBundleFile(manifestPath, kMaxManifestBytes, where, "Manifest.json"),
                                          where, "Manifest.json");
    if (!manifest.is_object()) throw MLModelError(MLModelError::Kind::generic, where + "Manifest.json holds no object");
    const std::string version = manifestText(manifest, "fileFormatVersion", where);
    // Index of the first character that is no digit, or npos if there is none. "1.0.0" gives 1 and
    // has a dot there, and "1" gives npos: both pass. ".1" gives 0 and "1a" has a letter at 1:
    // both are refused.
    const size_t digits = version.find_first_not_of("0123456789");
    if (digits == 0 || version.empty() || (digits != std::string::npos && version[digits] != '.'))
        throw MLModelError(MLModelError::Kind::generic,
                           where + "Manifest.json has the malformed version \"" + version + "\"");
    // "1.0.0" is read; a newer major version may lay the package out otherwise.
    uint64_t major = 0;
    // Reads just the digits before the first dot. A major number too large for 64 bits sets
    // `failure` and is then reported as newer, the same as a 2 would be.
    const auto [end, failure] = std::from_chars(
        version.data(), version.data() + (digits == std::string::npos ? version.size() : digits), major);
    (void)end;
    if (failure != std::errc() || major > 1)
        throw MLModelError(MLModelError::Kind::backendUnavailable,
                           where + "Manifest.json is of version " + version + ", newer than this runtime reads");
    const std::string root = manifestText(manifest, "rootModelIdentifier", where);
    if (!manifest.contains("itemInfoEntries") || !manifest.at("itemInfoEntries").is_object())
        throw MLModelError(MLModelError::Kind::generic, where + "Manifest.json has no item entries");
    const json& items = manifest.at("itemInfoEntries");
    const json* item = nullptr;
    // An exact match wins. Only without one are the keys compared regardless of case, and if
    // several match, the last one visited is taken.
    if (items.contains(root)) {
        item = &items.at(root);
    } else {
        // Identifiers are UUIDs, written in either case.
        for (const auto& [key, value] : items.items())
            if (sameIgnoringCase(key, root)) item = &value;
    }
    if (!item || !item->is_object())
        throw MLModelError(MLModelError::Kind::generic,
                           where + "Manifest.json's root identifier \"" + root + "\" names no item");
    return manifestText(*item, "path", where);
}

// `data` as the file of "weights/" it is copied to: a regular file, opened without following a
// link and without waiting on a FIFO.
void copyWeightFile(const fs::path& from, const fs::path& to, const std::string& where) {
    // Maps the error codes of the copy to messages that name the weight file; a code not singled
    // out here keeps the system's own text.
    try {
        platform::copyBoundedFile(from, to, kMaxWeightFileBytes, platform::FinalLink::refuse);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::not_supported || e.code() == std::errc::is_a_directory)
            throw MLModelError(MLModelError::Kind::io, where + from.string() + " is not a regular file");
        if (e.code() == std::errc::file_too_large)
            throw MLModelError(MLModelError::Kind::io, where + from.string() + " is larger than " +
                                                           std::to_string(kMaxWeightFileBytes) + " bytes");
        throw MLModelError(MLModelError::Kind::io, where + "cannot copy " + from.string() + ": " + e.code().message());
    }
}

// Every entry under `folder`, which must be folders and regular files only: a link could reach any
// file of the system, a FIFO would block the copy.
std::vector<fs::path> weightEntries(const fs::path& folder, const std::string& where) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    // A failing increment sets `error` and turns the iterator into the end iterator, so the loop
    // stops either way and the cause has to be told apart afterwards. A link is refused by entryAt
    // before the iterator could move past it.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const Entry entry = entryAt(it->path());
        if (entry != Entry::folder && entry != Entry::file)
            throw MLModelError(MLModelError::Kind::io,
                               where + it->path().string() + " is neither a folder nor a regular file");
        // The iterator yields a folder before its contents. The copy relies on this order: it
        // creates each folder before the files that go into it.
        entries.push_back(fs::relative(it->path(), folder));
    }
    // Covers a folder that cannot be opened as well as a step that fails; without it a listing cut
    // short would pass for a complete one.
    if (error) throw MLModelError(MLModelError::Kind::io, where + "cannot list " + folder.string());
    return entries;
}

// The shape becomes a text, not a JSON array: {1, 3} gives "[1, 3]" and an empty shape "[]".
std::string shapeJsonText(const runtime::Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// An unlisted code yields an empty text, which featureJson takes as the sign to leave out
// "dataType".
const char* dataTypeName(int64_t code) {
    switch (code) {
        case 65568: return "Float32";
        case 65600: return "Double";
        case 65552: return "Float16";
        case 131104: return "Int32";
        case 131080: return "Int8";
        default: return "";
    }
}

// Flags are written as the texts "1" and "0", not as JSON booleans. Features other than MultiArray
// and State stop after the common entries, as the shape entries are written for those two alone.
json featureJson(const runtime::SpecifiedFeature& feature) {
    json entry = {{"name", feature.name},
                  {"type", feature.type.empty() ? "Invalid" : feature.type},
                  {"isOptional", feature.optional ? "1" : "0"}};
    if (!feature.shortDescription.empty()) entry["shortDescription"] = feature.shortDescription;
    if (feature.type != "MultiArray" && feature.type != "State") return entry;
    if (*dataTypeName(feature.dataType)) entry["dataType"] = dataTypeName(feature.dataType);
    entry["shape"] = shapeJsonText(feature.shape);
    // Either form of flexibility sets the flag, but if both are present only the enumerated shapes
    // are written.
    const bool flexible = !feature.enumeratedShapes.empty() || !feature.shapeRange.empty();
    entry["hasShapeFlexibility"] = flexible ? "1" : "0";
    if (!feature.enumeratedShapes.empty()) {
        std::string text = "[";
        for (size_t i = 0; i < feature.enumeratedShapes.size(); ++i)
            text += (i ? ", " : "") + shapeJsonText(feature.enumeratedShapes[i]);
        entry["enumeratedShapes"] = text + "]";
    } else if (!feature.shapeRange.empty()) {
        // Each dimension's bounds are written as a two-element shape: a range of 1 to 8 followed
        // by a fixed 3 to 3 gives "[[1, 8], [3, 3]]".
        std::string text = "[";
        for (size_t i = 0; i < feature.shapeRange.size(); ++i)
            text += (i ? ", " : "") + shapeJsonText({feature.shapeRange[i].first, feature.shapeRange[i].second});
        entry["shapeRange"] = text + "]";
    }
    return entry;
}

json schemaJson(const std::vector<runtime::SpecifiedFeature>& features) {
    json list = json::array();
    for (const auto& feature : features) list.push_back(featureJson(feature));
    return list;
}

// metadata.json as the compiler summarises the description: the default function's features at
// the top level, and a multi-function model's list of functions.
std::string metadataText(const runtime::ModelMessage& model) {
    // The pointers start at the model's own features and move to those of the default function if
    // one bears that name; if none does, they stay. They point into `model` and so avoid copying
    // the lists.
    const std::vector<runtime::SpecifiedFeature>* inputs = &model.inputs;
    const std::vector<runtime::SpecifiedFeature>* outputs = &model.outputs;
    const std::vector<runtime::SpecifiedFeature>* states = &model.states;
    for (const auto& function : model.functions) {
        if (function.name != model.defaultFunctionName) continue;
        inputs = &function.inputs;
        outputs = &function.outputs;
        states = &function.states;
    }
    json object = {{"metadataOutputVersion", "3.0"},
                   {"specificationVersion", model.formatVersion},
                   {"modelType", {{"name", "MLModelType_mlProgram"}}},
                   {"inputSchema", schemaJson(*inputs)},
                   {"outputSchema", schemaJson(*outputs)},
                   {"userDefinedMetadata", model.userDefined}};
    // From here on an empty value leaves its key out altogether, so a reader must treat these keys
    // as optional.
    if (!states->empty()) object["stateSchema"] = schemaJson(*states);
    if (!model.author.empty()) object["author"] = model.author;
    if (!model.shortDescription.empty()) object["shortDescription"] = model.shortDescription;
    if (!model.version.empty()) object["version"] = model.version;
    if (!model.license.empty()) object["license"] = model.license;
    if (!model.defaultFunctionName.empty()) object["defaultFunctionName"] = model.defaultFunctionName;
    // Every function's own features too: the loader describes the others by them.
    if (!model.functions.empty()) {
        json functions = json::array();
        for (const auto& function : model.functions) {
            json entry = {{"name", function.name},
                          {"inputSchema", schemaJson(function.inputs)},
                          {"outputSchema", schemaJson(function.outputs)}};
            if (!function.states.empty()) entry["stateSchema"] = schemaJson(function.states);
            functions.push_back(std::move(entry));
        }
        object["functions"] = std::move(functions);
    }
    // The document is an array with this one object in it, indented by two spaces.
    return json::array({object}).dump(2);
}

// O_EXCL makes an existing file an error, so nothing is ever overwritten, and O_NOFOLLOW refuses a
// link as the last component.
void writeWholeFile(const fs::path& path, const std::string& bytes, const std::string& where) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw MLModelError(MLModelError::Kind::io, where + "cannot write " + path.string());
    const int error = platform::writeAll(fd, bytes.data(), bytes.size());
    // close stands first in the condition so that the descriptor is released even if writing
    // failed. Its own result counts too, because a write error may be reported only on closing.
    if (::close(fd) != 0 || error != 0)
        throw MLModelError(MLModelError::Kind::io, where + "cannot write " + path.string());
}

}  // namespace

fs::path compileProgramPackage(const fs::path& source) {
    const std::string where = "Cannot compile the model " + source.string() + ": ";
    std::error_code error;
    // Resolves links on the way to the package, so a package may itself be reached through one;
    // the checks that follow refuse links inside it. A path without a stem, such as "/", could not
    // name the bundle.
    const fs::path package = fs::canonical(source, error);
    if (error || !package.has_stem()) throw MLModelError(MLModelError::Kind::io, where + "it cannot be resolved");
    if (entryAt(package) != Entry::folder) throw MLModelError(MLModelError::Kind::io, where + "it is no folder");

    // "Data" goes in front of the components after they were checked, so the item path is always
    // taken relative to that folder.
    std::vector<std::string> components = {"Data"};
    for (auto& component : itemComponents(rootItemPath(package, where), where))
        components.push_back(std::move(component));
    const fs::path modelFile = checkedFile(package, components, where, "the root model item");
    const std::string bytes =
        readBundleFile(modelFile, runtime::kMaxModelMessageBytes, where, modelFile.filename().string());

    runtime::ModelMessage model;
    std::string text;
    try {
        model = runtime::decodeModelMessage(bytes);
        if (model.program.functions.empty()) runtime::failMalformed("model.mlmodel holds no function");
        text = runtime::printProgram(model.program);
        // What the loader will read must read: a fault is the package's, named now.
        runtime::parseProgram(text);
    } catch (const runtime::RuntimeFailure& e) {
        // The kind is passed on unchanged, so a model that is malformed stays distinct from one
        // that is not supported.
        throw MLModelError(e.kind(), where + e.what());
    } catch (const std::bad_alloc&) {
        throw MLModelError(MLModelError::Kind::generic, where + "out of memory while reading the model");
    }

    // `@model_path` is the folder holding the model: its weights/ becomes the bundle's.
    const fs::path weights = modelFile.parent_path() / "weights";
    // A package without weights is valid, and its bundle then gets no weights folder.
    const Entry weightsEntry = entryAt(weights);
    if (weightsEntry == Entry::link || (weightsEntry != Entry::absent && weightsEntry != Entry::folder))
        throw MLModelError(MLModelError::Kind::io, where + "its weights " + weights.string() + " are no folder");
    const std::vector<fs::path> entries =
        weightsEntry == Entry::folder ? weightEntries(weights, where) : std::vector<fs::path>{};

    // mkdtemp replaces the six X in place, hence the writable string. From then on it holds the
    // real folder name, which the clean-up below needs.
    std::string folderTemplate = (platform::temporaryDirectory() / "coreml-compiled-XXXXXX").string();
    if (!::mkdtemp(folderTemplate.data()))
        throw MLModelError(MLModelError::Kind::io, where + "cannot make a temporary folder");
    // "Name.mlpackage" becomes "Name.mlmodelc".
    const fs::path bundle = fs::path(folderTemplate) / (package.stem().string() + ".mlmodelc");
    try {
        // create_directory returns false without an error if the folder already exists, so both
        // results are tested.
        if (!fs::create_directory(bundle, error) || error)
            throw MLModelError(MLModelError::Kind::io, where + "cannot make " + bundle.string());
        writeWholeFile(bundle / "model.mil", text, where);
        writeWholeFile(bundle / "metadata.json", metadataText(model), where);
        writeWholeFile(bundle / "coremldata.bin", model.descriptionBytes, where);
        if (weightsEntry == Entry::folder) {
            if (!fs::create_directory(bundle / "weights", error) || error)
                throw MLModelError(MLModelError::Kind::io, where + "cannot make " + (bundle / "weights").string());
            for (const auto& entry : entries) {
                // The list holds paths only, so the kind is looked up again here.
                if (entryAt(weights / entry) == Entry::folder) {
                    if (!fs::create_directory(bundle / "weights" / entry, error) || error)
                        throw MLModelError(MLModelError::Kind::io,
                                           where + "cannot make " + (bundle / "weights" / entry).string());
                } else {
                    copyWeightFile(weights / entry, bundle / "weights" / entry, where);
                }
            }
        }
    } catch (...) {
        // Removes the temporary folder, not just the bundle inside it. The form taking an error
        // code is used so that a failing removal does not replace the exception being passed on.
        fs::remove_all(folderTemplate, error);
        throw;
    }
    // After success the temporary folder stays, and nothing here removes it later.
    return bundle;
}

}  // namespace coreml
