// vqx-emulator as a program: it serves until asked to stop and cleans up, refuses a port in
// use and a data file it cannot use.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "emulator.h"
#include "system.h"
#include "tools_support.h"

namespace {

using namespace vqxtest;

// vqx-emulator as a program: it prints its port and CA file, serves, and when asked to stop
// as a user would (SIGTERM; Ctrl-C in its console on Windows) stops and removes the CA file.
TEST(EmulatorProgram, ServesUntilAskedToStopAndCleansUp) {
  vqxtest::RunningProgram emulator;
  ASSERT_TRUE(
      emulator.start({VQX_EMULATOR_PATH, "--port", "0"}, {{"VQX_EMULATOR_PASSWORD", kPassword}}));
  ASSERT_TRUE(emulator.waitForOutput("stop with", 20)) << emulator.stop(10).err;
  const std::string out = emulator.output();
  auto field = [&](const std::string& label) {
    const size_t at = out.find(label);
    if (at == std::string::npos) return std::string();
    return out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  };
  const std::string host = field("host argument: ");
  const std::string caFile = field("ca file: ");
  EXPECT_NE(out.find("password: from VQX_EMULATOR_PASSWORD"), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  ASSERT_TRUE(vqxcli::fileExists(caFile)) << out;

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(caFile.c_str(), nullptr, nullptr, nullptr, 0);
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host.c_str(), &error), VQX_OK) << out << error.message;
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();

  const vqxtest::ProgramResult stopped = emulator.stop(10);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("vqx-emulator stopped"), std::string::npos) << stopped.out;
  EXPECT_FALSE(vqxcli::fileExists(caFile)) << caFile << " still exists";
}

// A port that already has a listener is refused, by the program and by the class, and the
// first listener keeps all the traffic (with SO_REUSEPORT the two would share it).
TEST(EmulatorProgram, RefusesAPortInUse) {
  vqxemu::EmulatorOptions options;
  vqxemu::Emulator first(options);
  std::string problem;
  ASSERT_TRUE(first.start(&problem)) << problem;
  const std::string port = std::to_string(first.port());

  const ProcessResult second = run({VQX_EMULATOR_PATH, "--port", port}, {}, 20);
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("port " + port + ": the port is in use"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;

  vqxemu::EmulatorOptions same;
  same.port = first.port();
  vqxemu::Emulator inProcess(same);
  EXPECT_FALSE(inProcess.start(&problem));
  EXPECT_NE(problem.find("in use"), std::string::npos) << problem;

  ASSERT_EQ(initZULRestClient(), VQX_OK);
  setConfiguration(first.caFile().c_str(), nullptr, nullptr, nullptr, 0);
  for (int i = 0; i < 6; ++i) {
    RestErrorInfo error{};
    EXPECT_EQ(getQIXCloudRestAPIStatus(first.host().c_str(), &error), VQX_OK) << error.message;
  }
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();
}

// --version names the version of the header it was built with and exits, listening nowhere.
TEST(EmulatorProgram, NamesItsVersion) {
  const ProcessResult version = run({VQX_EMULATOR_PATH, "--version"}, {}, 20);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out.rfind(std::string("vqx-emulator ") + VQX_VERSION_STRING + "\n", 0), 0u)
      << version.out;
  EXPECT_NE(version.out.find("OpenSSL 3"), std::string::npos) << version.out;
  EXPECT_EQ(version.out.find("listening"), std::string::npos) << version.out;
}

// A data file the emulator cannot use stops it at start, naming what is wrong.
TEST(EmulatorProgram, RefusesADataFileItCannotUse) {
  const std::string folder = vqxcli::makePrivateTemporaryFolder("vqx-emulator-data-");
  ASSERT_FALSE(folder.empty()) << vqxcli::lastSystemError();
  const std::string file = vqxcli::joinPath(folder, "data.json");
  struct Case {
    const char* text;
    const char* named;
  };
  const Case cases[] = {
      {"[1, 2]", "one JSON object"},
      {R"({"users": [{"name": "a"}], "documents": [{"doc_header": "D", "owner": "b"}]})",
       "documents[0]"},
      {R"({"users": [{"name": ""}]})", "users[0]"},
      {R"({"accounts": []})", "unknown member \"accounts\""},
      {"{\"users\": [", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file) << c.text;
    const ProcessResult result = run({VQX_EMULATOR_PATH, "--data", file}, {}, 20);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
  }
  std::remove(file.c_str());
  vqxcli::removeEmptyFolder(folder);
}

}  // namespace
