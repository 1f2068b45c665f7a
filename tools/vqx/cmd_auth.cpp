// vqx sign-in, refresh and import: the authentication exports.
#include <cstring>
#include <string>

#include "commands.h"
#include "secrets.h"

namespace vqxcli {

namespace {

// The context's version is a text in the record; a number in it is reported as a number.
JsonValue versionValue(const char* text) {
  const std::string version = text;
  // Eighteen digits always fit in an int64_t, so std::stoll cannot throw here. "12" is reported as
  // the number 12, while an empty text, "1.2" or "-3" stays text.
  const bool digits = !version.empty() && version.size() <= 18 &&
                      version.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return JsonValue(version);
  return JsonValue(static_cast<int64_t>(std::stoll(version)));
}

}  // namespace

// Shared by the three commands, which call it only after success, when the context is filled. It
// adds the user id, version and times, but not the tokens themselves.
void describeContext(Report& report, const AuthContext& context) {
  report.add("user_id", context.userId);
  report.add("context_version", versionValue(context.version));
  report.add("issued", isoTime(context.creationTime));
  report.add("access_token_expires", isoTime(context.accessExpiry));
  report.add("refresh_token_expires", isoTime(context.refreshExpiry));
  report.add("token_expires", isoTime(context.tokenExpiry));
}

Report runSignIn(const GlobalOptions& options, const std::string& user, std::string& password,
                 AuthContext& context) {
  Report report("sign-in");
  // Clears whatever an earlier use left behind, so the call starts from just the name and password
  // copied below.
  std::memset(&context, 0, sizeof context);
  // The limits come from the field sizes, but the message below spells out 127, so the two must be
  // changed together.
  const bool fits = copyField(context.user, sizeof context.user, user) &&
                    copyField(context.password, sizeof context.password, password);
  // Done ahead of the first return, so the caller's string is wiped on success and failure alike;
  // the caller cannot reuse it.
  wipe(password);
  if (!fits) {
    report.setProblem(VQX_E_INVALID_ARG, "user name or password longer than 127 characters");
    return report;
  }
  if (!requireIdentity(options, report, true)) return report;
  RestErrorInfo error{};
  const int status = authenticate(options.host.c_str(), options.customerId.c_str(),
                                  options.domainId.c_str(), nullptr, &context, &error);
  // The password is not needed once the call is over.
  wipe(context.password, sizeof context.password);
  recordOutcome(report, status, error);
  // The name is reported on failure too, unlike the context details.
  report.add("user", user);
  if (status == VQX_OK) describeContext(report, context);
  return report;
}

// The context is both input and output: it must already hold an earlier sign-in or import, so it
// is not cleared here as runSignIn does.
Report runRefresh(const GlobalOptions& options, AuthContext& context) {
  Report report("refresh");
  if (!requireIdentity(options, report, true)) return report;
  RestErrorInfo error{};
  const int status = refreshToken(options.host.c_str(), options.customerId.c_str(),
                                  options.domainId.c_str(), nullptr, &context, &error);
  recordOutcome(report, status, error);
  if (status == VQX_OK) describeContext(report, context);
  return report;
}

// Works on the given text alone, with no host or identity options, so there is no service error to
// record and the status is set directly.
Report runImport(const std::string& blob, AuthContext& context) {
  Report report("import");
  const int status = importAuthContext(blob.c_str(), &context);
  if (status == VQX_OK) {
    report.setStatus(status);
    describeContext(report, context);
  } else {
    report.setProblem(status, "the text is neither a usable stored blob nor a token answer");
  }
  return report;
}

}  // namespace vqxcli
