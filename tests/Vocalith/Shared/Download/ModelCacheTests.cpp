/*
 * Checks how ModelCache looks after model folders on disk: whether the .vocalith-revision marker
 * allows a folder to be reused, how it is emptied for another revision, which entries count as
 * missing or damaged, and what may be deleted. The folder tests build entries under models_, and
 * several plant files elsewhere under root_ that must survive. Tests that check log messages
 * install a MemoryLogSink and take it out again at the end, because the sink is shared by the
 * whole process. The last test needs no folder and only classifies exceptions.
 */
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/Shared/Download/CacheTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/PackageWriter.hpp"

#include <algorithm>
#include <functional>
#include <sys/stat.h>

namespace {

using namespace vocalith;
using cachetest::CacheFolderTest;
namespace fs = std::filesystem;

class ModelCacheFolders : public CacheFolderTest {
protected:
    // Only names the folder and creates nothing, so each test decides whether it exists at the
    // start.
    fs::path repo() const { return models_ / "repo"; }
};

// No marker stands for main. Otherwise the marker is stripped of surrounding white space and
// compared exactly, case included: "v1" with blank lines after it matches v1, while "V1" does not.
TEST_F(ModelCacheFolders, RevisionMatchRule) {
    const struct {
        std::optional<std::string> marker;
        std::string revision;
        bool current;
    } cases[] = {
        {std::nullopt, "main", true},
        {std::nullopt, "v1", false},
        {"v1\n  \n", "v1", true},
        {"  v1", "v1", true},
        {"V1\n", "v1", false},
        {"v2\n", "v1", false},
        {"main\n", "main", true},
        {"v1\n", "main", false},
        {std::string("v1\xff\n"), "v1\xff", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        // Starts each case from an empty folder, since a case without a marker writes none and
        // would otherwise see an earlier one.
        fs::remove_all(repo());
        fs::create_directories(repo());
        if (c.marker) write(repo() / ".vocalith-revision", *c.marker);
        EXPECT_EQ(ModelCache::isRevisionCurrent(repo(), c.revision), c.current)
            << (c.marker ? *c.marker : "<none>") << " vs " << c.revision;
    }
}

// A marker that is no small regular file names no revision: the start neither hangs on a pipe nor
// reads a device without end, and the folder is fetched again.
TEST_F(ModelCacheFolders, AMarkerThatIsNoSmallFileMatchesNoRevision) {
    const fs::path marker = repo() / ".vocalith-revision";
    // The marker over the cap is two bytes too long and would trim to a plain "v1", so only the
    // size limit can make it fail to match.
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"pipe", [&] { ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker); }},
        {"folder", [&] { fs::create_directories(marker); }},
        {"over the cap", [&] { write(marker, std::string("v1").append(ModelCache::maxRevisionMarkerBytes, ' ')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(repo());
        fs::create_directories(repo());
        c.plant();
        // In a child: a marker read that waits on the pipe or reads the device for ever fails here.
        const auto outcome = testsupport::runInChild(
            [&] {
                // The exit status tells which revision matched: 1 for main, 2 for v1, 3 for both.
                // Only 0 passes. The limits below are 64 MiB of memory growth, for a device read
                // without end, and 60 seconds, for a wait on the pipe.
                return int(ModelCache::isRevisionCurrent(repo(), "main")) +
                       2 * int(ModelCache::isRevisionCurrent(repo(), "v1"));
            },
            {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();  // matches neither revision
        // An unusable marker must not be taken for an absent one. If it were, the folder would
        // count as current at main and this file would stay.
        write(repo() / "a.bin", "a");
        ModelCache::prepareForDownload(repo(), "main");
        EXPECT_FALSE(fs::exists(repo() / "a.bin"));
        // The planted entry goes with the rest, whatever its kind, and main gets no new marker.
        // symlink_status is needed because one case plants a link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    }
    // The largest marker accepted still matches.
    write(marker, "v1" + std::string(ModelCache::maxRevisionMarkerBytes - 2, ' '));
    EXPECT_TRUE(ModelCache::isRevisionCurrent(repo(), "v1"));
}

// The steps share one folder and each starts from the state the previous one left, so their order
// matters.
TEST_F(ModelCacheFolders, PrepareForDownloadFollowsTheMarker) {
    // main without a marker: current; nothing removed, no marker written.
    write(repo() / "a.bin", "a");
    ModelCache::prepareForDownload(repo(), "main");
    EXPECT_TRUE(fs::exists(repo() / "a.bin"));
    EXPECT_FALSE(fs::exists(repo() / ".vocalith-revision"));

    // A pinned revision over a marker of another one: emptied, recreated, new marker.
    write(repo() / ".vocalith-revision", "v1\n");
    ModelCache::prepareForDownload(repo(), "v2");
    EXPECT_FALSE(fs::exists(repo() / "a.bin"));
    EXPECT_EQ(read(repo() / ".vocalith-revision"), "v2\n");
    // The marker is the only entry, so nothing of the old revision is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo()), fs::directory_iterator()), 1);

    // The same revision again keeps what is there.
    write(repo() / "b.bin", "b");
    ModelCache::prepareForDownload(repo(), "v2");
    EXPECT_TRUE(fs::exists(repo() / "b.bin"));

    // Back to main: emptied and left without a marker.
    ModelCache::prepareForDownload(repo(), "main");
    EXPECT_TRUE(fs::is_directory(repo()));
    // For main the absence of a marker is itself the right state. A leftover "v2" would make the
    // next start fetch everything again.
    EXPECT_TRUE(fs::is_empty(repo()));

    // An absent folder at a pinned revision is created with its marker.
    fs::remove_all(repo());
    // The parent folder was just removed as well, so missing parents have to be created too.
    ModelCache::prepareForDownload(repo() / "nested", "abc123");
    EXPECT_EQ(read(repo() / "nested" / ".vocalith-revision"), "abc123\n");
}

// A bundle is complete when it is a folder with a coremldata.bin and no partial file at any depth.
// A plain file only has to exist.
TEST_F(ModelCacheFolders, MissingAndIncompleteFiles) {
    // An empty coremldata.bin is enough, because its presence is checked and not its size.
    write(repo() / "good.mlmodelc" / "coremldata.bin", "");
    write(repo() / "partial.mlmodelc" / "coremldata.bin", "x");
    // The leftover lies one level down, so a look at the bundle's top level alone would miss it.
    write(repo() / "partial.mlmodelc" / "weights" / "weight.bin.partial", "x");
    fs::create_directories(repo() / "nodata.mlmodelc" / "weights");
    write(repo() / "file.mlmodelc", "not a folder");
    // Broken JSON still counts as complete, since the content of plain files is not examined.
    write(repo() / "truncated.json", "{");
    const std::set<std::string> names = {"good.mlmodelc",  "partial.mlmodelc", "nodata.mlmodelc", "file.mlmodelc",
                                         "truncated.json", "absent.json",      "absent.mlmodelc"};

    auto incomplete = ModelCache::incompleteFiles(repo(), names);
    // Sorted so that the comparison does not depend on the order in which names are returned.
    std::sort(incomplete.begin(), incomplete.end());
    EXPECT_EQ(incomplete, (std::vector<std::string>{"absent.json", "absent.mlmodelc", "file.mlmodelc",
                                                    "nodata.mlmodelc", "partial.mlmodelc"}));
    // Narrower than incompleteFiles: the three damaged bundles exist under their names, so only
    // the two absent entries are reported.
    auto missing = ModelCache::missingModels(repo(), names);
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, (std::vector<std::string>{"absent.json", "absent.mlmodelc"}));

    try {
        ModelCache::verifyModelsPresent(repo(), {"z.bin", "b.bin", "good.mlmodelc"});
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        ASSERT_EQ(error.errorCase(), DownloadError::Case::modelNotFound);
        // Both z.bin and b.bin are absent, and the error names the alphabetically first, not the
        // first one written in the call.
        EXPECT_EQ(error.as<DownloadError::ModelNotFound>()->path, "b.bin");
    }
    EXPECT_NO_THROW(ModelCache::verifyModelsPresent(repo(), {"good.mlmodelc", "truncated.json"}));
}

// Compiles a real package, so that the layout rules are held against what compileModel produces
// and not only against folders made by hand.
TEST_F(ModelCacheFolders, CompiledPackagesHaveTheLayoutOfCompiledModels) {
    programkit::ProgramBundleWriter writer;
    auto& f = writer.function("main", "ios17");
    f.parameters = {{"x", programkit::tensorType("fp32", {2})}};
    // The program multiplies x by the constant {0.5, -2}. It is never run here; the compiled model
    // only has to load and describe its output y.
    f.statements = {programkit::constantStatement("w", programkit::tensorLiteral("fp32", {2}, {0.5, -2}, true)),
                    programkit::opStatement("y", programkit::tensorType("fp32", {2}), "mul",
                                            {{"x", programkit::arg("x")}, {"y", programkit::arg("w")}})};
    f.outputs = {"y"};
    const fs::path package = programkit::writePackage(writer, repo() / "Scale.mlpackage");
    // The folder must exist before TMPDIR points to it, and the variable must be set before
    // compileModel runs, so that temporary files stay inside the test's own folder.
    fs::create_directories(repo() / "tmp");
    const harness::ScopedEnvironmentVariable tmp("TMPDIR", (repo() / "tmp").string());
    const fs::path compiled = coreml::MLModel::compileModel(package);
    EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(compiled, "Scale.mlmodelc"));
    // This also fixes the name of the result: Scale.mlpackage has to become Scale.mlmodelc.
    EXPECT_NO_THROW(ModelCache::verifyModelsPresent(compiled.parent_path(), {"Scale.mlmodelc"}));
    EXPECT_EQ(coreml::MLModel::load(compiled)->modelDescription().outputDescriptionsByName.count("y"), 1u);
}

// The checks run in the order of the cases: the path exists, it is a folder, it holds
// coremldata.bin. Code 4 is one that isMissingFile accepts, while 259 means present but unusable.
TEST_F(ModelCacheFolders, CompiledLayoutErrors) {
    write(repo() / "file.mlmodelc", "x");
    fs::create_directories(repo() / "empty.mlmodelc");
    const struct {
        std::string name;
        long code;
        std::string message;
        fs::path path;
    } cases[] = {
        {"absent.mlmodelc", 4, "Model file not found: absent.mlmodelc", repo() / "absent.mlmodelc"},
        {"file.mlmodelc", 259, "Model path is not a directory: file.mlmodelc", repo() / "file.mlmodelc"},
        {"empty.mlmodelc", 259, "Missing coremldata.bin in model: empty.mlmodelc",
         repo() / "empty.mlmodelc" / "coremldata.bin"},
    };
    const auto sink = platform::MemoryLogSink::install();
    for (const auto& c : cases) {
        try {
            ModelCache::validateCompiledModelLayout(repo() / c.name, c.name);
            ADD_FAILURE() << c.name;
        } catch (const CocoaFileError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
            EXPECT_EQ(std::string(error.what()), c.message);
            // For a bundle without its data file the path is that of the missing coremldata.bin,
            // not that of the bundle.
            EXPECT_EQ(error.filePath(), c.path);
        }
    }
    // Three errors but one record: only the missing coremldata.bin is logged, and the other two
    // are told by the exception alone.
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Missing coremldata.bin in empty.mlmodelc");
    EXPECT_EQ(records[0].category, "DownloadUtils");
    // Without this the sink would go on collecting the messages of later tests.
    platform::installLogSink(nullptr);
}

// A file is reported when it is smaller than listed, and an absent one counts as 0 bytes. That is
// why the absent file listed with size 0 is left out: 0 is not less than 0.
TEST_F(ModelCacheFolders, UndersizedFilesDiagnosis) {
    write(repo() / "enc" / "weights.bin", std::string(1500, 'w'));
    write(repo() / "big.bin", std::string(10, 'b'));
    // At 5,000 bytes this file is larger than the 100 listed for it. Had its size been read it
    // would not be reported, so "0/100" below proves that it was not.
    write(root_ / "outside.bin", std::string(5000, 'o'));
    const std::vector<RemoteFile> remote = {
        {"sub/enc/weights.bin", 2000, std::nullopt},
        {"sub/big.bin", 5, std::nullopt},       // larger than listed: not reported
        {"sub/unknown.bin", -1, std::nullopt},  // no size: skipped
        {"sub/empty.bin", 0, std::nullopt},
        {"sub/absent.bin", 7, std::nullopt},
        {"sub/../../../outside.bin", 100, std::nullopt},  // never read outside the folder
    };
    // The prefix is removed from the names, and the result comes back sorted and not in the order
    // of the listing.
    EXPECT_EQ(ModelCache::undersizedFiles(remote, repo(), "sub"),
              (std::vector<std::string>{"../../../outside.bin (0/100 bytes)", "absent.bin (0/7 bytes)",
                                        "enc/weights.bin (1500/2000 bytes)"}));
}

// Each name stands for three possible entries: itself, its partial and the partial's etag. For
// b.bin only the etag exists, and it must go although the file itself is absent.
TEST_F(ModelCacheFolders, PurgeRemovesEntriesWithTheirPartials) {
    write(repo() / "a.mlmodelc" / "coremldata.bin", "x");
    write(repo() / "a.mlmodelc.partial", "x");
    write(repo() / "b.bin.partial.etag", "\"e\"");
    write(root_ / "keep.bin", "k");
    const auto sink = platform::MemoryLogSink::install();
    // The last name climbs out of the folder and must be passed over without stopping the purge.
    ModelCache::purgeCorruptedFiles({"a.mlmodelc", "b.bin", "../../../../keep.bin"}, repo());
    EXPECT_FALSE(fs::exists(repo() / "a.mlmodelc"));
    EXPECT_FALSE(fs::exists(repo() / "a.mlmodelc.partial"));
    EXPECT_FALSE(fs::exists(repo() / "b.bin.partial.etag"));
    EXPECT_TRUE(fs::exists(root_ / "keep.bin"));
    std::vector<std::string> infos;
    for (const auto& r : sink->records())
        if (r.type == platform::LogType::info) infos.push_back(r.message);
    // One message for each entry really deleted, in the order of the names. Absent entries and the
    // name outside the folder leave no info message.
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "Deleted corrupted cache entry at " + (repo() / "a.mlmodelc").string(),
                         "Deleted corrupted cache entry at " + (repo() / "a.mlmodelc.partial").string(),
                         "Deleted corrupted cache entry at " + (repo() / "b.bin.partial.etag").string()}));

