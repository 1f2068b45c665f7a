// vqx-bench-micro: the library's in-process pieces, without a network: the document JSON, every
// reader of a 200 answer on the answer the benchmark server sends, the header capture, the
// bounded copy and the session id. The answers are the files under bench/answers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "auth/auth_context.h"
#include "base/bounded_copy.h"
#include "documents/document_json.h"
#include "documents/unlock_document.h"
#include "documents/user_capabilities.h"
#include "generic/generic_call.h"
#include "settings/settings_readers.h"
#include "transport/rest_handler.h"
#include "transport/service_config.h"
#include "typical_document.h"

namespace {

// Joins the folder, a slash and the file name. The environment variable is read at run time and
// beats the path compiled in under the same name, even when it is set but empty:
// clientSettings.json would then be looked for as /clientSettings.json.
std::string answer(const char* name) {
  const char* folder = std::getenv("VQX_BENCH_ANSWERS");
  const std::string path = std::string(folder != nullptr ? folder : VQX_BENCH_ANSWERS) + "/" + name;
  // Binary mode keeps the bytes as they are on disk, so a reader is timed on exactly the stored
  // answer. An empty file comes back as an empty string; only a file that cannot be opened throws,
  // and nothing here catches that.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A reader that does not return VQX_OK has not read the whole answer: its time would mislead.
void requireOk(benchmark::State& state, int status) {
  // The runs call this after their timed loop, so the check adds nothing to the measured time. A
  // status other than VQX_OK marks the run as failed in the report, with the number in its
  // message.
  if (status != VQX_OK) state.SkipWithError(("status " + std::to_string(status)).c_str());
}

void BM_DocumentJson_Typical(benchmark::State& state) {
  DocumentInfo document;
  vqxbench::fillTypicalDocument(document);
  // The result is not used otherwise, so DoNotOptimize keeps the compiler from dropping the call.
  // The returned object is destroyed within the iteration, which puts its release into the
  // measured time too.
  for (auto _ : state) benchmark::DoNotOptimize(vqx::documents::buildDocumentJson(document));
  // Built once more outside the loop, only to report the size of the JSON next to its time.
  state.counters["bytes"] = static_cast<double>(vqx::documents::buildDocumentJson(document).size());
}
BENCHMARK(BM_DocumentJson_Typical);

// Same document as the typical run but with 100 recipients, so the difference between the two
// times is the cost of the longer list.
void BM_DocumentJson_100Recipients(benchmark::State& state) {
  DocumentInfo document;
  vqxbench::fillTypicalDocument(document);
  std::vector<std::string> addresses;
  for (int i = 0; i < 100; ++i)
    addresses.push_back("recipient" + std::to_string(i) + "@example.test");
  // The pointers are taken only after all 100 strings are in place. A push_back that makes the
  // vector of addresses grow moves its strings, and pointers taken earlier could then dangle.
  std::vector<const char*> recipients;
  for (const std::string& address : addresses) recipients.push_back(address.c_str());
  document.recipientCount = static_cast<int32_t>(recipients.size());
  // The document only borrows this array. Both vectors therefore have to outlive the last
  // buildDocumentJson call and stay unchanged until then.
  document.recipients = recipients.data();
  for (auto _ : state) benchmark::DoNotOptimize(vqx::documents::buildDocumentJson(document));
  state.counters["bytes"] = static_cast<double>(vqx::documents::buildDocumentJson(document).size());
}
BENCHMARK(BM_DocumentJson_100Recipients);

void BM_ReadClientSettings(benchmark::State& state) {
  const std::string body = answer("clientSettings.json");
  ClientSettings settings{};
  int status = VQX_OK;
  for (auto _ : state) {
    status = vqx::settings::readClientSettings(body, &settings);
    // The caller's share of the work: the heap text it is handed.
    std::free(settings.htmlHeader);
  }
  requireOk(state, status);
}
BENCHMARK(BM_ReadClientSettings);

// Reads the same answer file as the run above through the versioned reader, so the two times can
// be compared directly.
void BM_ReadVersionedClientSettings(benchmark::State& state) {
  const std::string body = answer("clientSettings.json");
  ClientSettings settings{};
  int status = VQX_OK;
  for (auto _ : state) {
    status = vqx::settings::readVersionedClientSettings(body, &settings);
    // Three texts are released here, against one in the plain run. The same struct is filled again
    // in the next iteration, so pointers left unreleased would be overwritten and their blocks
    // lost. The releases count towards the measured time.
    std::free(settings.htmlHeader);
    std::free(settings.emailTemplate);
    std::free(settings.featureFlags);
  }
  requireOk(state, status);
}
BENCHMARK(BM_ReadVersionedClientSettings);

void BM_ReadClientVersion(benchmark::State& state) {
  const std::string body = answer("clientDetails.json");
  ClientVersion version{};
  int status = VQX_OK;
  for (auto _ : state) status = vqx::settings::readClientVersion(body, &version);
  requireOk(state, status);
}
BENCHMARK(BM_ReadClientVersion);

void BM_ReadUnlockAnswer(benchmark::State& state) {
  const std::string body = answer("unlockDocument.json");
  DocumentPermissions permissions{};
  int status = VQX_OK;
  for (auto _ : state) status = vqx::documents::readUnlockAnswer(body, permissions);
  requireOk(state, status);
}
BENCHMARK(BM_ReadUnlockAnswer);

void BM_ReadCapabilityAnswer(benchmark::State& state) {
  const std::string body = answer("getUserCapabilities.json");
  UserCapabilities capabilities;
  int status = VQX_OK;
  for (auto _ : state) status = vqx::documents::readCapabilityAnswer(body, capabilities);
  requireOk(state, status);
}
BENCHMARK(BM_ReadCapabilityAnswer);

// The blob and direct runs differ in the answer file and in the flag passed to readAuthAnswer. The
// two belong together: false goes with authBlob.json, true with authDirect.json.
void BM_ReadAuthAnswer_Blob(benchmark::State& state) {
  const std::string body = answer("authBlob.json");
  AuthContext context{};
  int status = VQX_OK;
  for (auto _ : state) status = vqx::auth::readAuthAnswer(body, false, &context);
  requireOk(state, status);
}
BENCHMARK(BM_ReadAuthAnswer_Blob);

void BM_ReadAuthAnswer_Direct(benchmark::State& state) {
  const std::string body = answer("authDirect.json");
  AuthContext context{};
  int status = VQX_OK;
  for (auto _ : state) status = vqx::auth::readAuthAnswer(body, true, &context);
  requireOk(state, status);
}
BENCHMARK(BM_ReadAuthAnswer_Direct);

// The response is put together by hand as a completed 200, so the time covers the delivery to the
// caller and no transport.
void BM_DeliverGenericResponse(benchmark::State& state) {
  vqx::RestResponse response;
  response.code = 200;
  response.completed = true;
  response.body = answer("generic.json");
  int status = VQX_OK;
  for (auto _ : state) {
    // Both outputs start fresh in each iteration. With copy null beforehand, the free below does
    // nothing when no body was handed out.
    int32_t httpStatus = 0;
    char* copy = nullptr;
    status = vqx::deliverGenericResponse(response, &httpStatus, &copy);
    std::free(copy);
  }
  requireOk(state, status);
}
BENCHMARK(BM_DeliverGenericResponse);

void BM_KeepStatusLine_TypicalAnswer(benchmark::State& state) {
  // The header lines of the benchmark server's answer, as libcurl hands them over.
  const char* const lines[] = {"HTTP/1.1 200 OK\r\n",
                               "Server: nginx/1.22.1\r\n",
                               "Date: Tue, 22 Dec 2026 17:00:00 GMT\r\n",
                               "Content-Type: application/json\r\n",
                               "Content-Length: 244\r\n",
                               "Connection: keep-alive\r\n",
                               "\r\n"};
  for (auto _ : state) {
    // Declared inside the loop so that each pass starts with an empty status line, as a new answer
    // would. One iteration therefore covers all seven lines, including the blank one that ends the
    // headers.
    std::string statusLine;
    for (const char* line : lines) vqx::keepStatusLine(line, statusLine);
    benchmark::DoNotOptimize(statusLine);
  }
}
BENCHMARK(BM_KeepStatusLine_TypicalAnswer);

// The text has 57 characters and the limit passed is 1023, so it goes in whole.
void BM_BoundedCopy_Fits(benchmark::State& state) {
  char field[1024];
  const std::string text = "https://downloads.example.test/client/1.0.0.512/setup.exe";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vqx::boundedCopy(field, sizeof field - 1, text.c_str()));
    // Makes the compiler treat memory as observed at this point, so the writes into field cannot
    // be left out although nothing reads them.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BoundedCopy_Fits);

void BM_BoundedCopy_Cut(benchmark::State& state) {
  char field[1024];
  // 2000 characters against a limit of 1023, so the source is longer than the field can take and
  // the copy has to stop early.
  const std::string text(2000, 'k');
  for (auto _ : state) {
    benchmark::DoNotOptimize(vqx::boundedCopy(field, sizeof field - 1, text.c_str()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BoundedCopy_Cut);

void BM_ImportAuthContext(benchmark::State& state) {
  // The text a caller stored after signing in: the blob of the sign-in answer.
  const std::string body = answer("authBlob.json");
  const std::string marker = R"("zul_auth_blob":")";
  // The value starts right after the marker, which is 17 characters long with its quotes and
  // colon. If the marker were found at offset 1, start would be 18. The text then runs up to the
  // next quote, so this relies on a value without escaped quotes and on the file having no space
  // after the colon.
  const std::size_t start = body.find(marker) + marker.size();
  const std::string stored = body.substr(start, body.find('"', start) - start);
  AuthContext context{};
  int status = VQX_OK;
  for (auto _ : state) status = importAuthContext(stored.c_str(), &context);
  requireOk(state, status);
}
BENCHMARK(BM_ImportAuthContext);

void BM_DecodeEscapedURL(benchmark::State& state) {
  const char* escaped =
      "https%3A%2F%2Fview.example.test%2Fdoc%3Fid%3D6f1c2e4a-9b7d-4c3e-8a21-5d0f7b9e3c11"
      "%26name%3DQuarterly%20report%202026.docx";
  int status = VQX_OK;
  for (auto _ : state) {
    // Reset in each iteration, because each call hands out a new text. It goes back through
    // freeRestCallData, the library's own release function, and that release is part of the
    // measured time.
    char* decoded = nullptr;
    status = decodeEscapedURL(escaped, &decoded);
    freeRestCallData(decoded);
  }
  requireOk(state, status);
}
BENCHMARK(BM_DecodeEscapedURL);

void BM_SetProxySettings(benchmark::State& state) {
  // The braces zero the whole struct first, so fields not set below hold zero and not leftover
  // stack bytes.
  ProxySettings settings{};
  settings.flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
  settings.port = 3128;
  std::strcpy(settings.host, "127.0.0.1");
  std::strcpy(settings.user, "ana");
  std::strcpy(settings.password, "correct horse battery");
  int status = VQX_OK;
  for (auto _ : state) status = setProxySettings(&settings);
  // Runs after the timed loop, and its result is not stored, so status still speaks for the
  // measured calls when requireOk looks at it.
  setProxySettings(nullptr);
  requireOk(state, status);
}
BENCHMARK(BM_SetProxySettings);

void BM_FreshSessionId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vqx::freshSessionId());
}
BENCHMARK(BM_FreshSessionId);

}  // namespace

// Supplies main. The BENCHMARK lines above register their functions during static initialization,
// so the list is complete before main runs it.
BENCHMARK_MAIN();
