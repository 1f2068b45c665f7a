// Request handling of the emulated service. Every failure answers with the service's JSON
// error body; tokens and passwords are never written anywhere but into answers.
#include "service.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>

#include "ascii_text.h"
#include "json_text.h"
#include "json_value.h"

namespace vqxemu {
namespace {

// Answers the requests of the emulated API from state held in memory. handle() finds the route,
// passes status, client details, sign-in and refresh straight to their handlers and puts
// authorise() before the others. Sign-in and refresh create sessions: sessions_ is keyed by
// refresh token, accessIndex_ leads from an access token to that key, and the two must change
// together. Users and documents sit in maps beside them, filled by addUser(), loadData() and
// registration and written out by saveData(). mutex_ guards these maps and is not recursive, so a
// helper called under it must not lock it again.
constexpr char kStatusPath[] = "/r3_zul/status";
constexpr char kAuthPath[] = "/auth/v1/authentication";
constexpr char kDetailsPath[] = "/auth/v1/clientDetails";
constexpr char kCorePath[] = "/r3_zul/v1/zul/core/";

// The emulator's own error codes, carried in the "code" member of error bodies.
enum ErrorCode {
  // The first three digits repeat the HTTP status sent along, and the last one tells apart causes
  // that share it: a 401 can carry 4010 to 4013.
  kBadRequest = 4000,
  kNoToken = 4010,
  kBadCredentials = 4011,
  kBadRefresh = 4012,
  kExpired = 4013,
  kWrongTenant = 4030,
  kUnknownDocument = 4031,
  kNoDocumentAccess = 4032,
  kForeignDocument = 4033,
  kNoSuchPath = 4040,
  kWrongMethod = 4050,
  kInternal = 5000,
};

// JsonCpp's strings are Json::String, over a wiping allocator in the project's JsonCpp build;
// it and the emulator's std::string do not convert by themselves.
Json::String jsonString(const std::string& text) {
  return Json::String(text.data(), text.size());
}

std::string plainString(const Json::String& text) {
  return std::string(text.data(), text.size());
}

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return plainString(Json::writeString(builder, value));
}

// Leaves the content type at the default of ServiceReply; a reply without a body has to clear it,
// as registerDocument() does.
ServiceReply jsonReply(int status, const Json::Value& value) {
  ServiceReply reply;
  reply.status = status;
  reply.body = compact(value);
  return reply;
}

std::string lower(std::string text) {
  return vqxcli::asciiLowered(std::move(text));
}

// Parses a request body that must be one JSON object; fills *reply when it is not.
bool parseObject(const std::string& body, Json::Value& root, ServiceReply* reply) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // By default JsonCpp ignores text after the document and lets a repeated key through. Both are
  // refused here, so the checks that follow see all that was sent.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::String problems;
  // A body such as [1] parses but is no object; `problems` is then empty, and errorReply() repeats
  // the message in its place.
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &problems) ||
      !root.isObject()) {
    *reply = errorReply(400, kBadRequest, "the request body is not a JSON object",
                        plainString(problems));
    return false;
  }
  return true;
}

// Looks at one level only. A nested object needs a call of its own, as deviceInfo gets in
// checkDocument().
bool onlyMembers(const Json::Value& object, const std::set<std::string>& allowed,
                 const std::string& where, ServiceReply* reply) {
  for (const Json::String& member : object.getMemberNames()) {
    const std::string name = plainString(member);
    if (allowed.count(name) == 0) {
      *reply = errorReply(400, kBadRequest, "unexpected member \"" + name + "\" in " + where);
      return false;
    }
  }
  return true;
}

bool requiredText(const Json::Value& object, const std::string& name, const std::string& where,
                  ServiceReply* reply) {
  // Reading an absent member of a const value gives null and inserts nothing, so an absent, null,
  // wrongly typed or empty member ends in the same error.
  const Json::Value& value = object[jsonString(name)];
  if (!value.isString() || value.asString().empty()) {
    *reply = errorReply(400, kBadRequest,
                        "member \"" + name + "\" of " + where + " must be a non-empty string");
    return false;
  }
  return true;
}

// Only absence counts as "not given": an explicit null is a member that is no string and fails,
// unlike in textList().
bool optionalText(const Json::Value& object, const std::string& name, ServiceReply* reply) {
  if (!object.isMember(jsonString(name))) return true;
  if (!object[jsonString(name)].isString()) {
    *reply = errorReply(400, kBadRequest, "member \"" + name + "\" must be a string");
    return false;
  }
  return true;
}