    sink->clear();
    // Purging an absent folder is no error and logs nothing, so callers need not check first.
    ModelCache::purgeCorruptedCache(repo() / "absent");
    EXPECT_TRUE(sink->records().empty());
    // Unlike purgeCorruptedFiles this removes the folder itself, with a single message for the
    // whole tree.
    ModelCache::purgeCorruptedCache(repo());
    EXPECT_FALSE(fs::exists(repo()));
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "Successfully deleted corrupted cache at " + repo().string());
    platform::installLogSink(nullptr);
}

TEST_F(ModelCacheFolders, RobustCreationReplacesBlockingFilesOnlyInsideTheModelsFolder) {
    // The file takes the place of a parent of the folder wanted, so plain directory creation would
    // fail.
    write(repo() / "Model.mlmodelc", "stray file where a bundle folder belongs");
    const auto sink = platform::MemoryLogSink::install();
    ModelCache::createDirectoryRobustly(repo() / "Model.mlmodelc" / "weights");
    EXPECT_TRUE(fs::is_directory(repo() / "Model.mlmodelc" / "weights"));
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].type, platform::LogType::error);  // warnings go out as errors
    EXPECT_EQ(sink->records()[0].message,
              "Removing file blocking directory creation: " + (repo() / "Model.mlmodelc").string());
    platform::installLogSink(nullptr);

    // Outside the models folder a blocking file is an error and stays.
    write(root_ / "elsewhere", "user data");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root_ / "elsewhere" / "x"), fs::filesystem_error);
    EXPECT_EQ(read(root_ / "elsewhere"), "user data");

    // Nor through a link from inside the models folder to a place outside it.
    fs::create_directories(root_ / "outside");
    write(root_ / "outside" / "victim", "user data");
    // The path through this link begins inside the models folder but ends outside it. A check on
    // the spelling of the path alone would let the victim file be deleted.
    fs::create_directory_symlink(root_ / "outside", models_ / "link");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(models_ / "link" / "victim" / "x"), fs::filesystem_error);
    EXPECT_EQ(read(root_ / "outside" / "victim"), "user data");
}

