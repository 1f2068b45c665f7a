// The library's whole flow through the local emulator, started in this process: one user's
// day through every export, the service's refusals, and the emulator's other ways to run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "emulator.h"
#include "test_helpers.h"
#include "tools_support.h"

namespace {

using namespace vqxtest;

// Builds a document description with the same made-up device fields for each test, so two
// documents differ only in header and recipients. The result points into the caller's recipient
// vector: that vector must outlive the returned value and must not grow meanwhile.
DocumentInfo makeDocument(const std::string& header, std::vector<const char*>* recipients) {
  DocumentInfo d{};
  setText(d.docHeader, header);
  setText(d.filename, "plan.docx");
  setText(d.location, "/home/alice");
  setText(d.uuid, "device-1");
  setText(d.name, "laptop");
  setText(d.clientVersion, "1.0.0");
  setText(d.os, "Linux");
  setText(d.osVersion, "6.1");
  setText(d.type, "desktop");
  setText(d.make, "test");
  // A null or an empty vector both leave count and pointer as `d{}` set them, which is how a test
  // asks for a document shared with nobody.
  if (recipients != nullptr && !recipients->empty()) {
    // Count and pointer describe the vector's own buffer: {kColleague} gives a count of 1 and a
    // pointer to that one element.
    d.recipientCount = static_cast<int32_t>(recipients->size());
    d.recipients = recipients->data();
  }
  return d;
}

// The tests share one emulator and therefore its registered documents, so each registers under a
// header of its own ("flow-document", "refusal-document", "shared-document"). Reusing a header
// would let one test's owner or recipients change what another is answered.
class EmulatorFlow : public ::testing::Test {
 public:
  // The library is initialised before the emulator is created, and TearDownTestSuite undoes the
  // two in the reverse order. The tests of the suite run between them.
  static void SetUpTestSuite() {
    ASSERT_EQ(initZULRestClient(), VQX_OK);
    vqxemu::EmulatorOptions options;
    // The three accounts share a password, so an answer that differs between them comes from who
    // they are, not from what they typed.
    options.users = {{kUser, kPassword}, {kColleague, kPassword}, {kOutsider, kPassword}};
    emulator_ = new vqxemu::Emulator(options);
    std::string problem;
    ASSERT_TRUE(emulator_->start(&problem)) << problem;
  }
  // Deleting a null pointer does nothing, so this also works when the setup ended before the
  // emulator was created.
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
    deinitZULRestClient();
  }

 protected:
  // Runs before each test, because setConfiguration names no context or host and EmulatorVariants
  // below sets other values through the same call.
  void SetUp() override {
    // An ASSERT in SetUpTestSuite returns from that function only. This check keeps a test from
    // using the null pointer that a failed initialisation leaves, which the next line and host()
    // would dereference.
    ASSERT_NE(emulator_, nullptr);
    setConfiguration(emulator_->caFile().c_str(), nullptr, nullptr, nullptr, 0);
  }

  static std::string host() { return emulator_->host(); }

  // Signs `user` in; the context is the caller's.
  static int signIn(const char* user, const char* password, AuthContext& context,
                    RestErrorInfo& error, const char* customer = kCustomer) {
    // Clears the whole struct first, so what authenticate leaves untouched reads as zero and not
    // as the remains of an earlier sign-in.
    std::memset(&context, 0, sizeof context);
    std::strcpy(context.user, user);
    std::strcpy(context.password, password);
    // The struct goes in with user and password and comes back with the tokens. The status is
    // returned unchecked, since some callers expect a refusal.
    return authenticate(host().c_str(), customer, kDomain, nullptr, &context, &error);
  }

  // Static because the suite's setup and teardown are static and the instance has to outlive the
  // single test objects.
  static vqxemu::Emulator* emulator_;
};

vqxemu::Emulator* EmulatorFlow::emulator_ = nullptr;

