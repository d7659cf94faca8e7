#pragma once
// A temporary folder that is also the process's Application Support folder, so that the models
// folder lies inside it, and small file helpers.
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "tools/harness/TempFolder.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stop_token>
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
    static std::string read(const fs::path& path) { return harness::TempFolder::read(path); }

    harness::TempFolder folder_{"vocalith-cache"};
    const fs::path root_ = folder_.path();
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", (root_ / "data").string()};
    const fs::path models_ = root_ / "data" / "Vocalith" / "Models";
};

// A cache folder for rows that reach a hub: no token of the environment goes with a request, and
// a retry does not wait.
class HubCacheFolderTest : public CacheFolderTest {
protected:
    void SetUp() override {
        CacheFolderTest::SetUp();
        ::unsetenv("HF_TOKEN");
        ::unsetenv("HUGGING_FACE_HUB_TOKEN");
        ::unsetenv("HUGGINGFACEHUB_API_TOKEN");
        vocalith::RetryPolicy::setSleeper([](std::chrono::nanoseconds, std::stop_token) {});
    }
    void TearDown() override {
        vocalith::RetryPolicy::setSleeper({});
        CacheFolderTest::TearDown();
    }
};

}  // namespace cachetest