TEST_F(ModelCacheFolders, ForcedDownloadClearsOnlyTheRepositoryFolderUnderTheRoot) {
    write(models_ / "parakeet" / "a.bin", "x");
    write(root_ / "documents" / "notes.txt", "user data");
    ModelCache::removeForForcedDownload(models_, "parakeet");
    EXPECT_FALSE(fs::exists(models_ / "parakeet"));
    EXPECT_EQ(read(root_ / "documents" / "notes.txt"), "user data");

    ModelCache::removeForForcedDownload(models_, "parakeet");  // nothing there

    // A link in the repository's place goes; what it points at stays.
    fs::create_directory_symlink(root_ / "documents", models_ / "parakeet");
    ModelCache::removeForForcedDownload(models_, "parakeet");
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "parakeet")));
    EXPECT_EQ(read(root_ / "documents" / "notes.txt"), "user data");

    // An empty name would mean the root itself, and the dotted ones lead out of it. "/tmp" is
    // refused because joining an absolute path to the root drops the root altogether.
    for (const char* escaping : {"", "..", "../documents", "/tmp"})
        EXPECT_THROW(ModelCache::removeForForcedDownload(models_, escaping), std::invalid_argument) << escaping;
    EXPECT_EQ(read(root_ / "documents" / "notes.txt"), "user data");
}