// Null, or an array of strings.
bool textList(const Json::Value& value, const std::string& name, ServiceReply* reply) {
  if (value.isNull()) return true;
  bool ok = value.isArray();
  if (ok) {
    for (const Json::Value& element : value) ok = ok && element.isString();
  }
  if (!ok) {
    *reply = errorReply(400, kBadRequest, "member \"" + name + "\" must be an array of strings");
  }
  return ok;
}

// The document description that registration and unlocking both receive.
bool checkDocument(const Json::Value& doc, ServiceReply* reply) {
  static const std::set<std::string> kTop = {
      "clientPublicKey", "date",     "deviceInfo", "docHeader",
      "documentType",    "filename", "location",   "ownerEmailAddress",
      "recipients",      "refId",    "subject"};
  static const std::set<std::string> kDevice = {"clientVersion", "make", "managed", "name", "os",
                                                "osVersion",     "type", "uuid"};
  if (!onlyMembers(doc, kTop, "the document", reply)) return false;
  for (const char* name : {"docHeader", "filename", "location"}) {
    if (!requiredText(doc, name, "the document", reply)) return false;
  }
  for (const char* name :
       {"clientPublicKey", "date", "documentType", "ownerEmailAddress", "refId", "subject"}) {
    if (!optionalText(doc, name, reply)) return false;
  }
  if (doc.isMember("recipients") && !textList(doc["recipients"], "recipients", reply)) {
    return false;
  }
  // An absent deviceInfo reads as null and fails the object test, which makes the member
  // mandatory.
  const Json::Value& device = doc["deviceInfo"];
  if (!device.isObject()) {
    *reply = errorReply(400, kBadRequest, "member \"deviceInfo\" must be an object");
    return false;
  }
  if (!onlyMembers(device, kDevice, "deviceInfo", reply)) return false;
  // kDevice serves twice: its names are the only ones allowed, and each of them is also required.
  // A name added to the set becomes mandatory for clients at once.
  for (const std::string& name : kDevice) {
    if (!requiredText(device, name, "deviceInfo", reply)) return false;
  }
  const std::string managed = plainString(device["managed"].asString());
  // The flag travels as text here; a JSON true has already failed in requiredText().
  if (managed != "true" && managed != "false") {
    *reply = errorReply(400, kBadRequest, "deviceInfo \"managed\" must be \"true\" or \"false\"");
    return false;
  }
  return true;
}

// Takes an optional minus and one to ten digits and checks the form only. "-" fails because
// nothing follows the sign, "-2147483648" passes with ten digits, and "12345678901" fails with
// eleven. A value that passes may still be too large for an int.
bool isInteger(const std::string& text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i >= text.size() || text.size() - i > 10) return false;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

// The name is looked up as given, so callers pass it in lowercase. An absent header and an empty
// one give the same result, and the checks built on this treat both as missing.
std::string ServiceRequest::header(const std::string& lowerName) const {
  const auto found = headers.find(lowerName);
  return found == headers.end() ? std::string() : found->second;
}

// `code` is the emulator's own number and `status` the HTTP status, which goes into the body as
// well as into the reply. Without a developer message the general one is used for both members.
ServiceReply errorReply(int status, int code, const std::string& message,
                        const std::string& developerMessage) {
  Json::Value body(Json::objectValue);
  body["code"] = code;
  body["status"] = status;
  body["message"] = jsonString(message);
  body["developer_message"] = jsonString(developerMessage.empty() ? message : developerMessage);
  return jsonReply(status, body);
}

Service::Service(ServiceConfig config) : config_(std::move(config)) {}

// Text for people to read. handle() matches against its own kRoutes, so a new route has to be
// entered in both places.
std::vector<std::string> Service::paths() {
  const std::string core = kCorePath;
  return {std::string("GET  ") + kStatusPath,
          std::string("POST ") + kAuthPath,
          std::string("POST ") + kAuthPath + "?refresh_token=...",
          "GET  " + core + "clientSettings",
          "GET  " + core + "clientSettings?v=..&email=..&agentless=..[&versionOverride=true]",
          std::string("GET  ") + kDetailsPath,
          "POST " + core + "registerDocument[?intent=editAccess]",
          "POST " + core + "unlockDocument",
          "POST " + core + "getUserCapabilities"};
}

