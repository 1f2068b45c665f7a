// The demo: every step is one vqx command run against an emulator started here, so the walk
// shows both the library's exports and what the tool prints for them.
#include "demo.h"

#include <functional>
#include <iostream>

#include "commands.h"
#include "emulator.h"
#include "secrets.h"
#include "tokens.h"

namespace vqxcli {
namespace {

constexpr char kUser[] = "alice@example.test";
constexpr char kColleague[] = "bob@example.test";

struct Step {
  std::string title;
  const char* family;  // null: always built
  bool built;
  std::function<Report()> run;
  int expectedStatus = VQX_OK;  // a step may show a refusal on purpose
};

}  // namespace

int runDemo(const GlobalOptions& given) {
  // Passwords of this run only: the emulator learns them here, the sign-in uses them below.
  std::string password = vqxemu::randomHex(12);
  vqxemu::EmulatorOptions emulatorOptions;
  emulatorOptions.service.directAuth = given.directAuth;
  emulatorOptions.users = {{kUser, password}, {kColleague, vqxemu::randomHex(12)}};
  vqxemu::Emulator emulator(emulatorOptions);
  std::string problem;
  if (!emulator.start(&problem)) {
    Report report("demo");
    report.setProblem(VQX_E_TRANSFER, "the emulator did not start: " + problem);
    wipe(password);
    return finish(report, given.json);
  }

  GlobalOptions options = given;
  options.host = emulator.host();
  options.caFile = emulator.caFile();
  options.customerId = emulatorOptions.service.customerId;
  options.domainId = emulatorOptions.service.domainId;
  options.contextFile.clear();

  LibrarySession session;
  Report setup("demo");
  if (session.open(options, setup) != VQX_OK) {
    wipe(password);
    return finish(setup, given.json);
  }

#if defined(VQX_TOOLS_AUTH)
  WipedRecord<AuthContext> context;
  const bool auth = true;
#else
  const bool auth = false;
#endif
#if defined(VQX_TOOLS_SETTINGS)
  const bool settings = true;
#else
  const bool settings = false;
#endif
#if defined(VQX_TOOLS_DOCUMENTS)
  const bool documents = true;
  DocumentOptions document = defaultDocumentOptions();
  document.docHeader = "vqx-demo-" + vqxemu::randomHex(8);
  document.filename = "quarterly-report.docx";
  document.location = "/home/alice/Documents";
  document.owner = kUser;
  document.subject = "Quarterly report";
  document.documentType = "docx";
  document.recipients = {kColleague};
  document.editAccess = true;
  DocumentOptions stranger = document;
  stranger.docHeader = "vqx-demo-never-registered";
#else
  const bool documents = false;
#endif
#if defined(VQX_TOOLS_GENERIC)
  const bool generic = true;
#else
  const bool generic = false;
#endif
  // The access token of the signed-in user, read from the context when a step runs.
  [[maybe_unused]] auto authorization = [&]() -> std::string {
#if defined(VQX_TOOLS_AUTH)
    return context->accessToken;
#else
    return std::string();
#endif
  };

  std::vector<Step> steps;
  steps.push_back({"status check", nullptr, true, [&] { return runStatus(options); }});
  steps.push_back({std::string("sign-in as ") + kUser, "authentication", auth, [&] {
#if defined(VQX_TOOLS_AUTH)
                     return runSignIn(options, kUser, password, *context);
#else
                     return Report("sign-in");
#endif
                   }});
  steps.push_back({"client version", "settings", settings, [&] {
#if defined(VQX_TOOLS_SETTINGS)
                     return runVersion(options);
#else
                     return Report("version");
#endif
                   }});
  steps.push_back(
      {"client settings with version 1 (e-mail variant)", "settings", settings && auth, [&] {
#if defined(VQX_TOOLS_SETTINGS)
         SettingsQuery query;
         query.versioned = true;
         query.version = 1;
         query.email = true;
         return runSettings(options, authorization(), query);
#else
                     return Report("settings");
#endif
       }});
  steps.push_back({"register a document (edit-access intent, shared with a colleague)", "documents",
                   documents && auth, [&] {
#if defined(VQX_TOOLS_DOCUMENTS)
                     return runRegister(options, authorization(), document);
#else
                     return Report("register");
#endif
                   }});
  steps.push_back({"unlock it", "documents", documents && auth, [&] {
#if defined(VQX_TOOLS_DOCUMENTS)
                     return runUnlock(options, authorization(), document, false);
#else
                     return Report("unlock");
#endif
                   }});
  Step refused{"unlock a document nobody registered (the service refuses: HTTP 403)", "documents",
               documents && auth, [&] {
#if defined(VQX_TOOLS_DOCUMENTS)
                 return runUnlock(options, authorization(), stranger, false);
#else
                 return Report("unlock");
#endif
               }};
  refused.expectedStatus = VQX_E_HTTP;
  steps.push_back(refused);
  steps.push_back({"capabilities for it", "documents", documents && auth, [&] {
#if defined(VQX_TOOLS_DOCUMENTS)
                     return runCapabilities(options, authorization(), false, {document.docHeader});
#else
                     return Report("capabilities");
#endif
                   }});
  steps.push_back({"refresh the tokens", "authentication", auth, [&] {
#if defined(VQX_TOOLS_AUTH)
                     return runRefresh(options, *context);
#else
                     return Report("refresh");
#endif
                   }});
  steps.push_back({"restore the context from the stored blob", "authentication", auth, [&] {
#if defined(VQX_TOOLS_AUTH)
                     WipedRecord<AuthContext> restored;
                     std::string blob = context->authBlob;
                     Report report = runImport(blob, *restored);
                     wipe(blob);
                     return report;
#else
                     return Report("import");
#endif
                   }});
  steps.push_back({"generic call with the new token: POST getUserCapabilities", "generic",
                   generic && auth, [&] {
#if defined(VQX_TOOLS_GENERIC)
                     CallSpec call;
                     call.method = "POST";
                     call.url = emulator.baseUrl() + "/r3_zul/v1/zul/core/getUserCapabilities";
                     call.headerLines = {"Authorization: " + authorization(),
                                         "x-tolm-customer-id: " + options.customerId,
                                         "x-tolm-domain-id: " + options.domainId};
                     call.body = "{\"isManaged\":false}";
                     Report report = runCall(call);
                     for (std::string& line : call.headerLines) wipe(line);
                     return report;
#else
                     return Report("call");
#endif
                   }});

  if (!given.json) {
    std::cout << "vqx demo: one user's day through the library, against the local emulator\n"
              << "emulator: " << emulator.baseUrl() << " (CA file " << emulator.caFile()
              << ", customer " << options.customerId << ", domain " << options.domainId << ")\n";
  }
  // The whole walk is one report: its result holds every step's, its status and problem tell
  // the first step that did not go as expected.
  Report walk("demo");
  walk.add("emulator", emulator.baseUrl());
  JsonValue all = JsonValue::array();
  bool allAsExpected = true;
  int number = 0;
  for (const Step& step : steps) {
    ++number;
    const std::string label = "[" + std::to_string(number) + "] " + step.title;
    if (!step.built) {
      if (!given.json) {
        std::cout << label << ": skipped (this build of vqx has no " << step.family
                  << " exports)\n";
      }
      JsonValue& skipped = all.append(JsonValue::object());
      skipped.set("step", step.title);
      skipped.set("skipped", true);
      continue;
    }
    const Report report = step.run();
    const bool asExpected =
        step.expectedStatus == VQX_OK ? report.ok() : report.status() == step.expectedStatus;
    if (!asExpected && allAsExpected) {
      allAsExpected = false;
      walk.setProblem(report.status(), "step " + std::to_string(number) + " (" + step.title +
                                           ") gave " + statusName(report.status()) + ", expected " +
                                           statusName(step.expectedStatus));
    }
    if (given.json) {
      // The step's own members first, then the report's, as one command prints them.
      JsonValue& entry = all.append(JsonValue::object());
      entry.set("step", step.title);
      entry.set("skipped", false);
      entry.set("as_expected", asExpected);
      const JsonValue printed = report.toJson();
      for (const JsonValue::Member& member : printed.members()) {
        entry.set(member.name, member.value);
      }
    } else {
      std::cout << label << (asExpected ? ": ok" : ": FAILED") << "\n";
      report.printSummary(std::cout, "    ");
    }
  }
  wipe(password);
  walk.add("steps", all);
  if (given.json) return finish(walk, true);
  std::cout << (walk.ok() ? "demo finished: every step as expected\n"
                          : "demo finished with failures: " + walk.problem() + "\n");
  return walk.exitCode();
}

}  // namespace vqxcli
