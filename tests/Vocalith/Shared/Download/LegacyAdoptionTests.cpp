/*
 * Exercises how a model folder that holds files but no .vocalith-revision marker is taken over at
 * a pinned revision. legacyCacheContents reports what such a folder holds, and adoptLegacyCache
 * compares it with a remote listing, keeps what matches, removes the rest and writes the marker.
 * The tests build the folder on disk, call ModelCache and then look at what is left. Once a marker
 * exists neither function treats the folder as legacy, so a test that adopts repeatedly has to
 * remove the marker first. Calls that could block on a FIFO or read a device without end run in a
 * child process.
 */
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "platform/crypto/Digest.hpp"
#include "tests/Vocalith/Shared/Download/CacheTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace vocalith;
using cachetest::CacheFolderTest;
using platform::crypto::Digest;
namespace fs = std::filesystem;

std::string sha256(const std::string& bytes) { return Digest::hex(Digest::Algorithm::sha256, bytes); }
// Git hashes a blob with a header in front: for "39" the digest covers "blob 2", a NUL and then
// "39". The NUL is built as a one-character string because appending the literal "\0" would add
// nothing.
std::string blobSHA1(const std::string& bytes) {
    return Digest::hex(Digest::Algorithm::sha1, "blob " + std::to_string(bytes.size()) + std::string(1, '\0') + bytes);
}
// The lambda takes unsigned char because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Size and digest both come from the content given, so a file written with the same text matches
// the entry. Tests that need a mismatch pass other text or alter a field afterwards.
RemoteFile lfs(std::string path, const std::string& content) {
    return {std::move(path), static_cast<std::int64_t>(content.size()),
            RemoteFile::ContentID::lfsSHA256(sha256(content))};
}
RemoteFile git(std::string path, const std::string& content) {
    return {std::move(path), static_cast<std::int64_t>(content.size()),
            RemoteFile::ContentID::gitBlobSHA1(blobSHA1(content))};
}

class ModelCacheAdoption : public CacheFolderTest {
protected:
    fs::path repo() const { return models_ / "repo"; }
};

// A folder without a marker already counts as current at main, so only a pinned revision has
// anything to adopt.
TEST_F(ModelCacheAdoption, LegacyContentsOnlyForMarkerlessFoldersAtPinnedRevisions) {
    write(repo() / "config.json", "{}");
    write(repo() / ".hidden", "h");
    write(repo() / "sub" / "vocab.txt", "v");
    // Neither the partial nor its etag appears in the expected sets below: leftovers of an
    // unfinished download are not contents.
    write(repo() / "sub" / "vocab.txt.partial", "v");
    write(repo() / "sub" / "vocab.txt.partial.etag", "\"e\"");
    write(repo() / "Enc.mlmodelc" / "coremldata.bin", "c");
    // Files inside a bundle are represented by the bundle's name alone and are not repeated in the
    // file set.
    write(repo() / "Enc.mlmodelc" / "weights" / "weight.bin", "w");

    EXPECT_FALSE(ModelCache::legacyCacheContents(repo(), "main"));
    EXPECT_FALSE(ModelCache::legacyCacheContents(models_ / "absent", "v1"));
    const auto contents = ModelCache::legacyCacheContents(repo(), "v1");
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->bundles, (std::set<std::string>{"Enc.mlmodelc"}));
    EXPECT_EQ(contents->files, (std::set<std::string>{".hidden", "config.json", "sub/vocab.txt"}));

    // Any marker ends the legacy state, even one that names another revision (v0) than the one
    // asked for (v1).
    write(repo() / ".vocalith-revision", "v0\n");
    EXPECT_FALSE(ModelCache::legacyCacheContents(repo(), "v1"));

    // When the folder asked about is itself a bundle, its path relative to itself is empty, hence
    // the "" entry. Here its files are listed as well, unlike those of a bundle nested in a
    // repository.
    write(models_ / "Solo.mlmodelc" / "coremldata.bin", "c");
    const auto bundle = ModelCache::legacyCacheContents(models_ / "Solo.mlmodelc", "v1");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundles, (std::set<std::string>{""}));
    EXPECT_EQ(bundle->files, (std::set<std::string>{"coremldata.bin"}));
}

