// vqx: the library's exports by hand, one subcommand per family, plus `vqx demo`.
#include <curl/curlver.h>
#include <openssl/opensslv.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "ascii_text.h"
#include "commands.h"
#include "demo.h"
#include "progress_line.h"
#include "secrets.h"
#include "system.h"

using namespace vqxcli;

namespace {

// Declares the command line with CLI11, then runs the one subcommand chosen. The subcommand
// callbacks run inside app.parse and do no work themselves: they store a closure in `command`,
// except for demo, which sets a flag. main then opens the LibrarySession, calls the closure, and
// hands its Report to `done`, which explains, prints and turns it into the exit code. The closures
// hold references to main's locals, so these must outlive the call, and option values are read
// only after the whole line is parsed.
constexpr char kFooter[] =
    "Exit codes: 0 success, 1 other library failure, 2 invalid arguments, 3 HTTP error "
    "(the service answered with another status), 4 transfer failure (no HTTP answer).\n"
    "Secrets never go on the command line: the password comes from VQX_PASSWORD or a prompt, "
    "the proxy password from VQX_PROXY_PASSWORD or a prompt.";

void addDocumentOptions(CLI::App* sub, DocumentOptions& d) {
  sub->add_option("--doc-header", d.docHeader, "Document header text (the document's id)")
      ->required();
  sub->add_option("--filename", d.filename, "File name of the document")->required();
  sub->add_option("--location", d.location, "Where the document is kept")->required();
  sub->add_option("--device-uuid", d.deviceUuid, "Device id")->capture_default_str();
  sub->add_option("--device-name", d.deviceName, "Device name")->capture_default_str();
  sub->add_flag("--managed", d.managed, "The device is managed");
  sub->add_option("--client-version", d.clientVersion, "Client version")->capture_default_str();
  sub->add_option("--os", d.os, "Operating system")->capture_default_str();
  sub->add_option("--os-version", d.osVersion, "Operating system version")->capture_default_str();
  sub->add_option("--device-type", d.type, "Device type")->capture_default_str();
  sub->add_option("--make", d.make, "Device make")->capture_default_str();
  sub->add_option("--client-public-key", d.clientPublicKey, "Client public key");
  sub->add_option("--owner", d.owner, "Owner's e-mail address");
  sub->add_option("--ref-id", d.refId, "Reference id");
  sub->add_option("--subject", d.subject, "Subject");
  sub->add_option("--recipient", d.recipients, "Recipient (repeatable)")->allow_extra_args(false);
  sub->add_option("--document-type", d.documentType, "Document type");
  sub->add_option("--date", d.date, "Date");
}

// Whether --json is among the options, for a command line the parser refused (and so may not
// have read as far as --json).
bool jsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After `--` the words are positional, so `call GET -- --json` counts as not asking for JSON.
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

// The parser's refusal in words that name what was wrong. With no subcommand chosen, the
// first word left over is a subcommand vqx does not have.
// Edits (insert, delete, replace, swap two neighbours) between two short words.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string refusalText(CLI::App& app, const CLI::ParseError& e) {
  if (app.get_subcommands().empty()) {
    const std::vector<std::string> left = app.remaining();
    std::string known;
    std::string nearest;
    size_t nearestDistance = 3;  // more edits than two is another word
    for (const CLI::App* sub : app.get_subcommands({})) {
      known += (known.empty() ? "" : ", ") + sub->get_name();
      if (!left.empty()) {
        const size_t distance = editDistance(asciiLowered(left.front()), sub->get_name());
        if (distance < nearestDistance) {
          nearestDistance = distance;
          nearest = sub->get_name();
        }
      }
    }
    if (!left.empty() && left.front().rfind("-", 0) != 0) {
      return "unknown subcommand \"" + left.front() + "\"" +
             (nearest.empty() ? std::string() : "; did you mean \"" + nearest + "\"?") +
             " The subcommands are " + known;
    }
    if (left.empty()) return "a subcommand is needed: " + known;
  }
  return e.what();
}

