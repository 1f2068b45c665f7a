// The emulator's log of requests and the masking of what leaves it.
#include "request_log.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "ascii_text.h"
#include "json_text.h"
#include "system.h"

namespace vqxemu {
namespace {

// The `name=value&...` text of a query or a form with the values of secret names masked;
// `changed` tells whether anything was.
std::string maskedPairs(const std::string& text, bool* changed) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && isSecretName(pair.substr(0, equals))) {
      out += pair.substr(0, equals + 1) + kMask;
      *changed = true;
    } else {
      out += pair;
    }
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// Every scalar member of a secret name, at any depth, becomes the mask.
bool maskJson(Json::Value& value) {
  bool changed = false;
  if (value.isObject()) {
    for (const Json::String& name : value.getMemberNames()) {
      Json::Value& member = value[name];
      if (!member.isObject() && !member.isArray() &&
          isSecretName(std::string_view(name.data(), name.size()))) {
        member = kMask;
        changed = true;
      } else {
        changed = maskJson(member) || changed;
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& entry : value) changed = maskJson(entry) || changed;
  }
  return changed;
}

size_t sizeOf(const LoggedRequest& entry) {
  size_t size = entry.request.url.size() + entry.request.body.size() + 256;
  for (const auto& header : entry.request.headers)
    size += header.first.size() + header.second.size();
  return size;
}

}  // namespace

bool isSecretName(std::string_view name) {
  const std::string lowered = vqxcli::asciiLowered(std::string(name));
  for (std::string_view word : kSecretNameWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string maskedUrl(const std::string& url) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return url;
  bool changed = false;
  return url.substr(0, question + 1) + maskedPairs(url.substr(question + 1), &changed);
}

std::string maskedBody(const std::string& body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return body;
  if (body[first] == '{' || body[first] == '[') {
    Json::Value root;
    std::string problem;
    if (!parseJsonText(body, root, &problem)) {
      // A document that does not parse may still hold a secret: nothing of it is shown.
      return body.find('"') == std::string::npos ? body : "(not JSON, not shown)";
    }
    if (!maskJson(root)) return body;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const Json::String text = Json::writeString(writer, root);
    return std::string(text.data(), text.size());
  }
  if (body.find('=') == std::string::npos) return body;
  bool changed = false;
  const std::string masked = maskedPairs(body, &changed);
  return changed ? masked : body;
}

void RequestLog::add(LoggedRequest entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_ += sizeOf(entry);
  entries_.push_back(std::move(entry));
  while (!entries_.empty() && (entries_.size() > kMaxRequests || bytes_ > kMaxBytes)) {
    bytes_ -= sizeOf(entries_.front());
    entries_.pop_front();
    ++dropped_;
  }
}

void RequestLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

std::string RequestLog::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root(Json::objectValue);
  Json::Value& list = root["requests"] = Json::Value(Json::arrayValue);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Json::Value item(Json::objectValue);
    item["method"] = jsonValueOf(it->request.method);
    item["url"] = jsonValueOf(maskedUrl(it->request.url));
    Json::Value& headers = item["headers"] = Json::Value(Json::objectValue);
    for (const auto& header : it->request.headers) {
      const std::string value = isSecretName(header.first) ? kMask : header.second;
      // A repeated header shows its values joined, as one line would carry them.
      const Json::String name = jsonKey(header.first);
      if (headers.isMember(name)) {
        headers[name] = jsonValueOf(jsonText(headers[name]) + ", " + value);
      } else {
        headers[name] = jsonValueOf(value);
      }
    }
    item["body"] = jsonValueOf(maskedBody(it->request.body));
    item["loggedDate"] = jsonValueOf(it->time);
    item["status"] = it->status;
    item["answeredBy"] = jsonValueOf(it->answeredBy);
    list.append(item);
  }
  root["meta"]["total"] = static_cast<Json::UInt64>(entries_.size());
  root["meta"]["dropped"] = static_cast<Json::UInt64>(dropped_);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  const Json::String text = Json::writeString(writer, root);
  return std::string(text.data(), text.size()) + "\n";
}

size_t RequestLog::count(const RequestPattern& pattern) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const LoggedRequest& entry : entries_) n += pattern.matches(entry.request) ? 1 : 0;
  return n;
}

std::string utcStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  vqxcli::utcTime(seconds, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return std::string(stamp) + fraction;
}

}  // namespace vqxemu