TEST_F(ModelCacheAdoption, KeepsMatchingFilesDropsTheRestAndWritesTheMarker) {
    write(repo() / "same.json", "unchanged");
    write(repo() / "changed.json", "old content");
    write(repo() / "gone.txt", "no longer in the repository");
    write(repo() / "same.json.partial", "leftover");
    write(repo() / "same.json.partial.etag", "\"e\"");
    write(repo() / "upper.bin", "upper");
    write(repo() / "short.bin", "39");
    write(repo() / "unsized.bin", "size unknown");
    // Two bundles; one file of the second differs.
    write(repo() / "A.mlmodelc" / "coremldata.bin", "a-data");
    write(repo() / "A.mlmodelc" / "weights" / "weight.bin", "a-weights");
    write(repo() / "B.mlmodelc" / "coremldata.bin", "b-data");
    // The other file of B matches the listing, so this one mismatch has to take the whole bundle
    // with it. A half-kept bundle would mix two versions of a model.
    write(repo() / "B.mlmodelc" / "weights" / "weight.bin", "b-weights-old");
    write(repo() / "Stale.mlmodelc" / "coremldata.bin", "not listed");

    // The same digest in capitals: the file must be kept, so digests compare without regard to
    // case.
    RemoteFile upperCase = git("sub/upper.bin", "upper");
    upperCase.contentID->digest = upper(upperCase.contentID->digest);
    // The content is right but the digest has 39 characters instead of 40. An incomplete digest
    // proves nothing, so the file goes.
    RemoteFile shortID = git("sub/short.bin", "39");
    shortID.contentID->digest.pop_back();
    // A size of -1 stands for unknown, which leaves the digest alone to decide, and the file is
    // kept.
    RemoteFile unsized = lfs("sub/unsized.bin", "size unknown");
    unsized.size = -1;
    // The listed paths carry the "sub" prefix given as the last argument, so sub/same.json is
    // compared with same.json in the folder. The last entry has no content ID and no local file,
    // and adoption has to get past it.
    const std::vector<RemoteFile> listing = {
        git("sub/same.json", "unchanged"),
        git("sub/changed.json", "new content"),
        upperCase,
        shortID,
        unsized,
        lfs("sub/A.mlmodelc/coremldata.bin", "a-data"),
        lfs("sub/A.mlmodelc/weights/weight.bin", "a-weights"),
        lfs("sub/B.mlmodelc/coremldata.bin", "b-data"),
        lfs("sub/B.mlmodelc/weights/weight.bin", "b-weights-new"),
        {"sub/nohash.bin", 3, std::nullopt},
    };
    ModelCache::adoptLegacyCache(repo(), "v2", listing, "sub");

    EXPECT_EQ(read(repo() / "same.json"), "unchanged");
    EXPECT_TRUE(fs::exists(repo() / "upper.bin"));
    EXPECT_TRUE(fs::exists(repo() / "unsized.bin"));
    EXPECT_TRUE(fs::exists(repo() / "A.mlmodelc" / "weights" / "weight.bin"));
    for (const char* removed : {"changed.json", "gone.txt", "same.json.partial", "same.json.partial.etag", "short.bin",
                                "B.mlmodelc", "Stale.mlmodelc"})
        EXPECT_FALSE(fs::exists(repo() / removed)) << removed;
    EXPECT_EQ(read(repo() / ".vocalith-revision"), "v2\n");
    // The new marker makes the folder current, which also means that a second adoption would find
    // nothing legacy.
    EXPECT_TRUE(ModelCache::isRevisionCurrent(repo(), "v2"));
    EXPECT_FALSE(ModelCache::legacyCacheContents(repo(), "v2"));
}

