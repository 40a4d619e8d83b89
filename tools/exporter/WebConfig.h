// --web.config.file: the web configuration of Prometheus's exporters (TLS certificate and
// key, least TLS version, basic auth users with bcrypt hashes), so that one file format
// serves every exporter on a host.
#pragma once

#include <map>
#include <string>

struct TWebConfig {
    // Empty: plain HTTP.
    std::string FCertFile;
    std::string FKeyFile;
    // 0x0303 TLS 1.2 (the default), 0x0304 TLS 1.3; and the greatest, 0 for any.
    int FMinTlsVersion = 0x0303;
    int FMaxTlsVersion = 0;
    // User name to bcrypt hash ($2a$, $2b$ or $2y$); empty: no authentication.
    std::map<std::string, std::string> FUsers;

    bool Tls() const { return !FCertFile.empty(); }
};

// Reads the YAML text; relative certificate and key paths are taken from pBaseDir. False with
// one line naming the line of the fault.
bool ParseWebConfig(const std::string& pText, const std::string& pBaseDir, TWebConfig& pConfig,
                    std::string& pError);
// The same from a file; the error names the file.
bool LoadWebConfigFile(const std::string& pFileName, TWebConfig& pConfig, std::string& pError);
