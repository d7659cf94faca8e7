#include "Vocalith/Decision/CuaS1FormsPackage.hpp"

#include "Vocalith/Decision/CuaS1FormsError.hpp"
#include "platform/host/Folders.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

void copyResolvingLinks(const fs::path& from, const fs::path& to, const std::set<std::string>& ancestors) {
    const fs::path source = fs::canonical(from);
    const fs::file_status status = fs::status(source);
    if (fs::is_directory(status)) {
        if (ancestors.contains(source.string()))
            throw CuaS1FormsError::invalidModel("Package contains a symbolic-link cycle");
        fs::create_directory(to);
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        std::set<std::string> inner = ancestors;
        inner.insert(source.string());
        for (const auto& entry : entries) copyResolvingLinks(entry, to / entry.filename(), inner);
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(source, to);
    } else {
        throw CuaS1FormsError::invalidModel("Package entry is neither a folder nor a regular file: " + from.string());
    }
}

}  // namespace

CuaS1FormsPackage CuaS1FormsPackage::prepare(const fs::path& package) {
    const fs::path resolved = fs::weakly_canonical(package);
    std::error_code error;
    fs::recursive_directory_iterator entries(resolved, fs::directory_options::none, error);
    if (error) return {resolved, std::nullopt};
    bool holdsLink = false;
    for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        if (error) throw fs::filesystem_error("Cannot read the model package", resolved, error);
        if (entries->is_symlink()) {
            holdsLink = true;
            break;
        }
    }
    if (error) throw fs::filesystem_error("Cannot read the model package", resolved, error);
    if (!holdsLink) return {resolved, std::nullopt};

    const fs::path temporary = platform::temporaryDirectory() / platform::uuidString();
    fs::path name = package.filename();
    if (name.empty()) name = package.parent_path().filename();  // "Model.mlpackage/"
    const fs::path destination = temporary / name;
    fs::create_directories(temporary);
    try {
        copyResolvingLinks(resolved, destination, {});
    } catch (...) {
        fs::remove_all(temporary, error);
        throw;
    }
    return {destination, temporary};
}

void CuaS1FormsPackage::cleanup() const {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

}  // namespace vocalith
