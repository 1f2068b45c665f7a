// vqx-emulator: the local emulator of the service as a program. Prints where it listens and
// the CA file it wrote, serves until SIGINT or SIGTERM, then removes the CA file.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "emulator.h"
#include "tokens.h"

int main(int argc, char** argv) {
  CLI::App app{"Local emulator of the document-protection service (loopback only)"};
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.service.accessTtl = accessTtl;
  options.service.refreshTtl = refreshTtl;

  if (users.empty()) users.push_back("alice@example.test");
  const char* fromEnv = std::getenv("VQX_EMULATOR_PASSWORD");
  const bool generated = fromEnv == nullptr || fromEnv[0] == '\0';
  const std::string password = generated ? vqxemu::randomHex(8) : std::string(fromEnv);
  for (const std::string& user : users) options.users.emplace_back(user, password);
  if (log) {
    options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  }

  // Block the stop signals before the listener threads start, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
  for (const std::string& user : users) {
    std::cout << "user: " << user << " (id " << emulator.userId(user) << ")\n";
  }
  if (generated) {
    std::cout << "password (generated; set VQX_EMULATOR_PASSWORD to choose one): " << password
              << "\n";
  } else {
    std::cout << "password: from VQX_EMULATOR_PASSWORD\n";
  }
  std::cout << "paths:\n";
  for (const std::string& path : vqxemu::Service::paths()) std::cout << "  " << path << "\n";
  std::cout << "stop with Ctrl-C or SIGTERM" << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  emulator.stop();
  std::cout << "vqx-emulator stopped" << std::endl;
  return 0;
}