// The steps build on each other: the sign-in gives the token, the token registers the document,
// and unlock and capabilities need that document. The refresh comes late because it makes the
// first token useless.
TEST_F(EmulatorFlow, OneUsersDayThroughEveryExport) {
  RestErrorInfo error{};
  // Asked before the sign-in, as this call takes no token. When it fails, the test ends here, not
  // in a less telling sign-in error.
  ASSERT_EQ(getQIXCloudRestAPIStatus(host().c_str(), &error), VQX_OK);

  auto context = std::make_unique<AuthContext>();
  ASSERT_EQ(signIn(kUser, kPassword, *context, error), VQX_OK) << error.message;
  // The user id travels inside the access token the emulator signed.
  EXPECT_EQ(std::string(context->userId), emulator_->userId(kUser));
  // Without this line the comparison above would also hold if both sides had no user id at all.
  EXPECT_FALSE(emulator_->userId(kUser).empty());
  EXPECT_EQ(std::string(context->version), "1");
  // Differences of two fields of the same context do not depend on when the test runs: 3600
  // seconds are one hour, and 1728000 / 86400 makes 20 days for the refresh token.
  EXPECT_EQ(context->accessExpiry - context->creationTime, 3600);
  EXPECT_EQ(context->refreshExpiry - context->creationTime, 1728000);
  // A copy, because refreshToken further down writes the new token into this same context, and the
  // old one is needed to show that it is refused.
  const std::string firstToken = context->accessToken;

  ClientVersion version{};
  ASSERT_EQ(getClientVersion(host().c_str(), &version, &error), VQX_OK);
  EXPECT_EQ(std::string(version.base_url), emulator_->baseUrl());
  EXPECT_EQ(std::string(version.zul_client_version), "1.0.0");

  ClientSettings plain{};
  ASSERT_EQ(
      getClientSettings(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &plain, &error),
      VQX_OK);
  // The plain query answers with format 1 and the versioned one below with 2, so this pair shows
  // that the two calls reach different settings.
  EXPECT_EQ(plain.fileFormat, 1);
  EXPECT_EQ(std::string(plain.apiBaseUrl), emulator_->baseUrl() + "/r3_zul/v1/zul/core/");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with"; otherwise it gives npos.
  EXPECT_EQ(std::string(plain.publicKey).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  ASSERT_NE(plain.htmlHeader, nullptr);
  // The library hands this text over to the caller, who gives it back with freeRestCallData.
  freeRestCallData(plain.htmlHeader);

  ClientSettings versioned{};
  ASSERT_EQ(getClientSettingsWithVersion(host().c_str(), kCustomer, kDomain, firstToken.c_str(), 12,
                                         1, 1, 1, &versioned, &error),
            VQX_OK)
      << error.message;
  EXPECT_EQ(versioned.fileFormat, 2);
  EXPECT_EQ(std::string(versioned.customerId), kCustomer);
  EXPECT_EQ(std::string(versioned.domainId), kDomain);
  ASSERT_NE(versioned.featureFlags, nullptr);
  EXPECT_EQ(std::string(versioned.featureFlags), "offlineAccess,editAccessIntent,agentless");
  ASSERT_NE(versioned.emailTemplate, nullptr);
  EXPECT_NE(std::string(versioned.emailTemplate), "");
  // The three texts are separate allocations, so each is released by its own call.
  freeRestCallData(versioned.htmlHeader);
  freeRestCallData(versioned.emailTemplate);
  freeRestCallData(versioned.featureFlags);

  // Has to stay alive and unchanged for as long as `document` is used, since the document holds
  // only a pointer to its elements.
  std::vector<const char*> recipients = {kColleague};
  DocumentInfo document = makeDocument("flow-document", &recipients);
  // Set before registering, as the service keeps the intent with the document. It is what adds
  // CAP_CAN_EDIT_ACCESS below; "shared-document" is registered without it and gets CAP_CAN_DECRYPT
  // alone.
  document.editAccess = 1;
  ASSERT_EQ(
      registerDocument(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &document, &error),
      VQX_OK)
      << error.message;

  DocumentPermissions permissions{};
  ASSERT_EQ(unlockDocument(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &document,
                           &permissions, &error),
            VQX_OK);
  // Only the length of the key is checked here; that two users receive the same key is left to
  // RecipientGetsTheKeyWithFewerPermissions.
  EXPECT_EQ(std::strlen(permissions.fek), 44u);
  // The owner is granted all six, each exactly 1. A recipient who is not the owner gets 0 for
  // edit, copyPaste and allowOffline.
  for (VqxFlag granted : {permissions.copyPaste, permissions.print, permissions.edit,
                          permissions.save, permissions.saveAs, permissions.allowOffline}) {
    EXPECT_EQ(granted, 1);
  }
  EXPECT_EQ(permissions.expiry, 30);

  // One known and one unknown id in a single query: the answer has an entry for both, in the order
  // asked, and the unknown one gets no capability instead of failing the call.
  const char* ids[] = {"flow-document", "never-registered"};
  UserCapabilities capabilities;
  ASSERT_EQ(getUserCapabilities(host().c_str(), kCustomer, kDomain, firstToken.c_str(), 0, ids, 2,
                                &capabilities, &error),
            VQX_OK);
  EXPECT_EQ(capabilities.generalFlags, CAP_CAN_ENCRYPT);
  ASSERT_EQ(capabilities.documentCapabilities.size(), 2u);
  EXPECT_EQ(std::string(capabilities.documentCapabilities[0].documentUUID), "flow-document");
  // Compared as a whole value, so an extra bit fails the test just as a missing one does.
  EXPECT_EQ(capabilities.documentCapabilities[0].capabilities,
            CAP_CAN_DECRYPT | CAP_CAN_EDIT_ACCESS);
  EXPECT_EQ(capabilities.documentCapabilities[1].capabilities, 0);

  ASSERT_EQ(refreshToken(host().c_str(), kCustomer, kDomain, nullptr, context.get(), &error),
            VQX_OK)
      << error.message;
  // Read from the same context as firstToken: refreshToken replaced the contents in place, while
  // the user id stays the same.
  const std::string secondToken = context->accessToken;
  EXPECT_NE(secondToken, firstToken);
  EXPECT_EQ(std::string(context->userId), emulator_->userId(kUser));

  // Rotation: the replaced token is refused with the service's error body.
  RestErrorInfo refused{};
  // Fresh result and error records, so the values checked below can come only from this call.
  ClientSettings stale{};
  EXPECT_EQ(
      getClientSettings(host().c_str(), kCustomer, kDomain, firstToken.c_str(), &stale, &refused),
      VQX_E_HTTP);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.apiError.code, 4010);
  EXPECT_EQ(std::strlen(refused.requestId), 32u);

  // The stored blob restores the renewed context.
  auto restored = std::make_unique<AuthContext>();
  // Imported into an empty context, so the token must come from the blob. A blob left over from
  // the sign-in would give firstToken here.
  ASSERT_EQ(importAuthContext(context->authBlob, restored.get()), VQX_OK);
  EXPECT_EQ(std::string(restored->accessToken), secondToken);

  const std::string url = emulator_->baseUrl() + "/r3_zul/v1/zul/core/getUserCapabilities";
  // The generic call gets its headers from the caller, and the token stands in this one as it is,
  // without a scheme word before it.
  const std::string authorization = "Authorization: " + secondToken;
  const std::string customer = std::string("x-tolm-customer-id: ") + kCustomer;
  const std::string domain = std::string("x-tolm-domain-id: ") + kDomain;
  // No count is passed, so the null pointer ends the list. The entries point into the strings
  // above, which must live until the call returns.
  const char* lines[] = {authorization.c_str(), customer.c_str(), domain.c_str(), nullptr};
  int32_t httpStatus = 0;
  char* body = nullptr;
  // The method is given in lower case on purpose of coverage: the call still succeeds as a POST
  // with this body.
  ASSERT_EQ(genericRestCall("post", url.c_str(), lines, "{\"isManaged\":true}", &httpStatus, &body),
            VQX_OK);
  EXPECT_EQ(httpStatus, 200);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(parseJson(body)["generalCapabilities"][0].asString(), "canEncrypt");
  freeRestCallData(body);
}

