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

// Walks one user through the library's exports against an emulator started in the same process.
// runDemo() starts the emulator, points a copy of the options at it, opens the library session and
// then builds a list of steps, each a closure around one command. The steps share one context in
// memory: sign-in fills it, refresh renews it, and later steps read the token from it. Each result
// is compared with the status its step expects, and the walk ends as one JSON report or as a
// printed summary.
constexpr char kUser[] = "alice@example.test";
// Known to the emulator as a user but not signed in here; the demo document is shared with this
// address.
constexpr char kColleague[] = "bob@example.test";

struct Step {
  std::string title;
  // The closures capture runDemo's locals by reference, so a step may run only while those are
  // alive.
  std::function<Report()> run;
  int expectedStatus = VQX_OK;  // a step may show a refusal on purpose
};

}  // namespace

// Returns the exit code. The early returns before the walk wipe the password themselves, and a new
// one would have to do the same.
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

  // A copy, so the caller's options stay as given. Host, CA file and both ids come from the
  // emulator; the remaining settings still apply.
  GlobalOptions options = given;
  options.host = emulator.host();
  options.caFile = emulator.caFile();
  options.customerId = emulatorOptions.service.customerId;
  options.domainId = emulatorOptions.service.domainId;
  options.contextFile.clear();

  // Opened after the emulator has started, because the options need its host and CA file. Locals
  // are destroyed in reverse order, so the session ends before the emulator does.
  LibrarySession session;
  Report setup("demo");
  if (session.open(options, setup) != VQX_OK) {
    wipe(password);
    return finish(setup, given.json);
  }

  WipedRecord<AuthContext> context;
  DocumentOptions document = defaultDocumentOptions();
  // The random part gives each run its own document id.
  document.docHeader = "vqx-demo-" + vqxemu::randomHex(8);
  document.filename = "quarterly-report.docx";
  document.location = "/home/alice/Documents";
  document.owner = kUser;
  document.subject = "Quarterly report";
  document.documentType = "docx";
  document.recipients = {kColleague};
  document.editAccess = true;
  // Differs from the registered document in its header alone, so the header is what makes the
  // unlock fail.
  DocumentOptions stranger = document;
  stranger.docHeader = "vqx-demo-never-registered";
  // The access token of the signed-in user, read from the context when a step runs.
  auto authorization = [&]() -> std::string { return context->accessToken; };

  // The order matters: sign-in comes before the steps that need a token, registration before the
  // unlock, and the refresh before the generic call that uses the new token. Nothing runs until
  // the loop below.
  std::vector<Step> steps;
  steps.push_back({"status check", [&] { return runStatus(options); }});
  steps.push_back({std::string("sign-in as ") + kUser,
                   [&] { return runSignIn(options, kUser, password, *context); }});
  steps.push_back({"client version", [&] { return runVersion(options); }});
  steps.push_back({"client settings with version 1 (e-mail variant)", [&] {
                     SettingsQuery query;
                     query.versioned = true;
                     query.version = 1;
                     query.email = true;
                     return runSettings(options, authorization(), query);
                   }});
  steps.push_back({"register a document (edit-access intent, shared with a colleague)",
                   [&] { return runRegister(options, authorization(), document); }});
  steps.push_back(
      {"unlock it", [&] { return runUnlock(options, authorization(), document, false); }});
  Step refused{"unlock a document nobody registered (the service refuses: HTTP 403)",
               [&] { return runUnlock(options, authorization(), stranger, false); }};
  // Makes the refusal the passing result: the step counts as failed if the unlock succeeds. Only
  // the library status is compared, not the HTTP code in the title.
  refused.expectedStatus = VQX_E_HTTP;
  steps.push_back(refused);
  steps.push_back({"capabilities for it", [&] {
                     return runCapabilities(options, authorization(), false, {document.docHeader});
                   }});
  steps.push_back({"refresh the tokens", [&] { return runRefresh(options, *context); }});
  steps.push_back({"restore the context from the stored blob", [&] {
                     // Restored into a separate record, so the context the other steps use is left
                     // alone.
                     WipedRecord<AuthContext> restored;
                     std::string blob = context->authBlob;
                     Report report = runImport(blob, *restored);
                     wipe(blob);
                     return report;
                   }});
  steps.push_back({"generic call with the new token: POST getUserCapabilities", [&] {
                     CallSpec call;
                     call.method = "POST";
                     call.url = emulator.baseUrl() + "/r3_zul/v1/zul/core/getUserCapabilities";
                     call.headerLines = {"Authorization: " + authorization(),
                                         "x-tolm-customer-id: " + options.customerId,
                                         "x-tolm-domain-id: " + options.domainId};
                     call.body = "{\"isManaged\":false}";
                     Report report = runCall(call);
                     // The first line holds the access token. runCall() passes pointers into these
                     // strings to the library, so they can be wiped only after it returns.
                     for (std::string& line : call.headerLines) wipe(line);
                     return report;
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
    const Report report = step.run();
    // For the refused unlock, report.ok() is false and yet the step is as expected, because its
    // status equals VQX_E_HTTP.
    const bool asExpected =
        step.expectedStatus == VQX_OK ? report.ok() : report.status() == step.expectedStatus;
    // Only the first miss goes into the walk's problem. The remaining steps still run, and their
    // misses show in their own entries or lines.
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
      entry.set("as_expected", asExpected);
      const JsonValue printed = report.toJson();
      for (const JsonValue::Member& member : printed.members()) {
        // set() replaces a member of the same name, so a command that printed "step" or
        // "as_expected" would overwrite the values set above.
        entry.set(member.name, member.value);
      }
    } else {
      std::cout << label << (asExpected ? ": ok" : ": FAILED") << "\n";
      report.printSummary(std::cout, "    ");
    }
  }
  wipe(password);
  walk.add("steps", all);
  // In JSON mode nothing is printed before this point, so standard output gets one document from
  // here; text mode has shown each step as it ran.
  if (given.json) return finish(walk, true);
  std::cout << (walk.ok() ? "demo finished: every step as expected\n"
                          : "demo finished with failures: " + walk.problem() + "\n");
  return walk.exitCode();
}

}  // namespace vqxcli
