/*
 * Exercises the downloader against a local hub, checking the stored bytes, the log lines, the
 * errors and what remains on disk. Each test starts from a private folder whose tmp subfolder is
 * made the TMPDIR, so a temporary file left behind by a transfer shows up as a non-empty folder. A
 * descriptor pairs a hub URL with a destination under cache/nested, and ensure carries the body
 * there through a data writer or a file mover. Tests that loop over both modes expect the same
 * outcome from each.
 */
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "platform/net/URLError.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using testsupport::CannedResponse;
using testsupport::LoopbackHub;
using vocalith::AssetDownloader;

const std::string kAssetRepo = "owner/assets";

class AssetDownloaderTest : public ::testing::Test {
protected:
    // TMPDIR already names root_/tmp by now, since tmpdir_ is a member, but the folder itself
    // exists only from here on. It has to be there before a transfer wants a temporary file.
    void SetUp() override {
        std::filesystem::create_directories(root_ / "tmp");
        sink_ = platform::MemoryLogSink::install();
        hub_.addFile(kAssetRepo, "main", "lexicon.json", "{\"a\": 1}");
    }

    platform::net::URL url(const std::string& path) const {
        return *platform::net::URL::parse(hub_.baseURL() + LoopbackHub::resolvePath(kAssetRepo, "main", path));
    }

    // Nothing here creates cache/nested. Tests that want an older file at the destination make the
    // folder themselves; the others rely on ensure to create it, as the empty body test does.
    AssetDownloader::Descriptor descriptor(const std::string& path, bool skipIfExists, bool fileMode) const {
        return {"the " + path, url(path), root_ / "cache" / "nested" / path, skipIfExists,
                fileMode ? AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)
                         : AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
    }

    // Records of every category are included, so a comparison with the full list also fails on an
    // extra line.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : sink_->records()) out.push_back(r.message);
        return out;
    }

    // A file that cannot be opened reads as "", just like an empty one, so existence has to be
    // checked separately.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream s;
        s << file.rdbuf();
        return s.str();
    }

    bool temporaryFolderEmpty() const { return std::filesystem::is_empty(root_ / "tmp"); }

    // Members are built in this order and destroyed in reverse. root_ takes its path from folder_
    // and tmpdir_ takes its value from root_, so moving either up would read a member not yet
    // built. The folder also outlives the hub and the session.
    harness::TempFolder folder_{"asset-downloader"};
    const std::filesystem::path root_ = folder_.path();
    harness::ScopedEnvironmentVariable tmpdir_{"TMPDIR", (root_ / "tmp").string()};
    LoopbackHub hub_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
    platform::net::URLSession session_;
    vocalith::AppLogger logger_{"AssetDownloaderTests"};
};

TEST_F(AssetDownloaderTest, FetchesAndStoresInBothModes) {
    for (bool fileMode : {false, true}) {
        SCOPED_TRACE(fileMode ? "file" : "data");
        sink_->clear();
        const auto d = descriptor("lexicon.json", false, fileMode);
        std::filesystem::create_directories(d.destinationURL.parent_path());
        // An older file must be replaced because skipIfExists is false; in file mode this means
        // the mover has to cope with an occupied destination.
        std::ofstream(d.destinationURL) << "old";
        EXPECT_EQ(AssetDownloader::ensure(d, session_, logger_), d.destinationURL);
        EXPECT_EQ(read(d.destinationURL), "{\"a\": 1}");
        EXPECT_EQ(messages(), (std::vector<std::string>{"Downloading the lexicon.json\u2026",
                                                        "Cached the lexicon.json at " + d.destinationURL.string()}));
        EXPECT_TRUE(temporaryFolderEmpty());
        // Nothing but the asset is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.destinationURL.parent_path()),
                                std::filesystem::directory_iterator{}),
                  1);
        std::filesystem::remove_all(root_ / "cache");
    }
}

// Existence alone decides: a zero-byte file counts as present, so there is no request, no log line
// and no change to the file.
TEST_F(AssetDownloaderTest, SkipIfExistsTakesAnythingAtTheDestination) {
    const auto d = descriptor("lexicon.json", true, false);
    std::filesystem::create_directories(d.destinationURL.parent_path());
    std::ofstream(d.destinationURL).close();
    EXPECT_EQ(AssetDownloader::ensure(d, session_, logger_), d.destinationURL);
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(read(d.destinationURL), "");
}

TEST_F(AssetDownloaderTest, RejectedAnswersLeaveTheDestinationAlone) {
    struct Case {
        const char* label;
        CannedResponse response;
        bool markup;
    };
    // The status is judged before the content: the 404 carries HTML too, yet is expected as
    // InvalidResponse. Only the page sent with 200 is caught by its markup, even behind two
    // leading spaces.
    const std::vector<Case> cases = {
        {"not found", CannedResponse::html(404, "<html>missing</html>"), false},
        {"not modified", CannedResponse::json(304, ""), false},
        {"error page with 200", CannedResponse::html(200, "  <!DOCTYPE html><html>busy</html>"), true},
    };
    for (bool fileMode : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (fileMode ? " (file)" : " (data)"));
            // With skipIfExists true, anything a rejected answer left at the destination would
            // make the second ensure return early, and the final read would not find the real
            // asset.
            const auto d = descriptor("lexicon.json", true, fileMode);
            std::filesystem::remove_all(root_ / "cache");
            // The canned answer serves one request only, so the retry below gets the file added in
            // SetUp.
            hub_.respondNext(LoopbackHub::resolvePath(kAssetRepo, "main", "lexicon.json"), c.response);
            try {
                AssetDownloader::ensure(d, session_, logger_);
                ADD_FAILURE() << "accepted";
            } catch (const AssetDownloader::Error& e) {
                EXPECT_FALSE(c.markup);
                EXPECT_EQ(e.as<AssetDownloader::Error::InvalidResponse>()->statusCode, c.response.status);
                EXPECT_EQ(std::string(e.what()), "Unexpected response (status " + std::to_string(c.response.status) +
                                                     ") while downloading the lexicon.json");
            } catch (const vocalith::DownloadError& e) {
                EXPECT_TRUE(c.markup);
                EXPECT_EQ(e.errorCase(), vocalith::DownloadError::Case::htmlErrorResponse);
            }
            EXPECT_FALSE(std::filesystem::exists(d.destinationURL));
            EXPECT_TRUE(temporaryFolderEmpty());
            // The next call, with the hub healthy again, stores the real asset.
            AssetDownloader::ensure(d, session_, logger_);
            EXPECT_EQ(read(d.destinationURL), "{\"a\": 1}");
        }
}

