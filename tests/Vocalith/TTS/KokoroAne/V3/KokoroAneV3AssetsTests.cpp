/*
 * Runs the v3 asset preparation against a loopback hub and a temporary models folder, and checks
 * what lands on disk, which requests go out and which error text comes back. Tests begin with
 * serve(), which loads the hub with one variant's set and copies its pins into config_; the URL
 * paths and the cache folder are then built from that config. Faults come from one-shot answers,
 * request interceptors, changed listings or spoilt local files. Request counts taken before and
 * after a run tell a local check from a fetch. Base URL and offline mode are shared static
 * settings, so the fixture swaps them in and restores them.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/net/URLError.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/kokoro/KokoroV3Hub.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <stop_token>
#include <sys/stat.h>

namespace vocalith {
namespace {

namespace A = KokoroAneV3Assets;
namespace fs = std::filesystem;
using testsupport::CannedResponse;
using testsupport::LoopbackHub;

class KokoroAneV3AssetsTest : public ::testing::Test {
protected:
    // The old values are read before the overrides. In the other order TearDown would restore this
    // test's hub address, which nothing answers once the fixture is destroyed.
    void SetUp() override {
        previousBase_ = ModelRegistry::baseURL();
        wasOffline_ = ModelHub::offlineMode();
        ModelRegistry::setBaseURL(hub_.baseURL());
        ModelHub::setOfflineMode(false);
    }
    // GoogleTest runs this after a failed assertion too, so a test may end with offline mode still
    // on.
    void TearDown() override {
        ModelRegistry::setBaseURL(previousBase_);
        ModelHub::setOfflineMode(wasOffline_);
    }

    // ensure() compares against config_.pins, so they must be those of the set just loaded. The
    // result is a separate copy: a test that edits served.pins has to assign config_.pins again
    // before the edit counts.
    testsupport::KokoroV3Served serve(KokoroAneVariant variant = KokoroAneVariant::english) {
        testsupport::KokoroV3Served served = testsupport::serveKokoroV3(hub_, variant);
        config_.pins = served.pins;
        return served;
    }
    // The folder is derived from config_ as well, so take it after serve() has set the pins.
    fs::path root(KokoroAneVariant variant = KokoroAneVariant::english) const {
        return A::cacheDirectory(variant, models_.path(), config_);
    }
    // Empty text stands for success, so comparing with "" also serves as a plain rerun of
    // ensure(). The error's type is lost here; a test that depends on the type calls ensure()
    // itself.
    std::string ensureError(KokoroAneVariant variant = KokoroAneVariant::english, std::stop_token stop = {}) {
        try {
            A::ensure(variant, models_.path(), config_, stop);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
    // The manifest is resolved at the asset revision, while listings and base files use the base
    // revision. Mixing up the two pins would count requests on a path the hub is never asked for.
    std::string manifestPath(KokoroAneVariant variant = KokoroAneVariant::english) const {
        return LoopbackHub::resolvePath(A::repository, config_.pins.assetRevision,
                                        A::prefix(variant) + "/manifest.json");
    }
    // The default directory fits English; Mandarin is listed under "ANE-zh" and has to be passed
    // in.
    std::string treePath(const std::string& directory = "ANE") const {
        return LoopbackHub::treePath(A::repository, config_.pins.baseRevision, directory);
    }
    std::size_t requests() const { return hub_.requests().size(); }

    LoopbackHub hub_;
    // The published pins until a set is served: then that set's.
    A::Config config_;
    // Its write() is given paths relative to this folder, hence the fs::relative around absolute
    // asset paths in the tests.
    harness::TempFolder models_{"kokoro-v3"};
    std::string previousBase_;
    bool wasOffline_ = false;
};

// The first run fills the folder; the second runs offline, so the folder has to pass on local
// checks alone. The Mandarin set also covers the "zh" folder and the "ANE-zh" listing.
TEST_F(KokoroAneV3AssetsTest, CompleteFolderNeedsNoRequestAndLandsWhereListed) {
    const auto served = serve(KokoroAneVariant::mandarin);
    const fs::path folder = A::ensure(KokoroAneVariant::mandarin, models_.path(), config_);
    // The path is spelled out instead of taken from cacheDirectory(), so a changed layout, which
    // would leave earlier downloads unfound, fails here.
    EXPECT_EQ(folder, models_.path() / "kokoro-82m-coreml/ANE-v3/6c0750dd02ef9d981fb82f147d784a3f171755ee/zh");
    EXPECT_EQ(harness::TempFolder::read(folder / "manifest.json"), served.manifestBytes);
    // The listing directory is replaced by "base": "ANE-zh/KokoroNoise_v2.mlmodelc/model.mil" is
    // stored as "base/KokoroNoise_v2.mlmodelc/model.mil".
    EXPECT_EQ(harness::TempFolder::read(folder / "base/KokoroNoise_v2.mlmodelc/model.mil"),
              served.base.at("ANE-zh/KokoroNoise_v2.mlmodelc/model.mil"));
    EXPECT_EQ(harness::TempFolder::read(folder / "fast/native-source.json"),
              served.selected.at("fast/native-source.json"));
    // A voice is 510 rows of 256 four-byte floats: 510 * 256 * 4 = 522,240 bytes.
    EXPECT_EQ(fs::file_size(folder / "voices/zf_001.bin"), 522'240u);
    // "Other" is not one of the base models, so such a package must not be brought over.
    EXPECT_FALSE(fs::exists(folder / "base/Other.mlpackage"));
    EXPECT_EQ(hub_.requestCount(treePath("ANE-zh")), 1);

    ModelHub::setOfflineMode(true);
    const std::size_t before = requests();
    EXPECT_EQ(A::ensure(KokoroAneVariant::mandarin, models_.path(), config_), folder);
    EXPECT_EQ(requests(), before);
}

TEST_F(KokoroAneV3AssetsTest, ManifestIsFetchedWhenOffByOneByteAndWrittenLast) {
    const auto served = serve();
    const fs::path folder = root();
    A::ensure(KokoroAneVariant::english, models_.path(), config_);
    std::string altered = served.manifestBytes;
    // Flipping the lowest bit of the last byte keeps the length, so a size check alone would
    // accept the file and only the digest can tell.
    altered.back() ^= 1;
    models_.write(fs::relative(folder / "manifest.json", models_.path()), altered);
    EXPECT_EQ(ensureError(), "");
    // One request from the first run and one for the replacement.
    EXPECT_EQ(hub_.requestCount(manifestPath()), 2);
    EXPECT_EQ(harness::TempFolder::read(folder / "manifest.json"), served.manifestBytes);
}

TEST_F(KokoroAneV3AssetsTest, ForeignManifestsAndUnsupportedLanguagesWriteNothing) {
    auto served = serve();
    // A trailing space leaves the JSON value the same, so the refusal shows that the digest covers
    // the raw bytes and not the decoded content.
    hub_.respondNext(manifestPath(), CannedResponse::json(200, served.manifestBytes + " "));
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Invalid pinned v3 manifest checksum");
    // is_empty throws on a missing path, so this also requires that the folder was created before
    // the manifest was refused.
    EXPECT_TRUE(fs::is_empty(root()));

    // Pins not yet known: every manifest is refused.
    A::Pins unknown = served.pins;
    unknown.englishManifestSHA256.clear();
    config_.pins = unknown;
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Invalid pinned v3 manifest checksum");

    // Six base models: refused once the manifest is accepted, before any other fetch.
    nlohmann::json six = served.manifest;
    // Index 6 is the last of the seven base models.
    six["base"]["models"].erase(6);
    const std::string sixBytes = testsupport::kokoroV3ManifestBytes(six);
    // The pin is recomputed over the shortened manifest. Without that the checksum would fail
    // first and the dependency check would not be reached.
    served.pins.englishManifestSHA256 = LoopbackHub::sha256(sixBytes);
    config_.pins = served.pins;
    hub_.respondNext(manifestPath(), CannedResponse::json(200, sixBytes));
    const std::size_t before = requests();
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Unexpected v3 checkpoint dependencies");
    // The single extra request is the manifest itself, so neither the listing nor an asset was
    // asked for.
    EXPECT_EQ(requests(), before + 1);
    EXPECT_TRUE(fs::is_empty(root()));

    // The language is refused before the folder is created, unlike a bad manifest, which leaves an
    // empty one behind.
    EXPECT_EQ(ensureError(KokoroAneVariant::spanish),
              "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin");
    EXPECT_FALSE(fs::exists(root(KokoroAneVariant::spanish)));
}

TEST_F(KokoroAneV3AssetsTest, AlteredFilesAreReplacedOrBlockedOffline) {
    const auto served = serve();
    const fs::path folder = root();
    A::ensure(KokoroAneVariant::english, models_.path(), config_);
    const std::string path = "fast/native-source.json";
    std::string altered = served.selected.at(path);
    // The length stays the same here too, so the digest has to catch the change.
    altered[3] ^= 1;
    models_.write(fs::relative(folder / path, models_.path()), altered);
    ModelHub::setOfflineMode(true);
    // The message names this file and not the manifest: the stored manifest was accepted, the
    // changed file was noticed, and only the fetch to replace it was stopped.
    EXPECT_EQ(ensureError(), "Vocalith offline mode: fetchFile(Kokoro ANE-v3 ANE-v3/fast/native-source.json) blocked");
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(ensureError(), "");
    EXPECT_EQ(harness::TempFolder::read(folder / path), served.selected.at(path));

    // A pipe or a link to an endless device under a file's name is no match and is replaced.
    const fs::path base = folder / "base/KokoroAlbert.mlpackage/Manifest.json";
    fs::remove(base);
    // A read of this device never reaches an end, so a check that followed the link and read to
    // the end of the file would not return.
    fs::create_symlink("/dev/zero", base);
    EXPECT_EQ(ensureError(), "");
    EXPECT_EQ(harness::TempFolder::read(base), served.base.at("ANE/KokoroAlbert.mlpackage/Manifest.json"));
    // The link must be replaced by a real file; writing through it would send the bytes to the
    // device and leave the link in place.
    EXPECT_FALSE(fs::is_symlink(base));
}

TEST_F(KokoroAneV3AssetsTest, CompiledBundleSparesItsPackage) {
    serve();
    const fs::path folder = root();
    A::ensure(KokoroAneVariant::english, models_.path(), config_);
    // With the package gone, an empty folder with the compiled name is all that is left, which
    // separates the folder's name from its content.
    fs::remove_all(folder / "fast/KokoroAlbert_32.mlpackage");
    fs::create_directories(folder / "fast/KokoroAlbert_32.mlmodelc");
    ModelHub::setOfflineMode(true);
    // Without "coremldata.bin" the folder is no compiled bundle: the package is still needed.
    EXPECT_EQ(ensureError(),
              "Vocalith offline mode: fetchFile(Kokoro ANE-v3 ANE-v3/fast/KokoroAlbert_32.mlpackage/Manifest.json) "
              "blocked");
    // One arbitrary byte is enough, so the presence of the marker file decides and its content is
    // not examined.
    models_.write(fs::relative(folder / "fast/KokoroAlbert_32.mlmodelc/coremldata.bin", models_.path()), "x");
    EXPECT_EQ(ensureError(), "");
    EXPECT_TRUE(A::isCompiledBundle(folder / "fast/KokoroAlbert_32.mlmodelc"));
    // The question is about the bundle folder; the marker file's own path is no bundle.
    EXPECT_FALSE(A::isCompiledBundle(folder / "fast/KokoroAlbert_32.mlmodelc/coremldata.bin"));
}

TEST_F(KokoroAneV3AssetsTest, ListingFaults) {
    serve();
    // This has to equal the URL of the first listing request, query included, so that the "next"
    // link leads back to a page already read.
    const std::string loop = hub_.baseURL() + treePath() + "?recursive=true&limit=1000";
    struct Case {
        const char* name;
        std::function<CannedResponse()> answer;
        std::string error;
    };
    // The page is valid and empty, so the error has to come from following its link and not from
    // its entries.
    auto linked = [](const std::string& next) {
        CannedResponse r = CannedResponse::json(200, "[]");
        r.headers.emplace_back("Link", "<" + next + ">; rel=\"next\"");
        return r;
    };
    // A "next" link has to stay on the configured host and inside the same repository, so the
    // second foreign case keeps the host and changes only the repository. Status 206 is a success
    // code but means partial content, so it does not count as a listing. The last case is a
    // well-formed page that lacks the required package files.
    const std::vector<Case> cases{
        {"loop", [&] { return linked(loop); }, "KokoroAne download failed: Repeated asset listing page"},
        {"foreign host", [&] { return linked("http://example.invalid/api/models/Quorvane/kokoro-82m-coreml/x"); },
         "KokoroAne download failed: Invalid pagination URL"},
        {"foreign repository", [&] { return linked(hub_.baseURL() + "/api/models/Quorvane/other/tree/x"); },
         "KokoroAne download failed: Invalid pagination URL"},
        {"304", [] { return CannedResponse::json(304, ""); },
         "KokoroAne download failed: Unable to list pinned base packages"},
        {"206", [] { return CannedResponse::json(206, "[]"); },
         "KokoroAne download failed: Unable to list pinned base packages"},
        {"incomplete", [] { return CannedResponse::json(200, "[]"); },
         "KokoroAne download failed: Pinned base packages are incomplete"},
    };
    for (const Case& c : cases) {
        // The answer is used once. Each case gets to the listing because the failed run before it
        // stored no index, as the checks below confirm.
        hub_.respondNext(treePath(), c.answer());
        EXPECT_EQ(ensureError(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(root() / "manifest.json")) << c.name;
        EXPECT_FALSE(fs::exists(root() / "base-index-v3.json")) << c.name;
    }
}

TEST_F(KokoroAneV3AssetsTest, EndlessListingsStopAtTheListingCaps) {
    serve();
    const std::string unable = "KokoroAne download failed: Unable to list pinned base packages";
    // The hub lister's caps are the ones in force by default; smaller ones keep the endless pages small.
    const A::ListingCaps published = A::Config::defaults().listingCaps;
    EXPECT_EQ(published.maxPages, HFTreeLister::maxPages);
    EXPECT_EQ(published.maxEntries, HFTreeLister::maxEntries);
    EXPECT_EQ(published.maxPageBytes, HFTreeLister::maxPageBytes);
    // Small enough to reach quickly, yet each within the hub lister's limits, so that the config
    // is accepted.
    const A::ListingCaps caps{50, 10'000, 64 * 1024};
    config_.listingCaps = caps;

    // One page one byte larger than any listing page may be.
    std::string endless = "[";
    // One bracket, 65,535 spaces and one bracket make 65,537 bytes against a cap of 65,536. The
    // text is still a valid empty array, so only its size can be at fault.
    endless.append(std::size_t(caps.maxPageBytes) - 1, ' ');
    endless += "]";
    hub_.respondNext(treePath(), CannedResponse::json(200, std::move(endless)));
    EXPECT_EQ(ensureError(), unable);

    // New cursors for ever: stopped at the entry cap, counted before the entries are decoded, or,
    // with empty pages, at the page cap.
    std::string body;
    int served = 0;
    // Requests for other paths get the hub's normal answer. The path is compared without the
    // query, so follow-up pages with a cursor land here too, and the growing number makes each
    // link new, which keeps the repeated-page check out of play. The body and the counter are
    // captured by reference, so one interceptor serves both runs below.
    hub_.intercept([&](const testsupport::RecordedRequest& request) -> std::optional<CannedResponse> {
        if (request.path != treePath()) return std::nullopt;
        CannedResponse r = CannedResponse::json(200, body);
        r.headers.emplace_back(
            "Link", "<" + hub_.baseURL() + treePath() + "?cursor=" + std::to_string(++served) + ">; rel=\"next\"");
        return r;
    });
    // The entries are bare zeros, which would fail to decode as file entries. The result is the
    // number of listing pages the hub handed out before the run gave up.
    const auto endlessCursors = [&](int entriesPerPage) {
        body = "[";
        for (int i = 0; i < entriesPerPage; ++i) body += i == 0 ? "0" : ",0";
        body += "]";
        served = 0;
        EXPECT_EQ(ensureError(), unable) << entriesPerPage;
        return served;
    };
    // Ten pages of 1,000 entries fill the cap of 10,000 exactly and are allowed; the eleventh goes
    // over it, so 10,000 / 1,000 + 1 = 11 pages are served.
    EXPECT_EQ(endlessCursors(1'000), int(caps.maxEntries / 1'000) + 1);
    // Empty pages add nothing to the entry count, so the page cap ends the run: 50 pages are
    // served and the link on the fiftieth is not followed.
    EXPECT_EQ(endlessCursors(0), int(caps.maxPages));
}

// A caller may tighten each listing cap, never loosen one or make it vanish: such a config is refused
// before any request.
TEST_F(KokoroAneV3AssetsTest, ListingCapsBeyondTheHubListersAreRefused) {
    serve();
    const A::ListingCaps most;
    // Changes one cap and leaves the other two at their largest accepted value, so a refusal can
    // only be due to the chosen field. Field 0 is pages, 1 is entries, 2 is bytes per page.
    const auto with = [&](int field, std::int64_t value) {
        A::ListingCaps caps = most;
        (field == 0 ? caps.maxPages : field == 1 ? caps.maxEntries : caps.maxPageBytes) = value;
        return caps;
    };
    // The order has to match the field numbers used by the lambda above, or largest + 1 would be
    // tried on the wrong cap.
    const std::int64_t largest[] = {most.maxPages, most.maxEntries, most.maxPageBytes};
    // Each cap is tried on both sides of its range: -1 and 0 below, one past the limit and the
    // largest 64-bit value above. The last also exposes a check that does arithmetic on the value
    // and overflows.
    for (int field = 0; field < 3; ++field)
        for (const std::int64_t value :
             {std::int64_t{-1}, std::int64_t{0}, largest[field] + 1, std::numeric_limits<std::int64_t>::max()}) {
            config_.listingCaps = with(field, value);
            const std::size_t before = requests();
            // This text has no "KokoroAne download failed" in front, which sets a bad config apart
            // from a failed download.
            EXPECT_EQ(ensureError(), "Kokoro v3 listing caps must lie between 1 and the hub lister's")
                << field << " " << value;
            EXPECT_EQ(requests(), before) << field << " " << value;
        }
    // The hub lister's own and the smallest pass.
    config_.listingCaps = most;
    EXPECT_EQ(ensureError(), "");
    // Only the validation is run: a cap of one entry could not hold the base listing, whose stored
    // form alone has 21 entries.
    config_.listingCaps = {1, 1, 1};
    EXPECT_NO_THROW(config_.validate());
}

TEST_F(KokoroAneV3AssetsTest, StoredIndexes) {
    const auto served = serve();
    const fs::path folder = root();
    fs::create_directories(folder);
    // The broken index is there before the first run. It does not decode, so it counts as absent
    // and the hub is listed once.
    models_.write(fs::relative(folder / "base-index-v3.json", models_.path()), "[{");
    EXPECT_EQ(ensureError(), "");
    EXPECT_EQ(hub_.requestCount(treePath()), 1);
    const std::string stored = harness::TempFolder::read(folder / "base-index-v3.json");
    EXPECT_EQ(nlohmann::json::parse(stored).size(), 21u);

    // A stored index that decodes is trusted, never listed again, and rewritten.
    nlohmann::json lacking = nlohmann::json::parse(stored);
    // Removes one required file of one package: the index still decodes but no longer covers the
    // base models.
    lacking.erase(std::remove_if(
                      lacking.begin(), lacking.end(),
                      [](const nlohmann::json& e) { return e["path"] == "ANE/KokoroVocoder.mlpackage/Manifest.json"; }),
                  lacking.end());
    models_.write(fs::relative(folder / "base-index-v3.json", models_.path()), lacking.dump());
    // The gap is reported and not repaired by a new listing; the request count below stays at 1.
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Pinned base packages are incomplete");
    EXPECT_EQ(hub_.requestCount(treePath()), 1);
    // An indent of 1 keeps the same data in different bytes, so finding the original bytes
    // afterwards shows that the index was written again in its compact form.
    models_.write(fs::relative(folder / "base-index-v3.json", models_.path()), nlohmann::json::parse(stored).dump(1));
    EXPECT_EQ(ensureError(), "");
    EXPECT_EQ(harness::TempFolder::read(folder / "base-index-v3.json"), stored);
    EXPECT_EQ(hub_.requestCount(treePath()), 1);
}

// Each way of spoiling a file is tried on the manifest, the index and a voice. A check that opened
// a pipe without a writer, read an endless device or recursed into deep nesting would hang or
// crash instead of fetching again.
TEST_F(KokoroAneV3AssetsTest, HostileLocalFilesAreNeverTrustedAndAreFetchedAgain) {
    const auto served = serve();
    const fs::path folder = A::ensure(KokoroAneVariant::english, models_.path(), config_);
    const fs::path manifest = folder / "manifest.json";
    const fs::path index = folder / "base-index-v3.json";
    const fs::path topVoice = folder / "af_heart.bin";
    enum class Spoil { pipe, endlessDevice, overTheCap, deepNesting };
    // The file replaced by a pipe, a link to an endless device, a file one byte over its kind's cap
    // (taking no room on disk) or deep nesting.
    const auto spoil = [&](const fs::path& file, Spoil how, std::uintmax_t cap) {
        // The name has to be free first: mkfifo and create_symlink fail on an existing one, and in
        // later rounds a write could otherwise go through a link left there. Removing a name that
        // does not exist is no error.
        fs::remove(file);
        switch (how) {
            // ASSERT_EQ returns from this lambda only, so the test itself carries on after a
            // failure here.
            case Spoil::pipe: ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); break;
            case Spoil::endlessDevice: fs::create_symlink("/dev/zero", file); break;
            case Spoil::overTheCap:
                models_.write(fs::relative(file, models_.path()), "[");
                // Growing the file leaves a hole behind the first byte, so the reported size
                // passes the cap while hardly any disk is used.
                fs::resize_file(file, cap + 1);
                break;
            case Spoil::deepNesting:
                models_.write(fs::relative(file, models_.path()),
                              std::string(100'000, '[') + std::string(100'000, ']'));
                break;
        }
    };
    for (const Spoil how : {Spoil::pipe, Spoil::endlessDevice, Spoil::overTheCap, Spoil::deepNesting}) {
        SCOPED_TRACE(int(how));
        // Counted anew in each round, because earlier rounds have already added their own fetches.
        const int manifests = hub_.requestCount(manifestPath());
        // The third argument is the cap of the kind of file: 4 MiB for the manifest, 1 MiB for the
        // index, and the exact size of 522,240 bytes for a voice.
        spoil(manifest, how, 4 << 20);
        EXPECT_EQ(ensureError(), "");
        EXPECT_EQ(hub_.requestCount(manifestPath()), manifests + 1);
        EXPECT_EQ(harness::TempFolder::read(manifest), served.manifestBytes);

        const int listings = hub_.requestCount(treePath());
        // The manifest has just been restored, so one new listing is the expected cost of losing
        // the index.
        spoil(index, how, 1 << 20);
        EXPECT_EQ(ensureError(), "");
        EXPECT_EQ(hub_.requestCount(treePath()), listings + 1);
        // symlink_status does not follow links, so a link left in place fails this check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index)));

        // A voice at the top of the folder is passed over for the one fetched before.
        spoil(topVoice, how, 522'240);
        EXPECT_EQ(A::ensureVoice("af_heart", KokoroAneVariant::english, folder, config_),
                  folder / "voices/af_heart.bin");
        // Cleared away so that the next round's ensure() starts without a spoilt voice in the
        // folder.
        fs::remove(topVoice);
    }
}

// A selected file and a FIFO renamed over it in turn while the complete folder is ensured offline
// again and again: a round meets the file (nothing to do) or the FIFO (no match, and no fetch offline),
// and none waits on the FIFO after the name was sized as a regular file (in a child: a check that
// waits never returns).
TEST_F(KokoroAneV3AssetsTest, AFileSwappedForAFifoNeverHangsTheCheck) {
    const auto served = serve();
    const fs::path folder = A::ensure(KokoroAneVariant::english, models_.path(), config_);
    ModelHub::setOfflineMode(true);
    const std::string path = "fast/native-source.json";
    const std::string blocked = "Vocalith offline mode: fetchFile(Kokoro ANE-v3 ANE-v3/" + path + ") blocked";
    // The lambda's result is the child's verdict: 0 when both outcomes were seen at least 20
    // times, 1 for an unexpected error, 2 when the rounds ran out first.
    const auto outcome = testsupport::runInChild([&] {
        testsupport::SwappingFifo swapping(folder / path, served.selected.at(path));
        int matched = 0, refused = 0;
        // How the swaps interleave with the check is left to chance, so the loop runs until each
        // outcome has come up 20 times, with 100,000 rounds as the limit.
        for (int round = 0; round < 100'000 && (matched < 20 || refused < 20); ++round) {
            swapping.awaitSwap();
            const std::string error = ensureError();
            // An empty error means the regular file was met and the blocked fetch means the FIFO
            // was; other text ends the run.
            if (!error.empty() && error != blocked) return 1;
            ++(error.empty() ? matched : refused);
        }
        return matched >= 20 && refused >= 20 ? 0 : 2;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST_F(KokoroAneV3AssetsTest, AManifestOfThePinnedDigestIsStillHeldToTheCaps) {
    auto served = serve();
    // The bytes hashed are the bytes decoded: nesting beyond the caps fails after the digest matched.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The pin is set to the digest of the nested text, so the checksum passes and the nesting cap
    // is the only thing left to refuse it.
    served.pins.englishManifestSHA256 = LoopbackHub::sha256(deep);
    config_.pins = served.pins;
    hub_.respondNext(manifestPath(), CannedResponse::json(200, deep));
    EXPECT_EQ(ensureError(),
              "KokoroAne download failed: Invalid v3 manifest: manifest.json nests deeper than the 16 levels allowed "
              "in a model manifest");
    EXPECT_TRUE(fs::is_empty(root()));
    // The same bytes on disk are read, hashed and refused alike, without a fetch.
    models_.write(fs::relative(root() / "manifest.json", models_.path()), deep);
    // A stored file whose digest matches is not treated as damaged, so it is decoded and refused
    // in place instead of being fetched again.
    const std::size_t before = requests();
    EXPECT_EQ(ensureError(),
              "KokoroAne download failed: Invalid v3 manifest: manifest.json nests deeper than the 16 levels allowed "
              "in a model manifest");
    EXPECT_EQ(requests(), before);
}

TEST_F(KokoroAneV3AssetsTest, AStopMidwayLeavesNoManifestAndTheNextRunCompletes) {
    serve();
    std::stop_source stop;
    int resolved = 0;
    // Only watches: returning no answer lets the hub serve the file as usual. Listings do not
    // contain "/resolve/", so the stop comes with the fifth file download, when some files are
    // complete and others are still to come.
    hub_.intercept([&](const testsupport::RecordedRequest& request) -> std::optional<CannedResponse> {
        if (request.path.find("/resolve/") != std::string::npos && ++resolved == 5) stop.request_stop();
        return std::nullopt;
    });
    // The stop lands in the middle of a transfer (its cancellation) or between files (the task's).
    bool cancelled = false;
    try {
        A::ensure(KokoroAneVariant::english, models_.path(), config_, stop.get_token());
    } catch (const platform::CancellationError&) {
        cancelled = true;
    } catch (const platform::net::URLError& error) {
        // Another transfer error leaves the flag false, so a real network fault does not pass for
        // a cancellation.
        cancelled = error.code() == platform::net::URLError::Code::cancelled;
    }
    EXPECT_TRUE(cancelled);
    // The missing manifest marks the folder as unfinished, while the files completed before the
    // stop stay.
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
    EXPECT_TRUE(fs::exists(root() / "fast/KokoroAlbert_32.mlpackage/Manifest.json"));
    // This run uses a default token, which can never be stopped, and the download counter is
    // already past five, so the interceptor does not fire again.
    EXPECT_EQ(ensureError(), "");
    EXPECT_TRUE(fs::exists(root() / "manifest.json"));
}

TEST_F(KokoroAneV3AssetsTest, ALinkedBaseFolderIsRefused) {
    serve();
    const harness::TempFolder elsewhere("kokoro-v3-elsewhere");
    fs::create_directories(root());
    // The link leads out of the models folder. Had it been followed, base files would have turned
    // up in the other folder, which has to stay empty.
    fs::create_directory_symlink(elsewhere.path(), root() / "base");
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Unsafe asset path: base/KokoroAlbert.mlpackage/Manifest.json");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
}

TEST_F(KokoroAneV3AssetsTest, ABaseFileOfNoSizeOrAnOverlongBodyIsAMismatch) {
    auto served = serve();
    nlohmann::json listing = served.listing;
    // One entry loses its size while its digests stay, so its file cannot be matched even though
    // the hub serves the right content.
    for (auto& entry : listing)
        if (entry["path"] == "ANE/KokoroAlbert.mlpackage/Manifest.json") entry.erase("size");
    hub_.setListing(A::repository, served.pins.baseRevision, "ANE", listing);
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Checksum mismatch: base/KokoroAlbert.mlpackage/Manifest.json");

    hub_.setListing(A::repository, served.pins.baseRevision, "ANE", served.listing);
    // A stored index is used without listing again, so the one that holds the entry without a size
    // has to go before the corrected listing can take effect.
    fs::remove(root() / "base-index-v3.json");
    const std::string path = "ANE-v3/fast/native-source.json";
    // The right content followed by 1 MiB of spaces: the beginning matches, and only the length
    // beyond the manifest's byte count gives it away.
    hub_.respondNext(
        LoopbackHub::resolvePath(A::repository, served.pins.assetRevision, path),
        CannedResponse::json(200, served.selected.at("fast/native-source.json") + std::string(1 << 20, ' ')));
    // The earlier run may have stored this file already, and a matching copy would mean no fetch
    // and an unused answer.
    fs::remove(root() / "fast/native-source.json");
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Checksum mismatch: fast/native-source.json");
    // The overlong answer has been used up, so the normal file is fetched, and nothing left from
    // the failed attempt stands in the way.
    EXPECT_EQ(ensureError(), "");
}

TEST_F(KokoroAneV3AssetsTest, EnglishVocabularyAndVoices) {
    const auto served = serve();
    const fs::path folder = A::ensure(KokoroAneVariant::english, models_.path(), config_);
    const std::string vocabPath = LoopbackHub::resolvePath(A::repository, served.pins.baseRevision, "ANE/vocab.json");
    EXPECT_EQ(hub_.requestCount(vocabPath), 1);
    std::string vocab = harness::TempFolder::read(folder / "vocab.json");
    ASSERT_EQ(vocab.size(), 1416u);
    // Replacing one character keeps the 1,416 bytes asserted above, so the checksum has to notice
    // it.
    vocab[1] = 'X';
    models_.write(fs::relative(folder / "vocab.json", models_.path()), vocab);
    EXPECT_EQ(ensureError(), "");
    EXPECT_EQ(hub_.requestCount(vocabPath), 2);
    // Now the hub hands out the altered vocabulary as well, so the fetch that should repair the
    // local copy fails its own check.
    hub_.respondNext(vocabPath, CannedResponse::json(200, vocab));
    models_.write(fs::relative(folder / "vocab.json", models_.path()), vocab);
    EXPECT_EQ(ensureError(), "KokoroAne download failed: Invalid English vocab checksum");

    // A JSON voice becomes a voice file; a second call needs no request.
    nlohmann::json json = nlohmann::json::object();
    // Row n holds 256 copies of n, under keys that run from "1" to "510", not from zero.
    for (int row = 1; row <= 510; ++row) json[std::to_string(row)] = std::vector<float>(256, float(row));
    hub_.addFile(A::repository, served.pins.baseRevision, "voices/am_adam.json", json.dump());
    const fs::path adam = A::ensureVoice("am_adam", KokoroAneVariant::english, folder, config_);
    EXPECT_EQ(adam, folder / "voices/am_adam.bin");
    EXPECT_EQ(fs::file_size(adam), 522'240u);
    const std::size_t before = requests();
    EXPECT_EQ(A::ensureVoice("am_adam", KokoroAneVariant::english, folder, config_), adam);
    EXPECT_EQ(requests(), before);
    // A valid voice at the top of the folder wins; an invalid one is passed over.
    models_.write(fs::relative(folder / "am_adam.bin", models_.path()), std::string(522'240, '\0'));
    EXPECT_EQ(A::ensureVoice("am_adam", KokoroAneVariant::english, folder, config_), folder / "am_adam.bin");
    // 522,236 bytes is one float short, so the file fetched earlier under "voices" is returned
    // again.
    models_.write(fs::relative(folder / "am_adam.bin", models_.path()), std::string(522'236, '\0'));
    EXPECT_EQ(A::ensureVoice("am_adam", KokoroAneVariant::english, folder, config_), adam);
    // Voice names are lower case, so this one is refused although it differs from a known voice
    // only in case.
    EXPECT_THROW(A::ensureVoice("AM_adam", KokoroAneVariant::english, folder, config_), KokoroAneError);
}

TEST_F(KokoroAneV3AssetsTest, DownloadedVoicesOfTheWrongSizeAreNotWritten) {
    const auto served = serve(KokoroAneVariant::japanese);
    const fs::path folder = A::ensure(KokoroAneVariant::japanese, models_.path(), config_);
    // ensure() has already fetched this voice. Japanese voices come as binary files from the
    // "ANE-ja" directory, where the English one above was converted from JSON.
    EXPECT_EQ(hub_.requestCount(
                  LoopbackHub::resolvePath(A::repository, served.pins.baseRevision, "ANE-ja/voices/jf_alpha.bin")),
              1);
    // One float short and one float too many. Both are whole numbers of floats, so a check for a
    // multiple of four would let them through.
    for (const std::size_t size : {522'236u, 522'244u}) {
        hub_.addFile(A::repository, served.pins.baseRevision, "ANE-ja/voices/jm_kumo.bin", std::string(size, '\0'));
        try {
            A::ensureVoice("jm_kumo", KokoroAneVariant::japanese, folder, config_);
            // Reached only if no error was thrown, in which case the wrong size was accepted.
            ADD_FAILURE() << size;
        } catch (const KokoroAneError& error) {
            EXPECT_STREQ(error.what(), "KokoroAne voice pack is invalid: Invalid downloaded voice size");
        }
        EXPECT_FALSE(fs::exists(folder / "voices/jm_kumo.bin"));
    }
}

}  // namespace
}  // namespace vocalith
