/*
 * Reads YAML files and reports faults as text with a line number. Checks running inside ReadYaml's
 * callback throw TYamlError through FailAt, and ReadYaml turns that, like the parser's own
 * exceptions, into false and pError; FailAt, ScalarOf and CheckKeys therefore belong under such a
 * catch.
 */
#include "tools/exporter/YamlFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

std::string LineText(const YAML::Mark& pMark) {
    return "line " + std::to_string(std::max(pMark.line, 0) + 1) + ": ";
}

} // namespace

void FailAt(const YAML::Node& pNode, const std::string& pText) {
    throw TYamlError{LineText(pNode.Mark()) + pText};
}

std::string ScalarOf(const YAML::Node& pNode, const std::string& pKey) {
    // A null node is no scalar either, so a key left without a value fails here.
    if (!pNode.IsScalar())
        FailAt(pNode, pKey + " wants a single value");
    return pNode.Scalar();
}

void CheckKeys(const YAML::Node& pNode, const std::string& pWhat,
               std::initializer_list<const char*> pKeys,
               const std::function<std::string(const std::string& pKey, const std::string& pKnown)>&
                   pUnknown) {
    if (!pNode.IsMap())
        FailAt(pNode, pWhat + " wants keys and values");
    for (const auto& item : pNode) {
        const std::string key = item.first.Scalar();
        if (std::none_of(pKeys.begin(), pKeys.end(), [&](const char* k) { return key == k; })) {
            std::string list;
            for (const char* k : pKeys)
                list += std::string(list.empty() ? "" : ", ") + k;
            FailAt(item.first, pUnknown(key, list));
        }
    }
}

bool ReadYaml(const std::string& pText, const std::function<void(const YAML::Node&)>& pRead,
              std::string& pError) {
    try {
        pRead(YAML::Load(pText));
    } catch (const TYamlError& e) {
        pError = e.FText;
        return false;
    } catch (const YAML::Exception& e) {
        pError = LineText(e.mark) + e.msg;
        return false;
    }
    return true;
}

bool ReadYamlFile(const std::string& pFileName, std::string& pText, std::string& pError) {
    std::ifstream in(pFileName, std::ios::binary);
    if (!in) {
        pError = pFileName + ": cannot open the file";
        return false;
    }
    std::ostringstream text;
    // An empty file sets the fail bit of text, not of in, and still yields an empty string and
    // true.
    text << in.rdbuf();
    pText = text.str();
    return true;
}