std::string versionText() {
  // The curl and OpenSSL texts are macros from the headers included above, joined at compile time;
  // they name what vqx was built against, not the libraries loaded at run time.
  return std::string("vqx ") + VQX_VERSION_STRING + "\nVantQixRestClient " + VQX_VERSION_STRING +
         " (the header vqx was built with)\nbuilt against libcurl " LIBCURL_VERSION
         " and " OPENSSL_VERSION_TEXT;
}

std::string subcommandName(const CLI::App& app) {
  // Empty when the parser gave up before a subcommand was chosen; the report of a refused command
  // line is then made with an empty name.
  const auto chosen = app.get_subcommands();
  return chosen.empty() ? std::string() : chosen.front()->get_name();
}

}  // namespace

int main(int argc, char** argv) {
  writeStandardStreamsAsIs();
  CLI::App app{"vqx: call the document-protection service through VantQixRestClient"};
  // CLI11 reads /x as an option on Windows by default; here it is a request path.
  app.allow_windows_style_options(false);
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();

  GlobalOptions g;
  app.add_option("--host", g.host, "Service host[:port], or a whole http(s) URL")
      ->envname("VQX_HOST")
      ->check([](const std::string& host) { return hostProblem(host); });
  app.add_option("--ca-file", g.caFile, "CA bundle (PEM) that verifies the service")
      ->envname("VQX_CA_FILE");
  app.add_option("--api-path", g.apiPath, "API base path (setConfiguration)");
  app.add_option("--auth-path", g.authPath, "Sign-in path (setConfiguration)");
  app.add_option("--refresh-path", g.refreshPath, "Refresh path (setConfiguration)");
  app.add_flag("--direct-auth", g.directAuth, "CONFIG_DIRECT_AUTH: token answers read directly");
  app.add_flag("--no-tls-verify", g.noTlsVerify,
               "CONFIG_NO_TLS_VERIFY: do not verify the service (unsafe)");
  app.add_flag("--system-trust", g.systemTrust,
               "CONFIG_SYSTEM_TRUST: trust the system's certificates besides the CA file");
  app.add_flag("--system-proxy", g.systemProxy,
               "CONFIG_SYSTEM_PROXY: the system's proxy when no --proxy-host is given");
  app.add_option("--debug", g.debugLevel,
                 "The library's debug level. 7 prints libcurl's trace of every request on "
                 "stderr (headers and TLS steps; credentials, tokens and cookies masked, bodies "
                 "never); 0, the default, prints nothing. The library acts on no other level")
      ->check(CLI::Range(0, 1000));
  std::string writeOut;
  // curl's way: "@FILE" reads the format from a file, "@-" from standard input.
  app.add_option("-w,--write-out", writeOut, kWriteOutHelp)->check([](const std::string& format) {
    std::string text;
    std::string problem;
    if (!writeOutFormat(format, text, &problem)) return problem;
    std::string expanded;
    std::string unknown;
    return expandWriteOut(text, Report(""), expanded, &unknown)
               ? std::string()
               : "unknown variable %{" + unknown + "}";
  });
  app.set_version_flag("--version", versionText(),
                       "Print the versions of vqx, the library "
                       "and what it was built against");
  app.add_flag("--json", g.json, "Print one JSON object instead of a summary");
  auto* proxyHost = app.add_option("--proxy-host", g.proxyHost, "Proxy host (libcurl syntax)");
  app.add_option("--proxy-port", g.proxyPort, "Proxy port")
      ->check(CLI::Range(1, 65535))
      ->needs(proxyHost);
  app.add_option("--proxy-auth", g.proxyScheme, "Proxy authentication")
      ->check(CLI::IsMember({"none", "basic", "ntlm", "negotiate", "any"}))
      ->capture_default_str()
      ->needs(proxyHost);
  app.add_option("--proxy-user", g.proxyUser,
                 "Proxy user (password: VQX_PROXY_PASSWORD or a prompt)")
      ->needs(proxyHost);
  app.add_option("--customer", g.customerId, "Customer id")->envname("VQX_CUSTOMER_ID");
  app.add_option("--domain", g.domainId, "Domain id")->envname("VQX_DOMAIN_ID");
  app.add_option("--context", g.contextFile,
                 "File with the stored sign-in (written by sign-in, read by the others)")
      ->envname("VQX_CONTEXT");

  std::function<Report()> command;
  [[maybe_unused]] auto needsAuthorization =
      [&g](const std::function<Report(const std::string&)>& run, const char* name) {
        return [&g, run, name]() {
          std::string authorization;
          Report failed(name);
          if (authorizationFrom(g, authorization, failed) != VQX_OK) return failed;
          Report report = run(authorization);
          wipe(authorization);
          return report;
        };
      };

  auto* status = app.add_subcommand("status", "Is the service answering? (status path)");
  status->callback([&] { command = [&] { return runStatus(g); }; });

  std::string user;
  bool passwordStdin = false;
  auto* signIn = app.add_subcommand(
      "sign-in", "Sign in (password: VQX_PASSWORD or a prompt); --context FILE keeps the result");
  signIn->add_option("--user", user, "User name or e-mail address")
      ->envname("VQX_USER")
      ->required();
  signIn->add_flag("--password-stdin", passwordStdin,
                   "Read the password from the first line of standard input (for scripts)");
  signIn->callback([&] {
    command = [&] {
      Report failed("sign-in");
      std::string password;
      std::string problem;
      const bool have = passwordStdin ? readSecretLine(password, &problem)
                                      : readSecret("VQX_PASSWORD", "Password for " + user + ": ",
                                                   password, &problem);
      if (!have) {
        if (!passwordStdin) problem += " (or give it on standard input with --password-stdin)";
        failed.setProblem(VQX_E_INVALID_ARG, problem);
        return failed;
      }
      WipedRecord<AuthContext> context;
      Report report = runSignIn(g, user, password, *context);
      if (report.ok() && !g.contextFile.empty()) {
        if (!writeContextFile(g.contextFile, context->authBlob, &problem)) {
          report.setProblem(problem);
        } else {
          report.add("context_file", g.contextFile);
        }
      } else if (report.ok()) {
        // The tokens die with this process: say so, and how to keep them.
        report.add("context_file", JsonValue());
        report.add("kept",
                   "nothing: without --context FILE (or VQX_CONTEXT) the sign-in is "
                   "not kept for the next commands");
      }
      return report;
    };
  });

  auto* refresh = app.add_subcommand("refresh", "Renew the tokens of the --context file");
  refresh->callback([&] {
    command = [&] {
      Report report("refresh");
      std::string blob;
      std::string problem;
      WipedRecord<AuthContext> context;
      if (g.contextFile.empty() || g.contextFile == "-") {
        report.setProblem(VQX_E_INVALID_ARG, "needs --context FILE");
        return report;
      }
      if (!readContextFile(g.contextFile, blob, report)) return report;
      if (!copyField(context->authBlob, sizeof context->authBlob, blob)) {
        wipe(blob);
        report.setProblem(VQX_E_INVALID_ARG, "stored blob too long");
        return report;
      }
      wipe(blob);
      report = runRefresh(g, *context);
      if (report.ok()) {
        if (!writeContextFile(g.contextFile, context->authBlob, &problem)) {
          report.setProblem(problem);
        } else {
          report.add("context_file", g.contextFile);
        }
      }
      return report;
    };
  });

  std::string importFrom;
  auto* import = app.add_subcommand(
      "import", "Read a stored blob (or direct token answer) back into a context");
  import->add_option("file", importFrom, "File with the stored text; - for standard input");
  import->callback([&] {
    command = [&] {
      Report report("import");
  const std::string path = importFrom.empty() ? g.contextFile : importFrom;
  std::string blob;
  if (path.empty()) {
    report.setProblem(VQX_E_INVALID_ARG, "needs a file or --context");
    return report;
  }
  if (!readContextFile(path, blob, report)) return report;
  WipedRecord<AuthContext> context;
  report = runImport(blob, *context);
  wipe(blob);
  return report;
};
});

SettingsQuery query;
auto* settings =
    app.add_subcommand("settings", "Client settings; with --with-version the versioned query");
auto* withVersion =
    settings->add_option("--with-version", query.version, "Client version number (v=)");
// This and the next two flags belong to the versioned query, so the parser refuses them without
// --with-version.
settings->add_flag("--email", query.email, "email=true")->needs(withVersion);
settings->add_flag("--agentless", query.agentless, "agentless=1")->needs(withVersion);
settings->add_flag("--version-override", query.versionOverride, "versionOverride=true")
    ->needs(withVersion);
settings->callback([&] {
  // Decided by whether the option was given, not by its value, and therefore in the callback, when
  // the count is known.
  query.versioned = withVersion->count() > 0;
  command = needsAuthorization(
      [&](const std::string& authorization) { return runSettings(g, authorization, query); },
      "settings");
});

auto* version = app.add_subcommand("version", "Client version and download address");
version->callback([&] { command = [&] { return runVersion(g); }; });

// Shared by register and unlock, which is possible because one run takes a single subcommand. The
// defaults must be in place before addDocumentOptions reads them.
DocumentOptions document = defaultDocumentOptions();
bool showKey = false;
auto* registerCmd = app.add_subcommand("register", "Register a protected document");
addDocumentOptions(registerCmd, document);
registerCmd->add_flag("--edit-access", document.editAccess, "Ask for the edit-access intent");
registerCmd->callback([&] {
  command = needsAuthorization(
      [&](const std::string& authorization) { return runRegister(g, authorization, document); },
      "register");
});

auto* unlock = app.add_subcommand("unlock", "Unlock a document: key, permissions, offline");
addDocumentOptions(unlock, document);
unlock->add_flag("--show-key", showKey, "Print the document key");
unlock->callback([&] {
  command = needsAuthorization(
      [&](const std::string& authorization) {
        return runUnlock(g, authorization, document, showKey);
      },
      "unlock");
});

bool managed = false;
std::vector<std::string> documentIds;
auto* capabilities =
    app.add_subcommand("capabilities", "What the user may do, in general and per document");
// Not required: with no ids the list stays empty and runCapabilities gets just the general
// question.
capabilities->add_option("documents", documentIds, "Document ids (document header texts)");
// A variable of its own; the --managed of register and unlock sets document.managed instead.
capabilities->add_flag("--managed", managed, "isManaged=true");
capabilities->callback([&] {
  command = needsAuthorization(
      [&](const std::string& authorization) {
        return runCapabilities(g, authorization, managed, documentIds);
      },
      "capabilities");
});

CallSpec call;
std::string dataFile;
bool withAuth = false;
auto* callCmd = app.add_subcommand("call", "Any REST call through the library's transport");
callCmd->add_option("method", call.method, "GET, POST, PUT or DELETE")->required();
std::string target;
callCmd
    ->add_option("target", target,
                 "A path starting with '/' (sent to --host) or a whole URL with its scheme")
    ->required();
// One value per -H: the method and target after it stay positional.
callCmd->add_option("-H,--header", call.headerLines, "Header line \"Name: value\" (repeatable)")
    ->allow_extra_args(false);
std::string outputFile;
callCmd->add_option("-o,--output", outputFile,
                    "Write the answer's body to this file instead of the output");
auto* data = callCmd->add_option("-d,--data", call.body, "Request body");
callCmd->add_option("--data-file", dataFile, "Request body from a file")->excludes(data);
callCmd->add_flag("--with-auth", withAuth,
                  "Add Authorization (from --context or VQX_AUTHORIZATION) and the customer "
                  "and domain ids");
callCmd->callback([&] {
  command = [&] {
    Report report("call");
    std::string problem;
    if (!resolveCallTarget(g.host, target, call.url, &problem)) {
      report.add("method", call.method);
      report.setProblem(VQX_E_INVALID_ARG, problem);
      return report;
    }
    if (!dataFile.empty()) {
      std::ifstream file(dataFile, std::ios::binary);
      if (!file) {
        report.setProblem(VQX_E_INVALID_ARG, "cannot read " + dataFile + ": " + lastSystemError());
        report.setFile("data_file", absolutePath(dataFile));
        return report;
      }
      call.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    CallSpec sent = call;
    sent.outputFile = outputFile;
    if (withAuth) {
      std::string authorization;
      if (authorizationFrom(g, authorization, report) != VQX_OK) return report;
      sent.headerLines.push_back("Authorization: " + authorization);
      wipe(authorization);
      if (!g.customerId.empty()) sent.headerLines.push_back("x-tolm-customer-id: " + g.customerId);
      if (!g.domainId.empty()) sent.headerLines.push_back("x-tolm-domain-id: " + g.domainId);
    }
    report = runCall(sent);
    for (std::string& line : sent.headerLines) wipe(line);
    return report;
  };
});

std::string escaped;
auto* decode = app.add_subcommand("decode-url", "Percent-decode a text (decodeEscapedURL)");
decode->add_option("text", escaped, "Encoded text")->required();
decode->callback([&] { command = [&] { return runDecodeUrl(escaped); }; });

bool demo = false;
auto* demoCmd = app.add_subcommand(
    "demo", "Start the emulator on loopback and walk one user's day through the library");
demoCmd->callback([&] { demo = true; });

try {
  // The chosen subcommand's callback runs in here, so afterwards either `command` or `demo` is
  // set.
  app.parse(argc, argv);
} catch (const CLI::ParseError& e) {
  // Help is text for a person; a refused command line is one more report for a script.
  const bool help = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
  const std::string why = refusalText(app, e);
  // g.json may still be false if the parser stopped before it reached --json, hence the second
  // look at the raw arguments.
  const bool json = g.json || jsonAsked(argc, argv);
  // CLI11 throws for --help and --version too, with its success code; app.exit prints their text.
  if (help) {
    app.exit(e);
    return kExitOk;
  }
  if (!json) {
    std::cerr << "vqx: " << why << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  Report refused(subcommandName(app));
  refused.setProblem(VQX_E_INVALID_ARG, why);
  return finish(refused, true);
}
// Leaves before the session is opened, so main's library set-up, timing and --write-out do not
// apply to the demo.
if (demo) return runDemo(g);

auto done = [&](Report report) {
  if (report.url().empty()) {
    std::string url = commandUrl(report.command(), g);
    if (report.command() == "settings" && query.versioned && !url.empty()) {
      // The versioned query's own path and parameters (the library's, whatever --api-path).
      url = url.substr(0, url.find("/", url.find("://") + 3)) +
            "/r3_zul/v1/zul/core/clientSettings?v=" + std::to_string(query.version) +
            (query.email ? "&email=true" : "&email=false") +
            (query.agentless ? "&agentless=1" : "&agentless=0") +
            (query.versionOverride ? "&versionOverride=true" : "");
    } else if (report.command() == "register" && document.editAccess && !url.empty()) {
      url += "?intent=editAccess";
    }
    report.setUrl(url);
  }
  explainFailure(report, g);
  const int code = finish(report, g.json);
  std::string expanded;
  std::string format;
  if (!writeOut.empty() && writeOutFormat(writeOut, format, nullptr) &&
      expandWriteOut(format, report, expanded, nullptr)) {
    std::cout << expanded << std::flush;
  }
  return code;
};
LibrarySession session;
Report setup(subcommandName(app));
if (session.open(g, setup) != VQX_OK) return done(setup);
const auto started = std::chrono::steady_clock::now();
Report report = [&] {
  ProgressLine progress(standardErrorIsTerminal());
  return command();
}();
report.setElapsed(
    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
return done(std::move(report));
}
