// The emulated service's behaviour, apart from any socket: every path the client library
// calls, in-memory users, sessions and documents, and the service's JSON error bodies.
// Safe to call from the HTTP server's worker threads.
//
// A document is known by its document header text: registration stores it under that text,
// unlocking and the capability query look it up by it (the capability query's document ids
// are such header texts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tokens.h"

namespace vqxemu {

struct ServiceRequest {
  std::string method;  // upper case
  std::string path;    // without the query
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const;
};

struct ServiceReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

struct ServiceConfig {
  std::string customerId = "demo-customer";
  std::string domainId = "demo-domain";
  bool directAuth = false;   // sign-in answers carry the tokens, not a blob
  int64_t accessTtl = 3600;  // seconds
  int64_t refreshTtl = 1728000;
  std::string baseUrl;       // "https://127.0.0.1:<port>", for the URLs in the answers
  std::string publicKeyPem;  // published as the service's public key
  std::string publicKeyId;
  std::function<int64_t()> clock;  // seconds since 1970; the system clock when empty
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  // Adds a user who may sign in; returns the user id the tokens carry.
  std::string addUser(const std::string& name, const std::string& password);

  ServiceReply handle(const ServiceRequest& request);

  // Accounts, documents and capabilities from a data file's text:
  //   {"users": [{"name": N, "password": P, "capabilities": ["canEncrypt", ...]}, ...],
  //    "documents": [{"doc_header": H, "owner": N, "recipients": [N, ...],
  //                   "edit_access": bool, "fek": KEY}, ...]}
  // A user without "password" gets `defaultPassword`, one without "capabilities" canEncrypt;
  // a document without "fek" a random key. False with the reason in *error, nothing changed.
  bool loadData(const std::string& json, const std::string& defaultPassword, std::string* error);
  // The same form with what the service holds now (passwords and keys included).
  std::string saveData();
  // Name and id of every user, in name order.
  std::vector<std::pair<std::string, std::string>> accounts();

  // The paths the service serves, for the start-up banner.
  static std::vector<std::string> paths();

 private:
  struct User {
    std::string name;
    std::string password;
    std::string id;
    std::vector<std::string> capabilities = {"canEncrypt"};  // general ones
  };
  struct Session {
    std::string userName;
    std::string accessToken;
    int64_t accessExpiry = 0;
    int64_t refreshExpiry = 0;
  };
  struct Document {
    std::string ownerName;
    std::set<std::string> recipients;  // lower case
    bool editAccess = false;
    std::string fek;
  };

  int64_t now() const;
  ServiceReply status();
  ServiceReply signIn(const ServiceRequest& request);
  ServiceReply refresh(const ServiceRequest& request, const std::string& refreshToken);
  ServiceReply clientSettings(const ServiceRequest& request, const User& user);
  ServiceReply clientDetails(const ServiceRequest& request);
  ServiceReply registerDocument(const ServiceRequest& request, const User& user);
  ServiceReply unlockDocument(const ServiceRequest& request, const User& user);
  ServiceReply capabilities(const ServiceRequest& request, const User& user);

  // Checks customer and domain ids and the access token; on failure fills *reply.
  const User* authorise(const ServiceRequest& request, ServiceReply* reply);
  bool checkTenant(const ServiceRequest& request, ServiceReply* reply) const;
  ServiceReply issueTokens(const User& user);

  ServiceConfig config_;
  TokenSigner signer_;
  std::mutex mutex_;
  std::map<std::string, User> users_;               // by name
  std::map<std::string, Session> sessions_;         // by refresh token
  std::map<std::string, std::string> accessIndex_;  // access token -> refresh token
  std::map<std::string, Document> documents_;       // by document header
  int nextUserNumber_ = 1001;
};

// The service's error body: {"code":..,"developer_message":..,"message":..,"status":..}.
ServiceReply errorReply(int status, int code, const std::string& message,
                        const std::string& developerMessage = "");

}  // namespace vqxemu