// What the emulator refuses, as the library's caller sees it: status, HTTP status, the
// service's error code, and the request id of the failed request.
TEST_F(EmulatorFlow, RefusalsCarryTheServiceErrorBody) {
  auto owner = std::make_unique<AuthContext>();
  auto outsider = std::make_unique<AuthContext>();
  RestErrorInfo error{};
  ASSERT_EQ(signIn(kUser, kPassword, *owner, error), VQX_OK);
  ASSERT_EQ(signIn(kOutsider, kPassword, *outsider, error), VQX_OK);
  // Registered without recipients, so the outsider is refused for lack of a share (4032), which
  // differs from the document being unknown (4031).
  DocumentInfo registered = makeDocument("refusal-document", nullptr);
  ASSERT_EQ(
      registerDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &registered, &error),
      VQX_OK);
  // Only described here and not registered, which is what its unlock case depends on.
  DocumentInfo unknown = makeDocument("refusal-unknown", nullptr);

  // Each case carries the request as a function that fills the given error record. The functions
  // capture by reference, so they must run while the contexts and documents above still exist.
  struct Case {
    const char* name;
    std::function<int(RestErrorInfo&)> call;
    int httpStatus;
    int serviceCode;
  };
  // A wrong password and an unknown user get the same 401 and 4011, so the answer does not tell
  // which it was. The document refusals share 403 and differ only in the service code: 4031, 4032,
  // 4033.
  const Case cases[] = {
      {"wrong password",
       [&](RestErrorInfo& e) {
         auto c = std::make_unique<AuthContext>();
         return signIn(kUser, "wrong", *c, e);
       },
       401, 4011},
      {"unknown user",
       [&](RestErrorInfo& e) {
         auto c = std::make_unique<AuthContext>();
         return signIn("nobody@example.test", kPassword, *c, e);
       },
       401, 4011},
      {"other customer",
       [&](RestErrorInfo& e) {
         auto c = std::make_unique<AuthContext>();
         return signIn(kUser, kPassword, *c, e, "other-customer");
       },
       403, 4030},
      {"token that is not one",
       [&](RestErrorInfo& e) {
         ClientSettings s{};
         return getClientSettings(host().c_str(), kCustomer, kDomain, "not.a.token", &s, &e);
       },
       401, 4010},
      {"unlock of an unregistered document",
       [&](RestErrorInfo& e) {
         DocumentPermissions p{};
         return unlockDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &unknown, &p,
                               &e);
       },
       403, 4031},
      {"unlock by a user it was not shared with",
       [&](RestErrorInfo& e) {
         DocumentPermissions p{};
         return unlockDocument(host().c_str(), kCustomer, kDomain, outsider->accessToken,
                               &registered, &p, &e);
       },
       403, 4032},
      {"registering another user's document",
       [&](RestErrorInfo& e) {
         return registerDocument(host().c_str(), kCustomer, kDomain, outsider->accessToken,
                                 &registered, &e);
       },
       403, 4033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so values left by the previous refusal cannot satisfy the
    // checks.
    RestErrorInfo e{};
    EXPECT_EQ(c.call(e), VQX_E_HTTP);
    EXPECT_EQ(e.status, c.httpStatus);
    // The HTTP status arrives twice, in the answer's status line and inside its body, and the two
    // must agree.
    EXPECT_EQ(e.apiError.status, c.httpStatus);
    EXPECT_EQ(e.apiError.code, c.serviceCode);
    EXPECT_STRNE(e.apiError.message, "");
    // The message holds the service's raw JSON body, while apiError holds the same body already
    // taken apart; both must lead to the same code.
    EXPECT_EQ(parseJson(e.message)["code"].asInt(), c.serviceCode);
    EXPECT_EQ(std::strlen(e.requestId), 32u);
  }
}

