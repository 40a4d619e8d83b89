/*
 * Turns the YAML text of a web configuration into a TWebConfig. LoadWebConfigFile reads the file
 * and hands its directory to ParseWebConfig, which walks the document inside ReadYaml's callback.
 * The helpers report a fault by throwing through FailAt; ReadYaml catches it and turns it into
 * pError and false. The caller's pConfig changes only when the whole document has passed.
 */
#include "tools/exporter/WebConfig.h"

#include "tools/exporter/YamlFile.h"

#include <algorithm>
#include <filesystem>

namespace {

// The format has more keys (client certificates, cipher suites, HTTP/2 ...): a key this
// exporter does not apply is refused, never silently passed over.
void CheckKeys(const YAML::Node& pNode, const std::string& pWhat,
               std::initializer_list<const char*> pKeys) {
    ::CheckKeys(pNode, pWhat, pKeys, [&](const std::string& pKey, const std::string& pKnown) {
        // The outer call needs its "::", since the plain name would find this namespace's own
        // CheckKeys, which takes no wording function.
        return "\"" + pKey + "\" in " + pWhat + " is not supported (supported: " + pKnown + ")";
    });
}

// The results are the protocol numbers of TLS itself, which grow with the version, so the caller
// can compare them with "<".
int TlsVersion(const YAML::Node& pNode, const std::string& pKey) {
    const std::string text = ScalarOf(pNode, pKey);
    if (text == "TLS12")
        return 0x0303;
    if (text == "TLS13")
        return 0x0304;
    // TLS 1.0 and 1.1 are refused: nothing a scraper runs today needs them.
    FailAt(pNode, pKey + " wants TLS12 or TLS13, not \"" + text + "\"");
}

// With the base "/etc/web", "tls/a.pem" becomes "/etc/web/tls/a.pem". An empty path stays empty
// instead of becoming the directory, so the check for both files still catches it.
std::string PathFrom(const std::string& pBaseDir, const std::string& pPath) {
    if (pPath.empty() || pPath.starts_with("/") || pBaseDir.empty())
        return pPath;
    return (std::filesystem::path(pBaseDir) / pPath).string();
}

} // namespace

bool ParseWebConfig(const std::string& pText, const std::string& pBaseDir, TWebConfig& pConfig,
                    std::string& pError) {
    TWebConfig config;
    const bool read = ReadYaml(
        pText,
        [&](const YAML::Node& pRoot) {
            // An empty file is a valid configuration: plain HTTP, no users.
            if (pRoot.IsNull())
                return;
            // This also refuses a root that is no map, so the lookups below work on keys.
            CheckKeys(pRoot, "the file", {"tls_server_config", "basic_auth_users"});
            if (const auto tls = pRoot["tls_server_config"]) {
                CheckKeys(tls, "tls_server_config",
                          {"cert_file", "key_file", "min_version", "max_version"});
                if (const auto n = tls["cert_file"])
                    config.FCertFile = PathFrom(pBaseDir, ScalarOf(n, "cert_file"));
                if (const auto n = tls["key_file"])
                    config.FKeyFile = PathFrom(pBaseDir, ScalarOf(n, "key_file"));
                // TWebConfig::Tls looks at the certificate alone; this check makes sure that a key
                // file comes with it.
                if (config.FCertFile.empty() || config.FKeyFile.empty())
                    FailAt(tls, "tls_server_config wants both cert_file and key_file");
                if (const auto n = tls["min_version"])
                    config.FMinTlsVersion = TlsVersion(n, "min_version");
                if (const auto n = tls["max_version"]) {
                    config.FMaxTlsVersion = TlsVersion(n, "max_version");
                    // Compared only when max_version is given, because its default 0 means no
                    // limit and would be below every minimum. The minimum is read first: TLS13
                    // with a maximum of TLS12 fails as 0x0303 < 0x0304.
                    if (config.FMaxTlsVersion < config.FMinTlsVersion)
                        FailAt(n, "max_version is below min_version");
                }
            }
            if (const auto users = pRoot["basic_auth_users"]) {
                // A key written without a value is defined but null, so it is refused here; an
                // empty map passes and adds no users.
                if (!users.IsMap())
                    FailAt(users, "basic_auth_users wants user names and bcrypt hashes");
                for (const auto& item : users) {
                    const std::string user = item.first.Scalar();
                    const std::string hash = ScalarOf(item.second, "the hash of " + user);
                    // Basic authentication sends "name:password" and splits it at the first colon,
                    // so a name with a colon could never match.
                    if (user.empty() || user.find(':') != std::string::npos)
                        FailAt(item.first, "a user name wants no colon and at least one character");
                    // $2a$, $2b$ or $2y$, a two-digit cost, 53 characters of salt and hash.
                    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
                        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
                        hash[6] != '$')
                        FailAt(item.second,
                               "the password of " + user + " wants a bcrypt hash ($2y$...)");
                    config.FUsers[user] = hash;
                }
            }
        },
        pError);
    if (!read)
        return false;
    pConfig = std::move(config);
    return true;
}

bool LoadWebConfigFile(const std::string& pFileName, TWebConfig& pConfig, std::string& pError) {
    std::string text;
    if (!ReadYamlFile(pFileName, text, pError))
        return false;
    // A bare file name gives an empty directory, and relative paths then stay relative to the
    // working directory.
    const std::string dir = std::filesystem::path(pFileName).parent_path().string();
    if (!ParseWebConfig(text, dir, pConfig, pError)) {
        // ReadYamlFile puts the file name in its own error, so only parse errors get it here.
        pError = pFileName + ": " + pError;
        return false;
    }
    return true;
}
