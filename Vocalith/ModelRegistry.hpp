#pragma once
// Where model files come from: the hub base URL, repository and revision overrides, the hub's
// URL forms and the proxy settings of the hub's session. Process-wide settings that the host
// writes during start-up, before any model is provisioned.
#include "Vocalith/Shared/Error.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLSession.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vocalith {

class ModelRegistry {
public:
    // A joined URL text that does not parse.
    struct ErrorCases {
        enum class Case { invalidURL };

        struct InvalidURL {
            static constexpr Case errorCase = Case::invalidURL;
            std::string text;
        };

        using Payload = std::variant<InvalidURL>;
        static std::string describe(const Payload& payload) {
            return "Invalid URL construction: " + std::get<InvalidURL>(payload).text;
        }
    };

    class Error : public CaseError<ErrorCases> {
    public:
        using CaseError::CaseError;
        static Error invalidURL(std::string text) { return Error(InvalidURL{std::move(text)}); }
    };

    using Overrides = std::map<std::string, std::string>;

    // The host's base if one was ever written; else "REGISTRY_URL", else "MODEL_REGISTRY_URL"
    // (present counts, even empty), read afresh; else the public hub. Never normalised.
    static std::string baseURL();
    static void setBaseURL(std::string base);
    static std::string defaultBaseURL() { return "https://huggingface.co"; }

    static Overrides repoOverrides();
    static void setRepoOverrides(Overrides overrides);
    static Overrides revisionOverrides();
    static void setRevisionOverrides(Overrides overrides);

    // The longest key equal to the identifier, or followed in it by "/", decides.
    static std::string mapRepoPath(const std::string& repo);
    static std::string mapRevision(const std::string& repo, const std::string& defaultRevision);

    // base/<mapped repo>/resolve/<revision>/<path>; nothing is percent-encoded here.
    static platform::net::URL resolveModel(const std::string& repo, const std::string& path,
                                           const std::string& revision);
    // base/api/models/<mapped repo>/<path>
    static platform::net::URL apiModels(const std::string& repo, const std::string& path);
    // base/api/datasets/<dataset>/<path>
    static platform::net::URL apiDatasets(const std::string& dataset, const std::string& path);
    // base/datasets/<dataset>/resolve/<revision>/<path>
    static platform::net::URL resolveDataset(const std::string& dataset, const std::string& path,
                                             const std::string& revision);
    static std::string resolveDatasetBase(const std::string& dataset, const std::string& revision);

    // Proxies of the hub session from "https_proxy" and "http_proxy" only; none when neither
    // gives a valid URL with host and explicit port.
    static std::optional<platform::net::ProxySettings> configureProxySettings();
    // type: "HTTPS" or "HTTP", for the log lines.
    static std::optional<platform::net::ProxyServer> parseProxyURL(const std::string& value, const std::string& type);
};

}  // namespace vocalith
