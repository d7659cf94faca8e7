/*
 * Builds hub URLs from process-wide settings and the environment. A request takes the current
 * base, passes a model repository through the override map, joins the parts as text and parses the
 * result, throwing if that fails. Settings are read again for each URL, so a change affects later
 * URLs but not those already built. Proxy settings come from the environment alone and don't touch
 * the shared state.
 */
#include "Vocalith/ModelRegistry.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vocalith {
namespace {

// The host writes these during start-up; the lock makes a late write safe as well.
struct Settings {
    // Guards the three fields below. Getters copy under the lock, so no caller keeps a reference
    // into the settings.
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    ModelRegistry::Overrides repoOverrides;
    ModelRegistry::Overrides revisionOverrides;
};

// Created on first use, so it also works when called during static initialisation of another
// source.
Settings& settings() {
    static Settings instance;
    return instance;
}

const AppLogger& modelRegistryLogger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// The value of the longest matching key, and the part of the identifier after it ("" or "/…").
std::optional<std::pair<std::string, std::string>> lookUp(const ModelRegistry::Overrides& overrides,
                                                          const std::string& identifier) {
    // Holds pointers into the map to avoid copying entries. The result is copied out, because
    // callers pass a temporary map that is gone once their statement ends.
    std::vector<const ModelRegistry::Overrides::value_type*> entries;
    for (const auto& entry : overrides) entries.push_back(&entry);
    // Longest key first, so the most specific override wins. With keys "org" and "org/model", the
    // identifier "org/model/sub" takes the value of "org/model" and the rest "/sub".
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    for (const auto* entry : entries) {
        const std::string& key = entry->first;
        if (identifier == key) return std::pair{entry->second, std::string()};
        // The "/" test keeps a key from matching half a name: "org/mod" must not catch
        // "org/model".
        if (identifier.size() > key.size() && identifier.compare(0, key.size(), key) == 0 &&
            identifier[key.size()] == '/')
            return std::pair{entry->second, identifier.substr(key.size())};
    }
    return std::nullopt;
}

platform::net::URL parsed(const std::string& text) {
    auto url = platform::net::URL::parse(text);
    if (!url) throw ModelRegistry::Error::invalidURL(text);
    return std::move(*url);
}

}  // namespace

// The inner block releases the lock before the environment is read. The mutex isn't recursive, so
// nothing called while it is held may use another accessor here.
std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(settings().mutex);
        if (settings().customBaseURL) return *settings().customBaseURL;
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return defaultBaseURL();
}

// Once written, the base hides both environment variables for the rest of the process, even if it
// is empty. There is no call that clears it.
void ModelRegistry::setBaseURL(std::string base) {
    std::lock_guard lock(settings().mutex);
    settings().customBaseURL = std::move(base);
}

ModelRegistry::Overrides ModelRegistry::repoOverrides() {
    std::lock_guard lock(settings().mutex);
    return settings().repoOverrides;
}

void ModelRegistry::setRepoOverrides(Overrides overrides) {
    std::lock_guard lock(settings().mutex);
    settings().repoOverrides = std::move(overrides);
}

ModelRegistry::Overrides ModelRegistry::revisionOverrides() {
    std::lock_guard lock(settings().mutex);
    return settings().revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(Overrides overrides) {
    std::lock_guard lock(settings().mutex);
    settings().revisionOverrides = std::move(overrides);
}

// Only the matched part is replaced: with "org/model" mapped to "mirror/model", "org/model/sub"
// becomes "mirror/model/sub".
std::string ModelRegistry::mapRepoPath(const std::string& repo) {
    const auto match = lookUp(repoOverrides(), repo);
    return match ? match->first + match->second : repo;
}

// The rest after the key is dropped, so one revision covers everything below the matched key.
std::string ModelRegistry::mapRevision(const std::string& repo, const std::string& defaultRevision) {
    const auto match = lookUp(revisionOverrides(), repo);
    return match ? match->first : defaultRevision;
}

// Maps the repository but uses the revision as given; a caller who wants revision overrides
// applied calls mapRevision first.
platform::net::URL ModelRegistry::resolveModel(const std::string& repo, const std::string& path,
                                               const std::string& revision) {
    return parsed(baseURL() + "/" + mapRepoPath(repo) + "/resolve/" + revision + "/" + path);
}

platform::net::URL ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
    return parsed(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + path);
}

// Dataset names skip the repository overrides, here and in the two functions below; only the base
// URL can redirect them.
platform::net::URL ModelRegistry::apiDatasets(const std::string& dataset, const std::string& path) {
    return parsed(baseURL() + "/api/datasets/" + dataset + "/" + path);
}

platform::net::URL ModelRegistry::resolveDataset(const std::string& dataset, const std::string& path,
                                                 const std::string& revision) {
    return parsed(baseURL() + "/datasets/" + dataset + "/resolve/" + revision + "/" + path);
}

// Returns unparsed text with no "/" at the end, so the caller adds the separator and a bad base
// isn't noticed here.
std::string ModelRegistry::resolveDatasetBase(const std::string& dataset, const std::string& revision) {
    return baseURL() + "/datasets/" + dataset + "/resolve/" + revision;
}

// Each variable stands alone: if one is malformed, the other still takes effect.
std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
    platform::net::ProxySettings proxies;
    if (const char* value = std::getenv("https_proxy")) proxies.https = parseProxyURL(value, "HTTPS");
    if (const char* value = std::getenv("http_proxy")) proxies.http = parseProxyURL(value, "HTTP");
    if (!proxies.https && !proxies.http) return std::nullopt;
    return proxies;
}

// A bad value is logged and ignored, not thrown. Only host and port are kept from a good one.
std::optional<platform::net::ProxyServer> ModelRegistry::parseProxyURL(const std::string& value,
                                                                       const std::string& type) {
    const auto url = platform::net::URL::parse(value);
    if (!url || url->host().empty() || !url->port()) {
        modelRegistryLogger().warning("Invalid " + type + " proxy URL: " + value);
        return std::nullopt;
    }
    modelRegistryLogger().info("Configured " + type + " proxy: " + url->host() + ":" + std::to_string(*url->port()));
    return platform::net::ProxyServer{url->host(), *url->port()};
}

}  // namespace vocalith
