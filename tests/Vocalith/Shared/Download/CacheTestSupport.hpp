#pragma once
// A temporary folder that is also the process's Application Support folder, so that the models
// folder lies inside it, and small file helpers.
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace cachetest {

namespace fs = std::filesystem;

class CacheFolderTest : public ::testing::Test {
protected:
    CacheFolderTest() { fs::create_directories(root_ / "data"); }

    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string read(const fs::path& path) { return testsupport::TempFolder::read(path); }

    testsupport::TempFolder folder_{"vocalith-cache"};
    const fs::path root_ = folder_.path();
    testsupport::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", (root_ / "data").string()};
    const fs::path models_ = root_ / "data" / "Vocalith" / "Models";
};

}  // namespace cachetest