TEST_F(AssetDownloaderTest, EmptyBodyIsStoredAsAnEmptyFile) {
    hub_.addFile(kAssetRepo, "main", "empty.bin", "");
    const auto d = descriptor("empty.bin", true, false);
    AssetDownloader::ensure(d, session_, logger_);
    EXPECT_TRUE(std::filesystem::exists(d.destinationURL));
    EXPECT_EQ(std::filesystem::file_size(d.destinationURL), 0u);
}

TEST_F(AssetDownloaderTest, WriterAndMoverFailuresPassThrough) {
    auto d = descriptor("lexicon.json", false, true);
    // This mover throws without moving anything, so the empty temporary folder checked afterwards
    // means that ensure removed the file itself while the exception passed through unchanged.
    d.transferMode = AssetDownloader::TransferMode::file([](const auto& temporary, const auto&) {
        EXPECT_TRUE(std::filesystem::exists(temporary));
        throw std::runtime_error("disk full");
    });
    EXPECT_THROW(AssetDownloader::ensure(d, session_, logger_), std::runtime_error);
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_EQ(messages().size(), 1u);  // only "Downloading …"
}

TEST_F(AssetDownloaderTest, CancelledCallWritesNothing) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source stop;
#pragma GCC diagnostic pop
    // The stop is requested before the call, so the outcome does not hang on timing. It surfaces
    // as a URLError, not as a normal return.
    stop.request_stop();
    const auto d = descriptor("lexicon.json", false, false);
    EXPECT_THROW(AssetDownloader::ensure(d, session_, logger_, stop.get_token()), platform::net::URLError);
    EXPECT_FALSE(std::filesystem::exists(d.destinationURL));
}

TEST_F(AssetDownloaderTest, BodyCapInBothModes) {
    const std::int64_t size = 8;  // {"a": 1}
    // The cap is inclusive: the 8-byte body passes under a cap of 8 and fails under 7. Zero is a
    // real cap that refuses the body, not a way of saying unlimited.
    for (const bool fileMode : {false, true})
        for (const std::int64_t cap : {size, size - 1, std::int64_t(0)}) {
            SCOPED_TRACE(std::string(fileMode ? "file " : "data ") + std::to_string(cap));
            std::filesystem::remove_all(root_ / "cache");
            const auto d = descriptor("lexicon.json", false, fileMode);
            std::filesystem::create_directories(d.destinationURL.parent_path());
            std::ofstream(d.destinationURL) << "old";
            if (cap >= size) {
                AssetDownloader::ensure(d, session_, logger_, {}, cap);
                EXPECT_EQ(read(d.destinationURL), "{\"a\": 1}");
            } else {
                try {
                    AssetDownloader::ensure(d, session_, logger_, {}, cap);
                    ADD_FAILURE() << "accepted";
                } catch (const platform::net::URLError& e) {
                    EXPECT_EQ(e.code(), platform::net::URLError::Code::dataLengthExceedsMaximum);
                }
                // The size has to be settled before the destination is touched, or a refused
                // download would cost the user the older copy.
                EXPECT_EQ(read(d.destinationURL), "old");
            }
            EXPECT_TRUE(temporaryFolderEmpty());
        }
}

TEST_F(AssetDownloaderTest, FetchData) {
    const auto body = AssetDownloader::fetchData(url("lexicon.json"), "lexicon", session_, logger_);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\": 1}");
    EXPECT_EQ(messages(), (std::vector<std::string>{"Fetching lexicon from " + url("lexicon.json").absoluteString()}));
    EXPECT_FALSE(hub_.requests().back().header("Authorization"));
    try {
        // The description goes into the message as given: "voice" yields "while downloading
        // voice", whereas the descriptors above bring their own "the ".
        AssetDownloader::fetchData(url("absent.bin"), "voice", session_, logger_);
        ADD_FAILURE() << "accepted";
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected response (status 404) while downloading voice");
    }
}

TEST_F(AssetDownloaderTest, StoredAssetsGetTheModeOfAnOrdinaryNewFile) {
    // An ordinary new file asks for 0666 and loses the umask bits: 0666 without 027 is 0640. A
    // temporary file made private with 0600 and then merely renamed would fail here. The umask
    // belongs to the whole process, so the old value is kept to be put back.
    const mode_t mask = ::umask(027);
    for (const bool fileMode : {false, true}) {
        SCOPED_TRACE(fileMode ? "file" : "data");
        std::filesystem::remove_all(root_ / "cache");
        const auto d = descriptor("lexicon.json", false, fileMode);
        AssetDownloader::ensure(d, session_, logger_);
        struct stat info {};
        ASSERT_EQ(::stat(d.destinationURL.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
    }
    ::umask(mask);
}

}  // namespace
