#include "tools/exporter/WebConfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct TWebConfigError {
    std::string FText;
};

[[noreturn]] void Fail(const YAML::Node& pNode, const std::string& pText) {
    throw TWebConfigError{"line " + std::to_string(std::max(pNode.Mark().line, 0) + 1) + ": " +
                          pText};
}

std::string Scalar(const YAML::Node& pNode, const std::string& pKey) {
    if (!pNode.IsScalar())
        Fail(pNode, pKey + " wants a single value");
    return pNode.Scalar();
}

void CheckKeys(const YAML::Node& pNode, const std::string& pWhat,
               std::initializer_list<const char*> pKeys) {
    if (!pNode.IsMap())
        Fail(pNode, pWhat + " wants keys and values");
    for (const auto& item : pNode) {
        const std::string key = item.first.Scalar();
        if (std::none_of(pKeys.begin(), pKeys.end(), [&](const char* k) { return key == k; })) {
            std::string list;
            for (const char* k : pKeys)
                list += std::string(list.empty() ? "" : ", ") + k;
            // The format has more keys (client certificates, cipher suites, HTTP/2 ...): a key
            // this exporter does not apply is refused, never silently passed over.
            Fail(item.first,
                 "\"" + key + "\" in " + pWhat + " is not supported (supported: " + list + ")");
        }
    }
}

int TlsVersion(const YAML::Node& pNode, const std::string& pKey) {
    const std::string text = Scalar(pNode, pKey);
    if (text == "TLS12")
        return 0x0303;
    if (text == "TLS13")
        return 0x0304;
    // TLS 1.0 and 1.1 are refused: nothing a scraper runs today needs them.
    Fail(pNode, pKey + " wants TLS12 or TLS13, not \"" + text + "\"");
}

std::string PathFrom(const std::string& pBaseDir, const std::string& pPath) {
    if (pPath.empty() || pPath.starts_with("/") || pBaseDir.empty())
        return pPath;
    return (std::filesystem::path(pBaseDir) / pPath).string();
}

} // namespace

bool ParseWebConfig(const std::string& pText, const std::string& pBaseDir, TWebConfig& pConfig,
                    std::string& pError) {
    TWebConfig config;
    try {
        const YAML::Node root = YAML::Load(pText);
        // An empty file is a valid configuration: plain HTTP, no users.
        if (root.IsNull()) {
            pConfig = config;
            return true;
        }
        CheckKeys(root, "the file", {"tls_server_config", "basic_auth_users"});
        if (const auto tls = root["tls_server_config"]) {
            CheckKeys(tls, "tls_server_config",
                      {"cert_file", "key_file", "min_version", "max_version"});
            if (const auto n = tls["cert_file"])
                config.FCertFile = PathFrom(pBaseDir, Scalar(n, "cert_file"));
            if (const auto n = tls["key_file"])
                config.FKeyFile = PathFrom(pBaseDir, Scalar(n, "key_file"));
            if (config.FCertFile.empty() || config.FKeyFile.empty())
                Fail(tls, "tls_server_config wants both cert_file and key_file");
            if (const auto n = tls["min_version"])
                config.FMinTlsVersion = TlsVersion(n, "min_version");
            if (const auto n = tls["max_version"]) {
                config.FMaxTlsVersion = TlsVersion(n, "max_version");
                if (config.FMaxTlsVersion < config.FMinTlsVersion)
                    Fail(n, "max_version is below min_version");
            }
        }
        if (const auto users = root["basic_auth_users"]) {
            if (!users.IsMap())
                Fail(users, "basic_auth_users wants user names and bcrypt hashes");
            for (const auto& item : users) {
                const std::string user = item.first.Scalar();
                const std::string hash = Scalar(item.second, "the hash of " + user);
                if (user.empty() || user.find(':') != std::string::npos)
                    Fail(item.first, "a user name wants no colon and at least one character");
                // $2a$, $2b$ or $2y$, a two-digit cost, 53 characters of salt and hash.
                if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
                    (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
                    hash[6] != '$')
                    Fail(item.second, "the password of " + user + " wants a bcrypt hash ($2y$...)");
                config.FUsers[user] = hash;
            }
        }
    } catch (const TWebConfigError& e) {
        pError = e.FText;
        return false;
    } catch (const YAML::Exception& e) {
        pError = "line " + std::to_string(std::max(e.mark.line, 0) + 1) + ": " + e.msg;
        return false;
    }
    pConfig = std::move(config);
    return true;
}

bool LoadWebConfigFile(const std::string& pFileName, TWebConfig& pConfig, std::string& pError) {
    std::ifstream in(pFileName, std::ios::binary);
    if (!in) {
        pError = pFileName + ": cannot open the file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string dir = std::filesystem::path(pFileName).parent_path().string();
    if (!ParseWebConfig(text.str(), dir, pConfig, pError)) {
        pError = pFileName + ": " + pError;
        return false;
    }
    return true;
}