TEST(ModelCacheMissingFile, RecognisesMissingFileErrorsAtAnyDepth) {
    // Taken by value with its concrete type, because make_exception_ptr stores the static type and
    // a base class parameter would slice the error.
    const auto wrap = [](auto error) { return std::make_exception_ptr(error); };
    // Only the innermost error, with Cocoa code 260, speaks of a missing file. Recognising it
    // means following the cause through both outer errors, whose own codes say nothing.
    const auto nested =
        wrap(DomainError("Outer", 1, wrap(DomainError("Middle", 2, wrap(CocoaFileError(260, "/x", "m"))))));
    // Errors about a file that exists, such as code 259 or a refused permission, must not count as
    // missing. The null pointer has to be caught before any rethrow, since rethrowing it is
    // undefined.
    const struct {
        std::exception_ptr error;
        bool missing;
    } cases[] = {
        {wrap(CocoaFileError(4, "/x", "m")), true},
        {wrap(CocoaFileError(259, "/x", "m")), false},
        {wrap(DomainError("NSPOSIXErrorDomain", ENOENT)), true},
        {wrap(DomainError("NSPOSIXErrorDomain", EACCES)), false},
        {wrap(fs::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))), true},
        {wrap(fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied))), false},
        {nested, true},
        {wrap(std::runtime_error("x")), false},
        {nullptr, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ModelCache::isMissingFile(cases[i].error), cases[i].missing) << i;
}

}  // namespace