// Failures the emulator finds in the request itself, or that its HTTP layer refuses, still
// answer with the service's error body.
TEST_F(EmulatorFlow, MalformedRequestsGetTheErrorBodyToo) {
  // Signed in first, so the cases are refused for their own fault and not with the 401 of a
  // missing token.
  auto context = std::make_unique<AuthContext>();
  RestErrorInfo error{};
  ASSERT_EQ(signIn(kUser, kPassword, *context, error), VQX_OK);
  const std::string core = emulator_->baseUrl() + "/r3_zul/v1/zul/core/";
  const std::string authorization = std::string("Authorization: ") + context->accessToken;
  const std::string customer = std::string("x-tolm-customer-id: ") + kCustomer;
  const std::string domain = std::string("x-tolm-domain-id: ") + kDomain;
  // Has to stay above the emulator's body limit. A shorter run of this letter would be refused as
  // a body that is not JSON, with 400 and 4000, and not with 413.
  const std::string tooLarge(1100000, 'a');
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    std::string body;
    int httpStatus;
    int serviceCode;
  };
  // In these cases the service code is the HTTP status times ten, as 404 and 4040 or 413 and 4130.
  const Case cases[] = {
      {"unknown path", "GET", emulator_->baseUrl() + "/r3_zul/v2/nothing", "", 404, 4040},
      {"wrong method", "DELETE", emulator_->baseUrl() + "/r3_zul/status", "", 405, 4050},
      {"body that is not JSON", "POST", core + "registerDocument", "{\"docHeader\":", 400, 4000},
      {"document without its device", "POST", core + "registerDocument",
       "{\"docHeader\":\"d\",\"filename\":\"f\",\"location\":\"l\"}", 400, 4000},
      {"member the service does not know", "POST", core + "getUserCapabilities",
       "{\"isManaged\":false,\"extra\":1}", 400, 4000},
      {"settings query with a bad switch", "GET", core + "clientSettings?v=1&email=yes&agentless=0",
       "", 400, 4000},
      {"body over the limit", "POST", core + "registerDocument", tooLarge, 413, 4130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* lines[] = {authorization.c_str(), customer.c_str(), domain.c_str(), nullptr};
    int32_t httpStatus = 0;
    char* body = nullptr;
    // The status reports an HTTP error, yet the body is still handed over and has to be released
    // like that of a success.
    EXPECT_EQ(genericRestCall(c.method, c.url.c_str(), lines, c.body.c_str(), &httpStatus, &body),
              VQX_E_HTTP);
    EXPECT_EQ(httpStatus, c.httpStatus);
    ASSERT_NE(body, nullptr);
    const Json::Value answer = parseJson(body);
    EXPECT_EQ(answer["code"].asInt(), c.serviceCode);
    EXPECT_EQ(answer["status"].asInt(), c.httpStatus);
    EXPECT_TRUE(answer["message"].isString());
    freeRestCallData(body);
  }
}

