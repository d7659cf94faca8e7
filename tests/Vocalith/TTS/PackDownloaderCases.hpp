#pragma once
// What every speech pack's downloader keeps, as one table: a row a pack, its columns what differs
// between the engines. The fixture points the registry at a loopback hub whose retries do not sleep
// and keeps the log in memory; the engines' own downloader tests build on it too.
//
// The cases are defined here: include this header from one test file of an executable, the one that
// instantiates the table with its engine's rows (INSTANTIATE_TEST_SUITE_P over PackDownloaderTest).
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::downloadertest {

class HubDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { sink_ = platform::MemoryLogSink::install(); }
    void TearDown() override { platform::installLogSink(nullptr); }

    // The messages `category` logged, of `type` or of every type, in order.
    std::vector<std::string> logged(std::string_view category,
                                    std::optional<platform::LogType> type = std::nullopt) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.category == category && (!type || record.type == *type)) lines.push_back(record.message);
        return lines;
    }

    testsupport::LoopbackHubSession session_;
    testsupport::LoopbackHub& hub_ = session_.hub();
    harness::TempFolder folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

struct PackDownloaderCase {
    std::string name;  // letters and digits: gtest names the row by it
    std::string logCategory;
    // Publishes the pack on the hub.
    std::function<void(testsupport::LoopbackHub&)> serve;
    // Writes the whole pack under `root` as an earlier download left it; gives its folder.
    std::function<std::filesystem::path(const std::filesystem::path& root)> writeWhole;
    // The downloader's call: the pack's folder under `root`, or under the home's cache without one.
    std::function<std::filesystem::path(const std::optional<std::filesystem::path>& root)> ensure;
    // What the downloader logs, and nothing else, on finding the whole pack in `pack`.
    std::function<std::string(const std::filesystem::path& pack)> foundLine;
    // Leaves the pack in `pack` as a transfer cut short leaves it, `piece` unfinished.
    std::function<void(const std::filesystem::path& pack)> interrupt;
    std::string piece;
    // What `piece` holds once it is whole, where the row knows it.
    std::optional<std::string> pieceContent = std::nullopt;
    // What an offline call for the missing pack names as blocked.
    std::string offlineOperation;
    // The pack's folder below "<home>/.cache/vocalith/Models" when no root is given.
    std::string homeFolder;
};

inline void PrintTo(const PackDownloaderCase& row, std::ostream* out) { *out << row.name; }

inline std::string rowName(const ::testing::TestParamInfo<PackDownloaderCase>& info) { return info.param.name; }

class PackDownloaderTest : public HubDownloaderTest, public ::testing::WithParamInterface<PackDownloaderCase> {};

namespace detail {

inline std::string fileText(const std::filesystem::path& file) { return harness::TempFolder::read(file); }

inline std::vector<std::filesystem::path> leftPartials(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> partials;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".partial") partials.push_back(entry.path());
    return partials;
}

}  // namespace detail

// A whole pack on disk is used as it is, without asking the hub, online and offline alike.
TEST_P(PackDownloaderTest, AWholePackIsUsedWithoutTheHub) {
    const auto& row = GetParam();
    const auto pack = row.writeWhole(folder_.path());
    EXPECT_EQ(row.ensure(folder_.path()), pack);
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(logged(row.logCategory), std::vector<std::string>{row.foundLine(pack)});
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(row.ensure(folder_.path()), pack);
    EXPECT_TRUE(hub_.requests().empty());
}

// A pack whose transfer was cut short is no cached pack: the hub is asked again and the piece
// completed, nothing of the unfinished transfer left behind.
TEST_P(PackDownloaderTest, APieceCutShortIsFetchedAgain) {
    const auto& row = GetParam();
    row.serve(hub_);
    const auto pack = row.writeWhole(folder_.path());
    row.interrupt(pack);
    ASSERT_FALSE(std::filesystem::exists(pack / row.piece));
    EXPECT_EQ(row.ensure(folder_.path()), pack);
    EXPECT_FALSE(hub_.requests().empty());
    ASSERT_TRUE(std::filesystem::is_regular_file(pack / row.piece));
    if (row.pieceContent) {
        EXPECT_EQ(detail::fileText(pack / row.piece), *row.pieceContent);
    }
    EXPECT_EQ(detail::leftPartials(pack), std::vector<std::filesystem::path>{});
}

// Offline, a pack not on disk is refused as a blocked download naming it, before any request.
TEST_P(PackDownloaderTest, OfflineAMissingPackIsRefusedBeforeAnyRequest) {
    const auto& row = GetParam();
    row.serve(hub_);
    ModelHub::setOfflineMode(true);
    const auto error = testsupport::caught<DownloadError>([&] { row.ensure(folder_.path()); });
    ASSERT_TRUE(error);
    ASSERT_EQ(error->errorCase(), DownloadError::Case::networkDisabled);
    EXPECT_EQ(error->as<DownloadError::NetworkDisabled>()->operation, row.offlineOperation);
    EXPECT_TRUE(hub_.requests().empty());
}

// Without a root the pack is fetched into the home's cache.
TEST_P(PackDownloaderTest, WithoutARootThePackLivesInTheHomesCache) {
    const auto& row = GetParam();
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().string());
    row.serve(hub_);
    const auto pack = row.ensure(std::nullopt);
    EXPECT_EQ(pack, folder_.path() / ".cache/vocalith/Models" / row.homeFolder);
    EXPECT_TRUE(std::filesystem::is_regular_file(pack / row.piece));
}

}  // namespace vocalith::downloadertest
