// What both of the exporter's YAML files (the modules and the web configuration) share:
// an error names the line it is on, a key the reader does not know is refused, and a file
// that cannot be read or parsed says so with its name.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <initializer_list>
#include <string>

// A fault found in a file, "line N: what is wrong".
struct TYamlError {
    std::string FText;
};

// Throws the fault at pNode's line.
[[noreturn]] void FailAt(const YAML::Node& pNode, const std::string& pText);

// pNode's single value; a list or a map is a fault of pKey.
std::string ScalarOf(const YAML::Node& pNode, const std::string& pKey);

// A map whose keys are all in pKeys; pUnknown words the fault of a key that is not, from
// the key and the list of the known ones.
void CheckKeys(
    const YAML::Node& pNode, const std::string& pWhat, std::initializer_list<const char*> pKeys,
    const std::function<std::string(const std::string& pKey, const std::string& pKnown)>& pUnknown);

// Parses pText and hands the document to pRead, which throws TYamlError for what it finds
// wrong. False, with the fault in pError ("line N: ..."), when the text is no YAML or
// pRead refused it.
bool ReadYaml(const std::string& pText, const std::function<void(const YAML::Node&)>& pRead,
              std::string& pError);

// The whole file into pText; false with "FILE: cannot open the file".
bool ReadYamlFile(const std::string& pFileName, std::string& pText, std::string& pError);