// Owner and recipient ask for the same document: the key must be the same for both, and only the
// permissions differ.
TEST_F(EmulatorFlow, RecipientGetsTheKeyWithFewerPermissions) {
  auto owner = std::make_unique<AuthContext>();
  auto colleague = std::make_unique<AuthContext>();
  RestErrorInfo error{};
  ASSERT_EQ(signIn(kUser, kPassword, *owner, error), VQX_OK);
  ASSERT_EQ(signIn(kColleague, kPassword, *colleague, error), VQX_OK);
  EXPECT_EQ(std::string(colleague->userId), emulator_->userId(kColleague));
  EXPECT_NE(std::string(colleague->userId), std::string(owner->userId));

  std::vector<const char*> recipients = {"BOB@example.test"};  // e-mail case does not matter
  DocumentInfo document = makeDocument("shared-document", &recipients);
  ASSERT_EQ(
      registerDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &document, &error),
      VQX_OK);

  DocumentPermissions mine{};
  DocumentPermissions theirs{};
  ASSERT_EQ(unlockDocument(host().c_str(), kCustomer, kDomain, owner->accessToken, &document, &mine,
                           &error),
            VQX_OK);
  ASSERT_EQ(unlockDocument(host().c_str(), kCustomer, kDomain, colleague->accessToken, &document,
                           &theirs, &error),
            VQX_OK);
  // The recipient could not open what the owner encrypted with any other key, so equality matters
  // here, not just a key of the right length.
  EXPECT_STREQ(theirs.fek, mine.fek);
  EXPECT_EQ(theirs.print, 1);
  EXPECT_EQ(theirs.edit, 0);
  EXPECT_EQ(theirs.copyPaste, 0);
  EXPECT_EQ(theirs.allowOffline, 0);

  // Registered without the edit-access intent: nobody may change its access settings.
  const char* ids[] = {"shared-document"};
  UserCapabilities ownerCaps;
  UserCapabilities colleagueCaps;
  ASSERT_EQ(getUserCapabilities(host().c_str(), kCustomer, kDomain, owner->accessToken, 0, ids, 1,
                                &ownerCaps, &error),
            VQX_OK);
  ASSERT_EQ(getUserCapabilities(host().c_str(), kCustomer, kDomain, colleague->accessToken, 1, ids,
                                1, &colleagueCaps, &error),
            VQX_OK);
  ASSERT_EQ(ownerCaps.documentCapabilities.size(), 1u);
  ASSERT_EQ(colleagueCaps.documentCapabilities.size(), 1u);
  // makeDocument left editAccess unset, so even the owner lacks CAP_CAN_EDIT_ACCESS, unlike in
  // OneUsersDayThroughEveryExport.
  EXPECT_EQ(ownerCaps.documentCapabilities[0].capabilities, CAP_CAN_DECRYPT);
  EXPECT_EQ(colleagueCaps.documentCapabilities[0].capabilities, CAP_CAN_DECRYPT);
}