// The local file differs from the listing in both halves, so it would be removed if adoption ran.
// Its survival shows that the call returned early.
TEST_F(ModelCacheAdoption, NothingHappensAtMainOrWithAMarker) {
    write(repo() / "changed.json", "old");
    ModelCache::adoptLegacyCache(repo(), "main", {git("changed.json", "new")});
    EXPECT_TRUE(fs::exists(repo() / "changed.json"));
    EXPECT_FALSE(fs::exists(repo() / ".vocalith-revision"));
    write(repo() / ".vocalith-revision", "v1\n");
    ModelCache::adoptLegacyCache(repo(), "v2", {git("changed.json", "new")});
    EXPECT_TRUE(fs::exists(repo() / "changed.json"));
    EXPECT_EQ(read(repo() / ".vocalith-revision"), "v1\n");
}

TEST_F(ModelCacheAdoption, NeverDigestsOrRemovesOutsideTheFolder) {
    const fs::path outside = root_ / "outside";
    write(outside / "secret.bin", "secret");
    write(outside / "dir" / "inner.bin", "inner");
    write(root_ / "escape.bin", "escape");
    write(repo() / "kept.bin", "kept");
    fs::create_directories(repo());
    fs::create_symlink(outside / "secret.bin", repo() / "link.bin");
    fs::create_directory_symlink(outside / "dir", repo() / "dirlink");

    // The link targets are not legacy files of the folder.
    const auto contents = ModelCache::legacyCacheContents(repo(), "v1");
    ASSERT_TRUE(contents);
    // Reporting link.bin or dirlink/inner.bin here would let later steps hash or delete files that
    // belong to someone else.
    EXPECT_EQ(contents->files, (std::set<std::string>{"kept.bin"}));

    const std::vector<RemoteFile> listing = {
        git("kept.bin", "kept"), git("link.bin", "secret"),  // matches, but only through a link out of the folder
        git("dirlink/inner.bin", "changed"),                 // a mismatch behind a folder link
        git("../../../escape.bin", "other"),                 // a listed path that climbs out
    };
    ModelCache::adoptLegacyCache(repo(), "v1", listing);
    EXPECT_EQ(read(outside / "secret.bin"), "secret");
    EXPECT_EQ(read(outside / "dir" / "inner.bin"), "inner");
    EXPECT_EQ(read(root_ / "escape.bin"), "escape");
    EXPECT_TRUE(fs::exists(repo() / "kept.bin"));
    // A link out of the folder never counts as matching content; only the link itself goes.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo() / "link.bin")));
    EXPECT_EQ(read(repo() / ".vocalith-revision"), "v1\n");
}

// A listed name that holds no regular file matches nothing and goes, at once: a FIFO, a socket (its
// open fails), a folder, a link to a device (out of the folder).
TEST_F(ModelCacheAdoption, AListedNameHoldingNoRegularFileIsDropped) {
    const struct {
        const char* what;
        // Creates the odd entry at the given path. It returns void because the ASSERT macros need
        // that, and a failed one leaves only the lambda, not the test.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"socket",
         [](const fs::path& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             // The zeroed structure supplies the NUL at the end of the path, since
             // std::string::copy writes none and is held to one byte less than the array.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // A longer path would be cut short silently by the copy below, and the socket would
             // be bound under another name.
             ASSERT_LT(path.string().size(), sizeof address.sun_path);
             path.string().copy(address.sun_path, sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);  // the socket file stays
         }},
        {"folder", [](const fs::path& path) { fs::create_directories(path / "inner"); }},
        {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
    };
    for (const auto& c : cases) {
        // This also removes the marker of the previous case, with which adoption would do nothing.
        fs::remove_all(repo());
        write(repo() / "kept.bin", "kept");
        c.make(repo() / "a.bin");
        // A hash that waits on the FIFO or reads /dev/zero for ever then fails the child instead
        // of stalling the test run.
        const auto outcome = testsupport::runInChild([&] {
            ModelCache::adoptLegacyCache(repo(), "v1", {lfs("a.bin", "four"), git("kept.bin", "kept")});
            return 0;
        });
        ASSERT_TRUE(outcome.passed()) << c.what << ": " << outcome.describe();
        // symlink_status looks at the entry itself, so a link left behind is found whatever its
        // target is.
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo() / "a.bin"))) << c.what;
        EXPECT_EQ(read(repo() / "kept.bin"), "kept") << c.what;
        EXPECT_EQ(read(repo() / ".vocalith-revision"), "v1\n") << c.what;
    }
}

