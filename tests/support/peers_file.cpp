// Reads the peers file once per process.
#include "peers_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "json_strings.h"

namespace vqxtest {

// Loads the JSON named by VQX_PEERS_FILE on the first call and gives out the same object
// afterwards, or throws the same kept error on every call once that load has failed.
const Json::Value& peersFile() {
  static Json::Value value;
  static std::string error;
  // A static's initialiser runs once even when threads make the first call together; value and
  // error stand above it because the lambda fills them.
  static const bool read = [] {
    const char* path = std::getenv("VQX_PEERS_FILE");
    if (path == nullptr || *path == '\0') {
      error = "VQX_PEERS_FILE is not set: run the suite through scripts/wine-run.sh";
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    Json::String errors;
    std::istringstream stream(text.str());
    if (!in || !Json::parseFromStream(builder, stream, &value, &errors) || !value.isObject()) {
      error = std::string("cannot read the peers file ") + path + ": " + plainString(errors);
      value = Json::Value();
    }
    return true;
  }();
  (void)read;
  if (!error.empty()) throw std::runtime_error(error);
  return value;
}

}  // namespace vqxtest