// The other two ways the emulator runs: tokens answered directly, and plain HTTP.
TEST(EmulatorVariants, DirectTokenAnswersAndPlainHttp) {
  // This test has no fixture, so it initialises the library itself and, at its end, clears the
  // configuration and releases the library.
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  struct Variant {
    const char* name;
    bool directAuth;
    bool plainHttp;
  };
  // Each variant turns on one switch only, so a failure points to that switch.
  for (const Variant v : {Variant{"direct tokens over https", true, false},
                          Variant{"blob over plain http", false, true}}) {
    SCOPED_TRACE(v.name);
    vqxemu::EmulatorOptions options;
    options.service.directAuth = v.directAuth;
    options.plainHttp = v.plainHttp;
    options.users = {{kUser, kPassword}};
    // Local to the loop body, so one emulator is gone before the next one starts.
    vqxemu::Emulator emulator(options);
    std::string problem;
    ASSERT_TRUE(emulator.start(&problem)) << problem;
    EXPECT_EQ(emulator.caFile().empty(), v.plainHttp);
    EXPECT_EQ(emulator.host().rfind("http://", 0) == 0, v.plainHttp);
    // The library has to be told to expect direct tokens: CONFIG_DIRECT_AUTH here must match
    // directAuth of the service.
    setConfiguration(v.plainHttp ? nullptr : emulator.caFile().c_str(), nullptr, nullptr, nullptr,
                     v.directAuth ? CONFIG_DIRECT_AUTH : 0);

    RestErrorInfo error{};
    // make_unique value-initialises the context, so no separate clearing is needed before the two
    // copies.
    auto context = std::make_unique<AuthContext>();
    std::strcpy(context->user, kUser);
    std::strcpy(context->password, kPassword);
    ASSERT_EQ(
        authenticate(emulator.host().c_str(), kCustomer, kDomain, nullptr, context.get(), &error),
        VQX_OK)
        << error.message;
    EXPECT_EQ(std::string(context->userId), emulator.userId(kUser));
    // A direct answer is stored as the JSON itself, a blob as Base64.
    EXPECT_EQ(context->authBlob[0] == '{', v.directAuth);
    auto restored = std::make_unique<AuthContext>();
    // The import takes either stored form, and the round trip must give back the same token and
    // user.
    ASSERT_EQ(importAuthContext(context->authBlob, restored.get()), VQX_OK);
    EXPECT_STREQ(restored->accessToken, context->accessToken);
    EXPECT_STREQ(restored->userId, context->userId);
  }
  setConfiguration(nullptr, nullptr, nullptr, nullptr, 0);
  deinitZULRestClient();
}

// Two wildcard addresses, a documentation address and a name are refused. Even "localhost" is,
// although it usually leads to the loopback interface: the option wants an address.
TEST(EmulatorVariants, RefusesAddressesOffLoopback) {
  for (const char* address : {"0.0.0.0", "192.0.2.1", "::", "localhost"}) {
    SCOPED_TRACE(address);
    vqxemu::EmulatorOptions options;
    options.bindAddress = address;
    vqxemu::Emulator emulator(options);
    std::string problem;
    EXPECT_FALSE(emulator.start(&problem));
    EXPECT_NE(problem.find("loopback"), std::string::npos) << problem;
  }
}

}  // namespace
