#include "probe/settings_file.h"

#include <fstream>
#include <sstream>

#include <json/reader.h>

namespace {

// The reader's message spans several lines; a probe error is one.
std::string one_line(const std::string& message) {
  std::string why;
  for (char c : message) {
    if (c == '\n' || c == '*') c = ' ';
    if (c != ' ' || (!why.empty() && why.back() != ' ')) why += c;
  }
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return why.substr(0, 200);
}

}  // namespace

bool read_settings_file(const std::string& path, Json::Value& settings, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read settings file " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  Json::Reader reader;
  if (!reader.parse(text.str(), settings)) {
    error = path + " is not JSON: " + one_line(reader.getFormattedErrorMessages());
    return false;
  }
  if (!settings.isObject()) {
    error = path + " does not hold a JSON object";
    return false;
  }
  return true;
}
