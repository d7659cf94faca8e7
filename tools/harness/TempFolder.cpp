/*
 * Gives tests a private folder and temporary environment changes, both undone by destructors when
 * the scope ends. The constructors record what the destructors need: the created path, or the
 * variable's earlier state. Environment changes affect the whole process, so overlapping guards on
 * one variable must end in reverse order.
 */
#include "tools/harness/TempFolder.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace harness {

TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload reports failures without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative, const std::string& bytes) const {
    const std::filesystem::path full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    // The temporary stream closes at the end of this statement, before the path is returned for
    // reading.
    std::ofstream(full, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::string TempFolder::read(const std::filesystem::path& path) {
    // Read in blocks, not character by character: some kit files are tens of megabytes.
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::error_code error;
    // The size only saves reallocations; the loop below decides how much is read.
    if (const auto size = std::filesystem::file_size(path, error); !error) text.reserve(size);
    std::array<char, 1 << 16> block;
    // The last, short block fails the read but still has a count: 70000 bytes arrive as 65536 and
    // then 4464.
    while (in.read(block.data(), block.size()) || in.gcount() > 0)
        text.append(block.data(), static_cast<std::size_t>(in.gcount()));
    return text;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // Kept apart from the text so that a variable set to an empty string is not restored as
        // unset.
        hadValue_ = true;
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value, 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (hadValue_) {
        ::setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace harness