// A 4-byte file and a FIFO renamed over a.bin in turn while the cache hashes it, by its own name
// (hashFile) and after checking its type and size (adoptLegacyCache): 3,000 rounds each, and more
// until the hash has met both, never waiting on the FIFO (in a child: a hash that waits never returns).
TEST_F(ModelCacheAdoption, AFileSwappedForAFifoNeverHangsTheHash) {
    const std::string content = "four";
    const fs::path file = repo() / "a.bin";
    write(file, content);
    write(repo() / "kept.bin", "kept");
    const std::vector<RemoteFile> listing = {lfs("a.bin", content), git("kept.bin", "kept")};
    constexpr int rounds = 3'000;
    // Anything else met is told on the child's standard error, and ends it with status 3.
    const auto unexpected = [](const std::string& what) {
        std::fprintf(stderr, "unexpected: %s\n", what.c_str());
        return 3;
    };
    const struct {
        const char* what;
        // The round's outcome: 0 the file was hashed, 1 refused as no regular file, 2 neither told.
        std::function<int()> round;
    } cases[] = {
        {"hashFile",
         [&] {
             Digest digest(Digest::Algorithm::sha256);
             try {
                 // Byte count and digest are both checked, so a read cut short by the swap would
                 // show up as unexpected.
                 const std::int64_t bytes = platform::crypto::hashFile(file, digest);
                 const std::string hex = digest.finalizeHex();
                 return bytes == 4 && hex == sha256(content)
                            ? 0
                            : unexpected(std::to_string(bytes) + " bytes hashed to " + hex);
             } catch (const fs::filesystem_error& error) {
                 // not_supported is the refusal of something that is no regular file. Any other
                 // error, such as a missing file, fails the round.
                 return error.code() == std::errc::not_supported ? 1 : unexpected(error.what());
             }
         }},
        {"adoptLegacyCache",
         [&] {
             // With the marker of the previous round in place, adoption would return before it
             // hashed anything.
             fs::remove(repo() / ".vocalith-revision");
             ModelCache::adoptLegacyCache(repo(), "v1", listing);
             // Either kind of entry may sit at a.bin by now, so the round judges only the
             // neighbouring file and the marker, which must come out the same each time.
             const std::string kept = read(repo() / "kept.bin"), marker = read(repo() / ".vocalith-revision");
             return kept == "kept" && marker == "v1\n" ? 2 : unexpected("kept.bin " + kept + ", marker " + marker);
         }},
    };
    for (const auto& c : cases) {
        const auto outcome = testsupport::runInChild([&] {
            testsupport::SwappingFifo swapping(file, content);
            // Indexed by the round's outcome. Slot 3 stays at zero because an unexpected outcome
            // returns before it is counted.
            int counts[4] = {};
            for (int round = 0; round < 1'000'000; ++round) {
                swapping.awaitSwap();
                int told = 3;
                try {
                    told = c.round();
                } catch (const std::exception& error) {
                    told = unexpected(error.what());
                }
                if (told == 3) return 3;
                ++counts[told];
                // Adoption reports only outcome 2 and stops after round 3,000. hashFile needs 100
                // of each kind: with 2,950 hashed and 50 refused after 3,000 rounds it goes on
                // until the refusals reach 100.
                if (round + 1 >= rounds && (counts[2] > 0 || (counts[0] >= 100 && counts[1] >= 100))) return 0;
            }
            // The million rounds ran out before both kinds were met often enough, which would
            // leave the race untested, so this fails too.
            return 1;
        });
        EXPECT_TRUE(outcome.passed()) << c.what << ": " << outcome.describe();
    }
}

}  // namespace