// Issue times and expiry checks all use this one source, in whole seconds. A configured clock
// replaces the system clock entirely, so both sides of a comparison stay on the same time.
int64_t Service::now() const {
  if (config_.clock) return config_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For a name that is already present only the password changes; id, capabilities and open sessions
// stay. nextUserNumber_ moves on only for new names.
std::string Service::addUser(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = users_.find(name);
  if (found != users_.end()) {
    found->second.password = password;
    return found->second.id;
  }
  User user{name, password, "u" + std::to_string(nextUserNumber_++)};
  users_[name] = user;
  return user.id;
}

namespace {

// Checks that every member of `object` is one of `names`.
bool membersAmong(const Json::Value& object, std::initializer_list<const char*> names,
                  const std::string& where, std::string* error) {
  for (const Json::String& name : object.getMemberNames()) {
    bool known = false;
    for (const char* allowed : names) known = known || name == allowed;
    if (!known) {
      *error = where + ": unknown member \"" + std::string(name.data(), name.size()) + "\"";
      return false;
    }
  }
  return true;
}

// An optional array of non-empty strings.
bool textsOf(const Json::Value& value, const std::string& where, std::vector<std::string>& out,
             std::string* error) {
  // Null stands for an absent member: `out` keeps what the caller put there, which in loadData()
  // is an empty list. An array that is present replaces the contents.
  if (value.isNull()) return true;
  if (!value.isArray()) {
    *error = where + " must be an array of strings";
    return false;
  }
  out.clear();
  for (const Json::Value& element : value) {
    if (!element.isString() || jsonText(element).empty()) {
      *error = where + " must be an array of non-empty strings";
      return false;
    }
    out.push_back(jsonText(element));
  }
  return true;
}

}  // namespace

// Works in two stages: users and documents are first read into local containers, and users_ and
// documents_ are changed only after the last check. Invalid data therefore leaves the service as
// it was. Valid data is merged over what is there, and nothing is removed.
bool Service::loadData(const std::string& json, const std::string& defaultPassword,
                       std::string* error) {
  Json::Value root;
  if (!parseJsonText(json, root, error)) return false;
  if (!root.isObject() || !membersAmong(root, {"users", "documents"}, "the data", error)) {
    // membersAmong() has already set the reason unless the root is no object, in which case it was
    // not called.
    if (!root.isObject()) *error = "the data is one JSON object with users and documents";
    return false;
  }
  struct LoadedUser {
    std::string name, password;
    std::vector<std::string> capabilities;
    // Keeps apart a missing list, which leaves the capabilities of an existing user alone, and an
    // empty one, which clears them.
    bool hasCapabilities = false;
  };
  std::vector<LoadedUser> users;
  const Json::Value& userList = root["users"];
  if (!userList.isNull() && !userList.isArray()) {
    *error = "\"users\" must be an array";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < userList.size(); ++i) {
    const Json::Value& entry = userList[i];
    const std::string where = "users[" + std::to_string(i) + "]";
    if (!entry.isObject() ||
        !membersAmong(entry, {"name", "password", "capabilities"}, where, error)) {
      if (!entry.isObject()) *error = where + " must be an object";
      return false;
    }
    LoadedUser user;
    if (!entry["name"].isString() || jsonText(entry["name"]).empty() ||
        (entry.isMember("password") &&
         (!entry["password"].isString() || jsonText(entry["password"]).empty()))) {
      *error = where + ": \"name\" and \"password\" must be non-empty strings";
      return false;
    }
    user.name = jsonText(entry["name"]);
    // An empty password in the data has been refused above, so the default applies only when the
    // member is absent.
    user.password = entry.isMember("password") ? jsonText(entry["password"]) : defaultPassword;
    user.hasCapabilities = entry.isMember("capabilities");
    if (!textsOf(entry["capabilities"], where + ".capabilities", user.capabilities, error)) {
      return false;
    }
    users.push_back(user);
  }
  std::map<std::string, Document> documents;
  const Json::Value& documentList = root["documents"];
  if (!documentList.isNull() && !documentList.isArray()) {
    *error = "\"documents\" must be an array";
    return false;
  }
  // Taken here because the owners are looked up in users_ next, and held to the end so that no
  // account changes between that check and the merge.
  std::lock_guard<std::mutex> lock(mutex_);
  for (Json::ArrayIndex i = 0; i < documentList.size(); ++i) {
    const Json::Value& entry = documentList[i];
    const std::string where = "documents[" + std::to_string(i) + "]";
    if (!entry.isObject() ||
        !membersAmong(entry, {"doc_header", "owner", "recipients", "edit_access", "fek"}, where,
                      error)) {
      if (!entry.isObject()) *error = where + " must be an object";
      return false;
    }
    const std::string header = entry["doc_header"].isString() ? jsonText(entry["doc_header"]) : "";
    const std::string owner = entry["owner"].isString() ? jsonText(entry["owner"]) : "";
    // The owner may come from this data or be an account the service already has, such as one made
    // by addUser(). The comparison is exact, case included.
    const bool known = users_.count(owner) != 0 ||
                       std::any_of(users.begin(), users.end(),
                                   [&](const LoadedUser& user) { return user.name == owner; });
    if (header.empty() || !known) {
      *error = where + ": needs \"doc_header\" and an \"owner\" that is one of the users";
      return false;
    }
    Document document;
    document.ownerName = owner;
    std::vector<std::string> recipients;
    if (!textsOf(entry["recipients"], where + ".recipients", recipients, error)) return false;
    for (const std::string& recipient : recipients) document.recipients.insert(lower(recipient));
    if (entry.isMember("edit_access") && !entry["edit_access"].isBool()) {
      *error = where + ": \"edit_access\" must be true or false";
      return false;
    }
    // An absent member reads as null, which asBool() turns into false.
    document.editAccess = entry["edit_access"].asBool();
    if (entry.isMember("fek") && (!entry["fek"].isString() || jsonText(entry["fek"]).empty())) {
      *error = where + ": \"fek\" must be a non-empty string";
      return false;
    }
    // A document listed without a key gets a random one, and saveData() writes that key out, so it
    // stays the same when the saved data is loaded again.
    document.fek = entry.isMember("fek") ? jsonText(entry["fek"]) : base64Encode(randomBytes(32));
    // When two entries have the same doc_header, the later one wins.
    documents[header] = document;
  }
  // A user listed twice gets one id and the later password. An existing user keeps the id too, but
  // the password is replaced, if need be by the default one.
  for (const LoadedUser& loaded : users) {
    auto found = users_.find(loaded.name);
    if (found == users_.end()) {
      User user{loaded.name, loaded.password, "u" + std::to_string(nextUserNumber_++)};
      found = users_.emplace(loaded.name, user).first;
    }
    found->second.password = loaded.password;
    if (loaded.hasCapabilities) found->second.capabilities = loaded.capabilities;
  }
  // A document already held under the same header is replaced whole, its key included.
  for (auto& entry : documents) documents_[entry.first] = entry.second;
  return true;
}

// Writes the members that loadData() reads, so a member added on one side is needed on the other.
// Ids and sessions are left out: after loading into a new service, users are numbered afresh and
// have to sign in again. Passwords and document keys are in the text as they are, so the caller
// must keep it private.
std::string Service::saveData() {
  using vqxcli::JsonValue;
  std::lock_guard<std::mutex> lock(mutex_);
  JsonValue root = JsonValue::object();
  // `users` refers to the value inside root and is filled in place; it is no longer used once
  // "documents" is added.
  JsonValue& users = root.set("users", JsonValue::array());
  for (const auto& entry : users_) {
    JsonValue user = JsonValue::object();
    user.set("name", entry.second.name);
    user.set("password", entry.second.password);
    JsonValue capabilities = JsonValue::array();
    for (const std::string& capability : entry.second.capabilities) capabilities.append(capability);
    user.set("capabilities", std::move(capabilities));
    users.append(std::move(user));
  }
  JsonValue& documents = root.set("documents", JsonValue::array());
  for (const auto& entry : documents_) {
    JsonValue document = JsonValue::object();
    document.set("doc_header", entry.first);
    document.set("owner", entry.second.ownerName);
    JsonValue recipients = JsonValue::array();
    for (const std::string& recipient : entry.second.recipients) recipients.append(recipient);
    document.set("recipients", std::move(recipients));
    document.set("edit_access", entry.second.editAccess);
    document.set("fek", entry.second.fek);
    documents.append(std::move(document));
  }
  return vqxcli::jsonDocument(root);
}

std::vector<std::pair<std::string, std::string>> Service::accounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& entry : users_) list.emplace_back(entry.first, entry.second.id);
  return list;
}

