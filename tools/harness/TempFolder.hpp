#pragma once
// A fresh folder under the temporary directory, removed with everything in it on destruction.
#include <filesystem>
#include <string>

namespace harness {

class TempFolder {
public:
    // The folder's name starts with `prefix`; the rest is unique to this process and call.
    explicit TempFolder(const std::string& prefix = "vocalith-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `bytes` to the relative path, making its parent folders; returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const;
    // The whole file's bytes (empty if it cannot be read).
    static std::string read(const std::filesystem::path& path);

private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable for its lifetime, then restores the
// value it had before, or its absence.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const char* value);
    ScopedEnvironmentVariable(std::string name, const std::string& value)
        : ScopedEnvironmentVariable(std::move(name), value.c_str()) {}
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string previous_;
};

}  // namespace harness
