/*
 * Checks how ModelRegistry chooses its base URL, rewrites repository names and revisions, builds
 * model and dataset URLs, and reads proxy settings from the environment. The base, both override
 * tables and the environment variables are shared by the whole process, so each test sets the
 * values it depends on before it reads any. The base precedence test runs in a child process,
 * because a base written by another test would hide the environment from it.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "platform/log/MemoryLogSink.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using vocalith::ModelRegistry;

// Resolves again on each call, so it reflects the base in force at that moment. The slash inside
// the file path is kept as a separator.
std::string fileURL() { return ModelRegistry::resolveModel("owner/x", "a/b.json", "main").absoluteString(); }

// A base written by the host stays for the life of the process, so the precedence is checked in a
// process of its own.
void checkEnvironmentPrecedenceUntilTheHostWritesABase() {
    // Both variables are cleared first, since the shell running the tests may have set them and
    // the default is only visible without them.
    unsetenv("REGISTRY_URL");
    unsetenv("MODEL_REGISTRY_URL");
    EXPECT_EQ(fileURL(), ModelRegistry::defaultBaseURL() + "/owner/x/resolve/main/a/b.json");

    setenv("MODEL_REGISTRY_URL", "http://model-registry", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://model-registry");
    // MODEL_REGISTRY_URL is still set here, so this shows that REGISTRY_URL wins when both exist.
    setenv("REGISTRY_URL", "http://registry", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://registry");
    setenv("REGISTRY_URL", "", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "");
    EXPECT_EQ(fileURL(), "/owner/x/resolve/main/a/b.json");
    setenv("REGISTRY_URL", " http://spaced", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), " http://spaced") << "no value is normalised";

    // From here the written base outranks both variables. Its trailing slash is not trimmed, so
    // joining it with the path gives a double slash.
    ModelRegistry::setBaseURL("http://mirror.local/");
    setenv("REGISTRY_URL", "http://registry", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror.local/");
    EXPECT_EQ(fileURL(), "http://mirror.local//owner/x/resolve/main/a/b.json");
    unsetenv("REGISTRY_URL");
    unsetenv("MODEL_REGISTRY_URL");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror.local/");
}

TEST(ModelRegistryBase, EnvironmentPrecedenceUntilTheHostWritesABase) {
    const auto style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style runs the test binary afresh for the child, so it starts with no written
    // base. A plain fork would inherit whatever earlier tests had set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child are not seen by the parent, so they travel as the exit
    // code: any failure gives 1, and the parent accepts only 0.
    EXPECT_EXIT(
        {
            checkEnvironmentPrecedenceUntilTheHostWritesABase();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ModelRegistryOverrides, LongestKeyWithItsSlashBoundaryDecides) {
    // Both keys match owner/x/sub/deeper, and the longer one gives r2. A key matches only the
    // whole name or up to a slash, so owner/xy and owner/x-coreml keep the default.
    ModelRegistry::setRevisionOverrides({{"owner/x", "r1"}, {"owner/x/sub", "r2"}});
    const struct {
        const char* repo;
        const char* revision;
    } revisions[] = {
        {"owner/x/sub/deeper", "r2"}, {"owner/x/sub", "r2"},         {"owner/x/other", "r1"}, {"owner/x", "r1"},
        {"owner/xy", "default"},      {"owner/x-coreml", "default"}, {"Owner/x", "default"},  {"owner", "default"},
    };
    for (const auto& c : revisions) EXPECT_EQ(ModelRegistry::mapRevision(c.repo, "default"), c.revision) << c.repo;

    // Only the matched key is replaced and the rest is carried over: owner/a/special/x becomes
    // third/c plus /x.
    ModelRegistry::setRepoOverrides({{"owner/a", "other/b"}, {"owner/a/special", "third/c"}});
    const struct {
        const char* repo;
        const char* mapped;
    } repos[] = {
        {"owner/a", "other/b"},
        {"owner/a/sub", "other/b/sub"},
        {"owner/a/special/x", "third/c/x"},
        {"owner/a-coreml", "owner/a-coreml"},
        {"owner/ab/sub", "owner/ab/sub"},
    };
    for (const auto& c : repos) EXPECT_EQ(ModelRegistry::mapRepoPath(c.repo), c.mapped) << c.repo;

    // Setting a table replaces it whole, so an empty one removes the earlier entries. The revision
    // table is separate and keeps its two.
    ModelRegistry::setRepoOverrides({});
    EXPECT_EQ(ModelRegistry::mapRepoPath("owner/a"), "owner/a");
    EXPECT_TRUE(ModelRegistry::repoOverrides().empty());
    EXPECT_EQ(ModelRegistry::revisionOverrides().size(), 2u);
}

TEST(ModelRegistryURLs, FormsJoinTheBaseAndMapOnlyModelRepositories) {
    ModelRegistry::setBaseURL("https://hub.local");
    // The dataset calls below use the same owner/x, so a dataset form that consulted this table
    // would show up as other/y.
    ModelRegistry::setRepoOverrides({{"owner/x", "other/y"}});
    ModelRegistry::setRevisionOverrides({{"owner/x", "pinned"}});
    EXPECT_EQ(ModelRegistry::apiModels("owner/x/sub", "tree/main").absoluteString(),
              "https://hub.local/api/models/other/y/sub/tree/main");
    EXPECT_EQ(ModelRegistry::resolveModel("owner/x", "f.bin", "main").absoluteString(),
              "https://hub.local/other/y/resolve/main/f.bin")
        << "the revision passed is used unchanged";
    EXPECT_EQ(ModelRegistry::apiDatasets("owner/x", "tree/main").absoluteString(),
              "https://hub.local/api/datasets/owner/x/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("owner/x", "d.txt", "v1").absoluteString(),
              "https://hub.local/datasets/owner/x/resolve/v1/d.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("owner/x", "v1"), "https://hub.local/datasets/owner/x/resolve/v1");

    // owner/z has no override, so the error must carry exactly the joined text, with the space
    // neither escaped nor removed.
    try {
        ModelRegistry::resolveModel("owner/z", "a b.json", "main");
        FAIL() << "a space is not allowed in a URL";
    } catch (const ModelRegistry::Error& e) {
        EXPECT_EQ(e.as<ModelRegistry::Error::InvalidURL>()->text, "https://hub.local/owner/z/resolve/main/a b.json");
        EXPECT_STREQ(e.what(), "Invalid URL construction: https://hub.local/owner/z/resolve/main/a b.json");
    }
}

TEST(ModelRegistryProxy, OnlyLowerCaseVariablesWithHostAndPortConfigureProxies) {
    auto sink = platform::MemoryLogSink::install();
    unsetenv("https_proxy");
    unsetenv("http_proxy");
    // Only the upper-case name is set, and it must yield no settings at all.
    setenv("HTTPS_PROXY", "http://upper.local:1", 1);
    EXPECT_FALSE(ModelRegistry::configureProxySettings());

    setenv("https_proxy", "http://proxy.local:3128", 1);
    auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (platform::net::ProxyServer{"proxy.local", 3128}));
    EXPECT_FALSE(settings->http);
    // The sink was installed before the first call, so a count of one also proves that unset
    // variables log nothing.
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "Configured HTTPS proxy: proxy.local:3128");
    EXPECT_EQ(sink->records()[0].category, "ModelRegistry");
    EXPECT_EQ(sink->records()[0].type, platform::LogType::info);

    sink->clear();
    // A missing port rejects this proxy with a log record, yet the valid http_proxy is still
    // returned.
    setenv("https_proxy", "http://proxy.local", 1);
    setenv("http_proxy", "socks5://plain.local:8080", 1);
    settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->https);
    EXPECT_EQ(settings->http, (platform::net::ProxyServer{"plain.local", 8080}))
        << "the proxy's scheme is not examined";
    ASSERT_EQ(sink->records().size(), 2u);
    EXPECT_EQ(sink->records()[0].message, "Invalid HTTPS proxy URL: http://proxy.local");
    EXPECT_EQ(sink->records()[0].type, platform::LogType::error);  // warning level
    EXPECT_EQ(sink->records()[1].message, "Configured HTTP proxy: plain.local:8080");

    // The brackets around an IPv6 host are dropped from the stored host. http_proxy is still set
    // from the previous step, which is why http is present too.
    setenv("https_proxy", "http://[::1]:3128", 1);
    settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (platform::net::ProxyServer{"::1", 3128}));
    EXPECT_TRUE(settings->http);

    // With both values unusable the result is empty, not a settings object with two empty members.
    setenv("http_proxy", "not a url:1", 1);
    setenv("https_proxy", "proxy.local:3128", 1);  // no "//": no host
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
}

}  // namespace