// The order of checks decides the answer: an unknown path gives 404 before any header is looked
// at, a wrong method gives 405, and tenant and token come after that. A std::exception from a
// handler becomes a 500 with the usual error body.
ServiceReply Service::handle(const ServiceRequest& request) {
  try {
    const std::string core = kCorePath;
    struct Route {
      std::string path;
      std::string method;
    };
    // Built once, on the first call. Paths are compared whole, so a trailing slash already leads
    // to 404.
    static const std::vector<Route> kRoutes = {
        {kStatusPath, "GET"},
        {kAuthPath, "POST"},
        {kDetailsPath, "GET"},
        {core + "clientSettings", "GET"},
        {core + "registerDocument", "POST"},
        {core + "unlockDocument", "POST"},
        {core + "getUserCapabilities", "POST"},
    };
    const auto route = std::find_if(kRoutes.begin(), kRoutes.end(),
                                    [&](const Route& r) { return r.path == request.path; });
    if (route == kRoutes.end()) {
      return errorReply(404, kNoSuchPath, "no such resource", "path " + request.path);
    }
    if (route->method != request.method) {
      return errorReply(405, kWrongMethod, "method not allowed",
                        request.path + " accepts " + route->method);
    }
    if (request.path == kStatusPath) return status();
    if (request.path == kDetailsPath) return clientDetails(request);
    if (request.path == kAuthPath) {
      const auto refreshToken = request.query.find("refresh_token");
      // One path serves both purposes: a refresh_token parameter, even an empty one, means
      // refresh, while sign-in takes no query at all.
      if (refreshToken != request.query.end()) return refresh(request, refreshToken->second);
      if (!request.query.empty()) {
        return errorReply(400, kBadRequest, "unexpected query on the sign-in path");
      }
      return signIn(request);
    }

    ServiceReply reply;
    const User* user = authorise(request, &reply);
    if (user == nullptr) return reply;
    if (request.path == core + "clientSettings") return clientSettings(request, *user);
    if (request.path == core + "registerDocument") return registerDocument(request, *user);
    if (request.path == core + "unlockDocument") return unlockDocument(request, *user);
    // Only getUserCapabilities is left at this point. A new route behind authorise() needs a line
    // above as well as an entry in kRoutes, or it would be answered as a capability query.
    return capabilities(request, *user);
  } catch (const std::exception& e) {
    return errorReply(500, kInternal, "internal error", e.what());
  }
}

