#include "raw_request.h"

#include <curl/curl.h>

namespace vqxbench {
namespace {

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

// The library reads every header line; the floor only has to take them.
std::size_t takeHeader(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

long runRawRequest(const RawRequest& request, std::string& answer) {
  answer.clear();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return -CURLE_FAILED_INIT;
  curl_slist* headers = nullptr;
  for (const std::string& line : request.headerLines) {
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &takeHeader);
  // As the library: its proxy or none, never one from the environment.
  if (!request.proxyHost.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxyHost.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPORT, request.proxyPort);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "QIX-CLIENT-AGENT/1.0");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(handle, CURLOPT_CAINFO, request.caFile.c_str());
  if (request.post) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode result = curl_easy_perform(handle);
  long status = -static_cast<long>(result);
  if (result == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return status;
}

}  // namespace vqxbench
