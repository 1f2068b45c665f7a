// vqx-emulator: the local emulator of the service as a program. Prints where it listens and
// the CA file it wrote, serves until asked to stop (SIGINT or SIGTERM; on Windows a console
// control event), then removes the CA file.
#include <openssl/opensslv.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "VantQixRestClient.h"
#include "emulator.h"
#include "json_text.h"
#include "json_value.h"
#include "system.h"
#include "tokens.h"

namespace {

// The ready file: written beside its place and renamed, so that a script polling for it never
// reads half of it; owner-only, since it holds the control token.
bool writeReadyFile(const std::string& path, const vqxemu::Emulator& emulator,
                    const vqxemu::EmulatorOptions& options, std::string* problem) {
  vqxcli::JsonValue ready = vqxcli::JsonValue::object();
  ready.set("url", emulator.baseUrl());
  ready.set("host", emulator.host());
  ready.set("port", emulator.port());
  ready.set("ca_file",
            emulator.caFile().empty() ? vqxcli::JsonValue() : vqxcli::JsonValue(emulator.caFile()));
  ready.set("pid", vqxcli::currentProcessId());
  ready.set("customer_id", options.service.customerId);
  ready.set("domain_id", options.service.domainId);
  ready.set("control_url", emulator.controlUrl());
  ready.set("control_token", emulator.controlToken());
  ready.set("no_close_notify_host", emulator.noCloseNotifyHost().empty()
                                        ? vqxcli::JsonValue()
                                        : vqxcli::JsonValue(emulator.noCloseNotifyHost()));
  if (!vqxemu::writePrivateFile(path, vqxcli::jsonDocument(ready))) {
    *problem = "cannot write the ready file " + path + ": " + vqxcli::lastSystemError();
    return false;
  }
  return true;
}

// WireMock's folder layout: every DIR/mappings/*.json holds one stub, or {"mappings": [...]}.
bool loadStubFiles(const std::string& rootDir, std::vector<vqxemu::Stub>& stubs,
                   std::string* problem) {
  const std::string folder = vqxcli::joinPath(rootDir, "mappings");
  std::vector<std::string> names;
  if (!vqxcli::filesInFolder(folder, ".json", &names)) {
    *problem = "cannot read the folder " + folder + ": " + vqxcli::lastSystemError();
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = vqxcli::joinPath(folder, name);
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    Json::Value root;
    std::string error;
    if (!file || !vqxemu::parseJsonText(text, root, &error)) {
      *problem = path + ": " + (file ? error : std::string("cannot be read"));
      return false;
    }
    Json::Value list(Json::arrayValue);
    if (root.isObject() && root.isMember("mappings")) {
      list = root["mappings"];
    } else {
      list.append(root);
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      Json::StreamWriterBuilder writer;
      const Json::String one = Json::writeString(writer, list[i]);
      vqxemu::Stub stub;
      if (!vqxemu::parseStub(std::string(one.data(), one.size()), stub, &error) ||
          !vqxemu::connectionFaultAvailable(stub, &error)) {
        *problem =
            path + (list.size() > 1 ? " mappings[" + std::to_string(i) + "]" : "") + ": " + error;
        return false;
      }
      stubs.push_back(std::move(stub));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vqxcli::writeStandardStreamsAsIs();
  CLI::App app{"Local emulator of the document-protection service (loopback only)"};
  app.allow_windows_style_options(false);
  app.set_version_flag(
      "--version",
      std::string("vqx-emulator ") + VQX_VERSION_STRING + "\nbuilt with " OPENSSL_VERSION_TEXT,
      "Print the version of vqx-emulator and exit");
  vqxemu::EmulatorOptions options;
  std::vector<std::string> users;
  bool log = false;
  int64_t accessTtl = options.service.accessTtl;
  int64_t refreshTtl = options.service.refreshTtl;
  app.add_option("--bind", options.bindAddress, "Loopback address to listen on")
      ->capture_default_str();
  app.add_option("--port", options.port, "Port (0: the system picks one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_flag("--http", options.plainHttp, "Serve plain HTTP instead of HTTPS");
  app.add_option("--run-dir", options.runDir,
                 "Folder for the CA file (default: a fresh temporary folder)");
  app.add_option("--customer", options.service.customerId, "Customer id the service accepts")
      ->capture_default_str();
  app.add_option("--domain", options.service.domainId, "Domain id the service accepts")
      ->capture_default_str();
  app.add_flag("--direct-auth", options.service.directAuth,
               "Answer sign-in and refresh with the tokens themselves, not with a blob");
  app.add_option("--user", users,
                 "User who may sign in (repeatable; default alice@example.test). The password "
                 "of every user is VQX_EMULATOR_PASSWORD, or a random one printed at start");
  app.add_option("--access-ttl", accessTtl, "Lifetime of access tokens in seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--refresh-ttl", refreshTtl, "Lifetime of refresh tokens in seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--log", log, "Print one line per request (method, path, status) to stderr");
  std::string readyFile;
  app.add_option("--ready-file", readyFile,
                 "Once listening, write one JSON object here (url, host, port, ca_file, pid, "
                 "customer_id, domain_id, control_url, control_token; mode 0600) and start "
                 "the control endpoint; removed at stop");
  app.add_option("--journal", options.journalPath,
                 "Append one JSON line per request (time, method, path, status, request_id, "
                 "header names, fault) to this file (mode 0600); never a header value, query "
                 "or body");
  app.add_option("--data", options.dataFile,
                 "Start with the accounts, documents and capabilities of this JSON file "
                 "(see the README); users without a password get the common one")
      ->check(CLI::ExistingFile);
  app.add_flag("--save-data", options.saveData,
               "At stop, write what the service holds back to the --data file (mode 0600)");
  std::string scenarioFile;
  app.add_option("--faults", scenarioFile,
                 "Fault rules in force from the start: a JSON array of {path (\"*\": any), "
                 "fault (slow|cut|5xx|malformed|401), count (or \"always\"), delay_ms, status}")
      ->check(CLI::ExistingFile);
  std::string rootDir;
  app.add_option("--root-dir", rootDir,
                 "Stubs in force from the start and after POST /__admin/reset: every "
                 "DIR/mappings/*.json (WireMock's form)")
      ->check(CLI::ExistingDirectory);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!scenarioFile.empty()) {
    std::ifstream file(scenarioFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::string problem;
    if (!file || !vqxemu::parseFaultRules(text, options.faults, &problem)) {
      std::cerr << "vqx-emulator: " << scenarioFile << ": " << problem << std::endl;
      return 2;
    }
  }
  if (!rootDir.empty()) {
    std::string problem;
    if (!loadStubFiles(rootDir, options.stubs, &problem)) {
      std::cerr << "vqx-emulator: " << problem << std::endl;
      return 2;
    }
  }
  options.control = !readyFile.empty();
  options.service.accessTtl = accessTtl;
  options.service.refreshTtl = refreshTtl;

  if (options.saveData && options.dataFile.empty()) {
    std::cerr << "vqx-emulator: --save-data needs --data FILE" << std::endl;
    return 2;
  }
  if (users.empty() && options.dataFile.empty()) users.push_back("alice@example.test");
  const char* fromEnv = std::getenv("VQX_EMULATOR_PASSWORD");
  const bool generated = fromEnv == nullptr || fromEnv[0] == '\0';
  const std::string password = generated ? vqxemu::randomHex(8) : std::string(fromEnv);
  for (const std::string& user : users) options.users.emplace_back(user, password);
  options.dataPassword = password;
  if (log) {
    options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  }

  // Before the listener threads start, so that only the waiting thread sees a stop request.
  vqxcli::prepareStopRequests();

  vqxemu::Emulator emulator(options);
  std::string error;
  if (!emulator.start(&error)) {
    std::cerr << "vqx-emulator: " << error << std::endl;
    return 1;
  }
  std::cout << "vqx-emulator listening on " << emulator.baseUrl() << "\n"
            << "port: " << emulator.port() << "\n";
  if (!emulator.caFile().empty()) std::cout << "ca file: " << emulator.caFile() << "\n";
  std::cout << "host argument: " << emulator.host() << "\n"
            << "customer id: " << options.service.customerId << "\n"
            << "domain id: " << options.service.domainId << "\n";
  for (const auto& account : emulator.service().accounts()) {
    std::cout << "user: " << account.first << " (id " << account.second << ")\n";
  }
  if (generated) {
    std::cout << "password (generated; set VQX_EMULATOR_PASSWORD to choose one): " << password
              << "\n";
  } else {
    std::cout << "password: from VQX_EMULATOR_PASSWORD\n";
  }
  if (!readyFile.empty()) {
    std::string problem;
    if (!writeReadyFile(readyFile, emulator, options, &problem)) {
      std::cerr << "vqx-emulator: " << problem << std::endl;
      emulator.stop();
      return 1;
    }
    std::cout << "ready file: " << readyFile << " (with the control endpoint's token)\n";
  }
  std::cout << "paths:\n";
  for (const std::string& path : vqxemu::Service::paths()) std::cout << "  " << path << "\n";
  std::cout << "stop with " << vqxcli::stopRequestKeys() << std::endl;

  vqxcli::waitForStopRequest();
  std::string stopProblem;
  const bool saved = emulator.stop(&stopProblem);
  if (!readyFile.empty()) std::remove(readyFile.c_str());
  if (!saved) {
    std::cerr << "vqx-emulator: " << stopProblem << std::endl;
    return 1;
  }
  std::cout << "vqx-emulator stopped" << std::endl;
  return 0;
}