ServiceReply Service::status() {
  Json::Value body(Json::objectValue);
  body["status"] = "UP";
  body["service"] = "vqx-emulator";
  return jsonReply(200, body);
}

bool Service::checkTenant(const ServiceRequest& request, ServiceReply* reply) const {
  // The session id only has to be present; its value is neither stored nor compared.
  if (request.header("x-tolm-session-id").empty()) {
    *reply = errorReply(400, kBadRequest, "missing x-tolm-session-id");
    return false;
  }
  // An absent header reads as "" and so differs from a configured id that is not empty; the answer
  // is then 403, not 400.
  if (request.header("x-tolm-customer-id") != config_.customerId ||
      request.header("x-tolm-domain-id") != config_.domainId) {
    *reply = errorReply(
        403, kWrongTenant, "unknown customer or domain",
        "expected customer \"" + config_.customerId + "\" and domain \"" + config_.domainId + "\"");
    return false;
  }
  return true;
}

// After the tenant come three checks of the token: its signature, its place in accessIndex_ and
// the expiry kept in the session. The second is needed because a token replaced by a refresh still
// has a valid signature. The first check that fails fills *reply, and the result is then null.
const Service::User* Service::authorise(const ServiceRequest& request, ServiceReply* reply) {
  if (!checkTenant(request, reply)) return nullptr;
  std::string token = request.header("authorization");
  // The prefix is optional and its case matters; a header without it is taken as the bare token.
  if (token.compare(0, 7, "Bearer ") == 0) token.erase(0, 7);
  AccessClaims claims;
  if (token.empty() || !signer_.verify(token, claims)) {
    *reply = errorReply(401, kNoToken, "missing or invalid access token");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto indexed = accessIndex_.find(token);
  if (indexed == accessIndex_.end()) {
    *reply = errorReply(401, kNoToken, "access token revoked", "a refresh replaced this token");
    return nullptr;
  }
  // at() relies on each index entry having its session. If the two maps fell out of step it would
  // throw, and handle() would answer 500.
  const Session& session = sessions_.at(indexed->second);
  // The second of expiry itself no longer counts: issued at 1000 with a lifetime of 300, a token
  // works at 1299 and is refused at 1300.
  if (session.accessExpiry <= now()) {
    *reply = errorReply(401, kExpired, "access token expired");
    return nullptr;
  }
  return &users_.at(session.userName);
}

// Shared by sign-in and refresh. Each call adds one session and leaves the user's others alone, so
// a user can be signed in several times at once.
ServiceReply Service::issueTokens(const User& user) {
  // Called with mutex_ held.
  const int64_t issued = now();
  Session session;
  session.userName = user.name;
  session.accessExpiry = issued + config_.accessTtl;
  session.refreshExpiry = issued + config_.refreshTtl;
  session.accessToken = signer_.issue({user.id, issued, session.accessExpiry}, randomHex(8));
  const std::string refreshToken = randomHex(32);
  // The refresh token finds the session directly, the access token by way of accessIndex_. Both
  // entries are made here and removed together in refresh().
  sessions_[refreshToken] = session;
  accessIndex_[session.accessToken] = refreshToken;

  Json::Value answer(Json::objectValue);
  if (config_.directAuth) {
    answer["access_token"] = jsonString(session.accessToken);
    answer["refresh_token"] = jsonString(refreshToken);
    answer["token_type"] = "Bearer";
    answer["expires_in"] = Json::Int64(config_.accessTtl);
    return jsonReply(200, answer);
  }
  // Without directAuth the tokens travel inside a JSON document that is base64-encoded into a
  // single member. The refresh token has a different name there, and creation_time lets a client
  // work out the expiry: created at 1000 with access_ttl 300, the access token ends at 1300.
  Json::Value document(Json::objectValue);
  document["version"] = "1";
  document["access_token"] = jsonString(session.accessToken);
  document["refresh_token_blob"] = jsonString(refreshToken);
  document["creation_time"] = Json::Int64(issued);
  document["access_ttl"] = Json::Int64(config_.accessTtl);
  document["refresh_ttl"] = Json::Int64(config_.refreshTtl);
  document["expires_in"] = Json::Int64(config_.accessTtl);
  answer["zul_auth_blob"] = jsonString(base64Encode(compact(document)));
  return jsonReply(200, answer);
}

ServiceReply Service::signIn(const ServiceRequest& request) {
  ServiceReply reply;
  if (!checkTenant(request, &reply)) return reply;
  Json::Value body;
  if (!parseObject(request.body, body, &reply)) return reply;
  if (!onlyMembers(body, {"email", "password", "user"}, "the sign-in", &reply)) return reply;
  const bool byEmail = body.isMember("email");
  // The two flags are equal when both members were sent or neither was, and in both cases there is
  // no single name to look up.
  if (byEmail == body.isMember("user")) {
    return errorReply(400, kBadRequest, "give exactly one of \"user\" and \"email\"");
  }
  const char* nameKey = byEmail ? "email" : "user";
  if (!requiredText(body, nameKey, "the sign-in", &reply) ||
      !requiredText(body, "password", "the sign-in", &reply)) {
    return reply;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Both "email" and "user" are looked up as the account name, with exact case; the member chosen
  // makes no difference to the result.
  const auto user = users_.find(plainString(body[nameKey].asString()));
  // An unknown name and a wrong password get the same answer, so it does not reveal which accounts
  // exist.
  if (user == users_.end() || user->second.password != plainString(body["password"].asString())) {
    return errorReply(401, kBadCredentials, "invalid user name or password");
  }
  return issueTokens(user->second);
}

// Trades a refresh token and its access token for a new pair. A check that fails leaves the
// session in place, so a client that sent the wrong access token can try again with the right one.
ServiceReply Service::refresh(const ServiceRequest& request, const std::string& refreshToken) {
  ServiceReply reply;
  if (!checkTenant(request, &reply)) return reply;
  Json::Value body;
  // The body has to be a JSON object, but its members are not looked at; {} is enough.
  if (!parseObject(request.body, body, &reply)) return reply;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(refreshToken);
  if (found == sessions_.end()) return errorReply(401, kBadRefresh, "unknown refresh token");
  std::string token = request.header("authorization");
  if (token.compare(0, 7, "Bearer ") == 0) token.erase(0, 7);
  // Compared with the stored text, without a look at signature or expiry. An access token that has
  // run out must still be accepted here, or a client could not refresh after it expired.
  if (token != found->second.accessToken) {
    return errorReply(401, kBadRefresh, "the access token does not belong to this refresh token");
  }
  if (found->second.refreshExpiry <= now()) {
    return errorReply(401, kExpired, "refresh token expired");
  }
  // Rotation: the old pair stops working once the new one is out.
  const User user = users_.at(found->second.userName);
  // Comes before the session is erased, because the key is read through `found`, which the next
  // line invalidates. The user is fetched above for the same reason.
  accessIndex_.erase(found->second.accessToken);
  sessions_.erase(found);
  return issueTokens(user);
}

// Without a query the answer is the short form with the public key, the URLs and the banner. With
// one, the parameters are checked and the members further down are added to the same body.
ServiceReply Service::clientSettings(const ServiceRequest& request, const User&) {
  Json::Value body(Json::objectValue);
  body["publicKey"] = jsonString(config_.publicKeyPem);
  body["publicKeyId"] = jsonString(config_.publicKeyId);
  body["apiBaseUrl"] = jsonString(config_.baseUrl + kCorePath);
  body["authUrl"] = jsonString(config_.baseUrl + kAuthPath);
  body["htmlHeader"] = "<div class=\"vqx-banner\">Protected with the vqx emulator</div>";
  if (request.query.empty()) return jsonReply(200, body);

  static const std::set<std::string> kKeys = {"agentless", "email", "v", "versionOverride"};
  for (const auto& entry : request.query) {
    // The count refuses a parameter that was sent twice, since `query` can hold a name more than
    // once.
    if (kKeys.count(entry.first) == 0 || request.query.count(entry.first) != 1) {
      return errorReply(400, kBadRequest, "unexpected query parameter \"" + entry.first + "\"");
    }
  }
  const auto value = [&](const char* key) {
    const auto found = request.query.find(key);
    // A marker that equals none of the accepted values and does not start with a digit or a minus,
    // so an absent parameter fails the same tests as a wrong one.
    return found == request.query.end() ? std::string("\x01missing") : found->second;
  };
  const std::string email = value("email");
  const std::string agentless = value("agentless");
  const std::string override = value("versionOverride");
  // Only versionOverride may be absent, so its value is tested just when it was sent.
  // v=12&email=true&agentless=0 passes; with email=yes, or without agentless, the answer is 400.
  if (!isInteger(value("v")) || (email != "true" && email != "false") ||
      (agentless != "0" && agentless != "1") ||
      (request.query.count("versionOverride") != 0 && override != "true")) {
    return errorReply(400, kBadRequest, "bad settings query",
                      "expected v=<integer>&email=true|false&agentless=0|1"
                      "[&versionOverride=true]");
  }
  body["customerId"] = jsonString(config_.customerId);
  body["domainId"] = jsonString(config_.domainId);
  body["fileFormat"] = "2";
  body["emailTemplate"] =
      email == "true" ? "<p>{sender} shared the protected document {document} with you.</p>" : "";
  body["docviewBaseUrl"] = jsonString(config_.baseUrl + "/docview/");
  Json::Value flags(Json::arrayValue);
  flags.append("offlineAccess");
  flags.append("editAccessIntent");
  // The two flags above are in each full answer; agentless=1 makes it three.
  if (agentless == "1") flags.append("agentless");
  body["featureFlags"] = flags;
  return jsonReply(200, body);
}

// Needs a session id but no tenant headers and no token, so a client can learn the base URL and
// paths before it signs in.
ServiceReply Service::clientDetails(const ServiceRequest& request) {
  if (request.header("x-tolm-session-id").empty()) {
    return errorReply(400, kBadRequest, "missing x-tolm-session-id");
  }
  Json::Value body(Json::objectValue);
  body["base_url"] = jsonString(config_.baseUrl);
  body["api_path"] = kCorePath;
  body["uri_path"] = "/auth/v1/";
  body["zul_client_version"] = "1.0.0";
  body["zul_client_download_url"] = jsonString(config_.baseUrl + "/downloads/vqx-client-1.0.0");
  return jsonReply(200, body);
}

// When the owner registers a document again, recipients and edit access are replaced by what this
// request says. Leaving the recipients out therefore takes access away from all earlier ones.
ServiceReply Service::registerDocument(const ServiceRequest& request, const User& user) {
  ServiceReply reply;
  bool editAccess = false;
  // Without a query the loop does not run and editAccess stays false; a parameter other than
  // intent=editAccess is refused.
  for (const auto& entry : request.query) {
    if (entry.first != "intent" || entry.second != "editAccess") {
      return errorReply(400, kBadRequest, "unexpected query parameter \"" + entry.first + "\"");
    }
    editAccess = true;
  }
  Json::Value doc;
  if (!parseObject(request.body, doc, &reply) || !checkDocument(doc, &reply)) return reply;
  const std::string header = plainString(doc["docHeader"].asString());
  std::lock_guard<std::mutex> lock(mutex_);
  // The header text, exactly as sent, is what identifies a document, and the first user to
  // register it becomes its owner.
  const auto existing = documents_.find(header);
  if (existing != documents_.end() && existing->second.ownerName != user.name) {
    return errorReply(403, kForeignDocument, "document registered by another user");
  }
  Document stored;
  stored.ownerName = user.name;
  stored.editAccess = editAccess;
  // The key stays the same when the owner registers the document again.
  stored.fek = existing != documents_.end() ? existing->second.fek : base64Encode(randomBytes(32));
  // checkDocument() also lets recipients be absent or null; this test skips both and leaves the
  // set empty.
  if (doc["recipients"].isArray()) {
    for (const Json::Value& r : doc["recipients"])
      stored.recipients.insert(lower(plainString(r.asString())));
  }
  documents_[header] = stored;
  // A 204 carries no body, so there is no content type to announce either.
  reply.status = 204;
  reply.contentType.clear();
  return reply;
}

// The body is checked as strictly as at registration, but only docHeader decides which document is
// meant. The other members are not compared with what was registered.
ServiceReply Service::unlockDocument(const ServiceRequest& request, const User& user) {
  ServiceReply reply;
  if (!request.query.empty()) return errorReply(400, kBadRequest, "unexpected query");
  Json::Value doc;
  if (!parseObject(request.body, doc, &reply) || !checkDocument(doc, &reply)) return reply;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = documents_.find(plainString(doc["docHeader"].asString()));
  if (found == documents_.end()) {
    return errorReply(403, kUnknownDocument, "document is not registered");
  }
  // The owner has access without being listed as a recipient. Owner names are compared exactly,
  // recipients in lowercase.
  const bool owner = found->second.ownerName == user.name;
  if (!owner && found->second.recipients.count(lower(user.name)) == 0) {
    return errorReply(403, kNoDocumentAccess, "no access to this document");
  }
  Json::Value body(Json::objectValue);
  body["fek"] = jsonString(found->second.fek);
  Json::Value permissions(Json::objectValue);
  // A recipient gets print and nothing else, with offline use off and expiry 0; the owner gets all
  // permissions and an expiry of 30.
  permissions["copyPaste"] = owner;
  permissions["print"] = true;
  permissions["edit"] = owner;
  permissions["save"] = owner;
  permissions["saveAs"] = owner;
  body["appliedPermission"] = permissions;
  Json::Value offline(Json::objectValue);
  offline["allowOffline"] = owner;
  offline["expiry"] = owner ? 30 : 0;
  body["offlinePolicy"] = offline;
  return jsonReply(200, body);
}

// Applies the same owner-or-recipient rule as unlockDocument(), so canDecrypt appears for the
// documents this user could unlock. The two have to be changed together.
ServiceReply Service::capabilities(const ServiceRequest& request, const User& user) {
  ServiceReply reply;
  Json::Value body;
  if (!parseObject(request.body, body, &reply)) return reply;
  if (!onlyMembers(body, {"documentUUIDs", "isManaged"}, "the capability query", &reply)) {
    return reply;
  }
  // A real JSON boolean is expected here, unlike the text flag "managed" in deviceInfo.
  if (!body["isManaged"].isBool()) {
    return errorReply(400, kBadRequest, "member \"isManaged\" must be a boolean");
  }
  // An absent or null list passes; the loop below then does not run, and documentCapabilities is
  // an empty array.
  if (!textList(body["documentUUIDs"], "documentUUIDs", &reply)) return reply;

  Json::Value answer(Json::objectValue);
  answer["generalCapabilities"] = Json::Value(Json::arrayValue);
  for (const std::string& capability : user.capabilities) {
    answer["generalCapabilities"].append(Json::Value(capability.c_str()));
  }
  Json::Value entries(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mutex_);
  // Each id gets an entry, in the order asked and once more if it is repeated. An unknown document
  // gives an empty capability list, not an error.
  for (const Json::Value& id : body["documentUUIDs"]) {
    Json::Value entry(Json::objectValue);
    entry["documentUUID"] = id.asString();
    Json::Value caps(Json::arrayValue);
    // documents_ is keyed by docHeader, so an id finds a document only when it equals the header
    // the document was registered with.
    const auto found = documents_.find(plainString(id.asString()));
    if (found != documents_.end()) {
      const bool owner = found->second.ownerName == user.name;
      if (owner || found->second.recipients.count(lower(user.name)) != 0) {
        caps.append("canDecrypt");
      }
      // Takes both ownership and the edit access set at registration or by the loaded data; a
      // recipient does not get it.
      if (owner && found->second.editAccess) caps.append("canEditAccess");
    }
    entry["capabilities"] = caps;
    entries.append(entry);
  }
  answer["documentCapabilities"] = entries;
  return jsonReply(200, answer);
}

}  // namespace vqxemu
