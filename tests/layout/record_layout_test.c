/* The caller records as a C99 compiler lays them out. Each record's fields are listed with
 * the width and kind the callers rely on; the expected offsets follow from natural C
 * alignment. A reordered field, a changed width or a changed type fails here.
 * A new export adds nothing here unless it brings a record of its own: then that record's
 * table of fields goes into main beside the others, every field listed; a callback type it
 * declares gets a function of the shape callers write, as the progress callback has. */
#include <VantQixRestClient.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Computes where each listed field should start by walking its record's table in order, and
   compares that with the offset and size the compiler reports. The macros fill the tables in main,
   check_record walks one table at a time, and every mismatch adds to the shared failures counter,
   which decides the exit status. A table must list the fields in declaration order and without
   gaps, because each expected offset is built from the widths before it. */
typedef struct {
  const char* name;
  size_t offset; /* offsetof as compiled */
  size_t size;   /* sizeof as compiled */
  size_t width;  /* the width callers rely on */
  size_t align;  /* natural alignment of the field's kind */
} Field;

/* The width n is written at the use rather than read from the record, so a resized array makes
   size and width differ. Alignment 1 means no padding is expected before the field. The null
   pointer stands only inside sizeof, which does not evaluate it. */
#define TEXT(record, field, n) \
  { #field, offsetof(record, field), sizeof(((record*)0)->field), (n), 1 }
#define INT32(record, field) \
  { #field, offsetof(record, field), sizeof(((record*)0)->field), 4, 4 }
#define INT64(record, field) \
  { #field, offsetof(record, field), sizeof(((record*)0)->field), 8, 8 }
#define FLAG(record, field) \
  { #field, offsetof(record, field), sizeof(((record*)0)->field), 1, 1 }
/* Width and alignment follow the target's pointer size, so one table serves both 32-bit and 64-bit
   builds. */
#define PTR(record, field) \
  { #field, offsetof(record, field), sizeof(((record*)0)->field), sizeof(void*), sizeof(void*) }

static int failures = 0;

/* Integer division drops the remainder, so this gives the next multiple of align: 773 with align 4
   gives 776 / 4 * 4 = 776, and 776 stays 776. align must not be zero. */
static size_t round_up(size_t value, size_t align) {
  return (value + align - 1) / align * align;
}

/* record_align must be the largest alignment among the fields, since C pads the end of a record to
   a multiple of it. */
static void check_record(const char* record, const Field* fields, size_t count, size_t size,
                         size_t record_align) {
  size_t expected = 0;
  size_t i;
  for (i = 0; i < count; ++i) {
    expected = round_up(expected, fields[i].align);
    if (fields[i].offset != expected || fields[i].size != fields[i].width) {
      printf("%s.%s: offset %u size %u, expected offset %u size %u\n", record, fields[i].name,
             (unsigned)fields[i].offset, (unsigned)fields[i].size, (unsigned)expected,
             (unsigned)fields[i].width);
      ++failures;
    }
    /* Advances by the required width, not the compiled one, so the expectation never depends on
       what is being tested. One field of the wrong width can therefore cause reports for later
       fields too. */
    expected += fields[i].width;
  }
  expected = round_up(expected, record_align);
  if (size != expected) {
    printf("sizeof(%s) = %u, expected %u\n", record, (unsigned)size, (unsigned)expected);
    ++failures;
  }
}

/* The progress callback as a caller writes it: the typedef must take two 64-bit counts on every
 * host (a long would be 32 bits on Windows); another shape does not compile here (-Werror). */
static int VQX_CALL progress_shape(void* context, int64_t received, int64_t expected) {
  return context == NULL && received == INT64_C(5000000000) && expected == -1 ? 0 : 1;
}

int main(void) {
  const VqxProgressCallback progress = progress_shape;
  const Field api_error[] = {INT32(ApiError, code), TEXT(ApiError, message, 1024),
                             INT32(ApiError, status), TEXT(ApiError, developerMessage, 1024)};
  const Field rest_error[] = {
      INT32(RestErrorInfo, status),
      TEXT(RestErrorInfo, message, 1024),
      TEXT(RestErrorInfo, requestId, 64),
      {"apiError", offsetof(RestErrorInfo, apiError), sizeof(ApiError), sizeof(ApiError), 4}};
  const Field proxy[] = {INT32(ProxySettings, flags), INT32(ProxySettings, port),
                         TEXT(ProxySettings, host, 255), TEXT(ProxySettings, user, 255),
                         TEXT(ProxySettings, password, 255)};
  const Field auth[] = {TEXT(AuthContext, version, 128),
                        TEXT(AuthContext, user, 128),
                        TEXT(AuthContext, password, 128),
                        TEXT(AuthContext, accessToken, 2048),
                        TEXT(AuthContext, refreshTokenText, 2048),
                        TEXT(AuthContext, authBlob, 4096),
                        INT64(AuthContext, accessExpiry),
                        INT64(AuthContext, refreshExpiry),
                        INT64(AuthContext, tokenExpiry),
                        INT64(AuthContext, creationTime),
                        TEXT(AuthContext, userId, 2048)};
  const Field settings[] = {
      PTR(ClientSettings, htmlHeader),        TEXT(ClientSettings, publicKey, 1024),
      TEXT(ClientSettings, publicKeyId, 128), TEXT(ClientSettings, apiBaseUrl, 1024),
      TEXT(ClientSettings, authUrl, 1024),    INT32(ClientSettings, fileFormat),
      PTR(ClientSettings, emailTemplate),     TEXT(ClientSettings, customerId, 128),
      TEXT(ClientSettings, domainId, 128),    TEXT(ClientSettings, docviewBaseUrl, 1024),
      PTR(ClientSettings, featureFlags)};
  const Field version[] = {TEXT(ClientVersion, base_url, 1024), TEXT(ClientVersion, api_path, 1024),
                           TEXT(ClientVersion, uri_path, 1024),
                           TEXT(ClientVersion, zul_client_download_url, 1024),
                           TEXT(ClientVersion, zul_client_version, 1024)};
  const Field document[] = {TEXT(DocumentInfo, docHeader, 4096),
                            TEXT(DocumentInfo, filename, 256),
                            TEXT(DocumentInfo, location, 128),
                            TEXT(DocumentInfo, uuid, 128),
                            TEXT(DocumentInfo, name, 256),
                            FLAG(DocumentInfo, managed),
                            TEXT(DocumentInfo, clientVersion, 128),
                            TEXT(DocumentInfo, os, 128),
                            TEXT(DocumentInfo, osVersion, 128),
                            TEXT(DocumentInfo, type, 128),
                            TEXT(DocumentInfo, make, 128),
                            TEXT(DocumentInfo, clientPublicKey, 1024),
                            TEXT(DocumentInfo, ownerEmailAddress, 4096),
                            TEXT(DocumentInfo, refId, 4096),
                            TEXT(DocumentInfo, subject, 4096),
                            INT32(DocumentInfo, recipientCount),
                            PTR(DocumentInfo, recipients),
                            TEXT(DocumentInfo, documentType, 4096),
                            TEXT(DocumentInfo, date, 80),
                            FLAG(DocumentInfo, editAccess)};
  const Field permissions[] = {
      FLAG(DocumentPermissions, copyPaste), FLAG(DocumentPermissions, print),
      FLAG(DocumentPermissions, edit),      FLAG(DocumentPermissions, save),
      FLAG(DocumentPermissions, saveAs),    FLAG(DocumentPermissions, allowOffline),
      INT32(DocumentPermissions, expiry),   TEXT(DocumentPermissions, fek, 1024)};
  const Field capability[] = {TEXT(DocumentCapability, documentUUID, 128),
                              INT32(DocumentCapability, capabilities)};
  /* The C view of UserCapabilities (the library asserts that the two have one size). */
  const Field capabilities_view[] = {
      INT32(UserCapabilitiesView, generalFlags), PTR(UserCapabilitiesView, first),
      PTR(UserCapabilitiesView, last), PTR(UserCapabilitiesView, end)};
  const size_t p = sizeof(void*);

#define CHECK(record, fields, align) \
  check_record(#record, fields, sizeof fields / sizeof fields[0], sizeof(record), align)
  CHECK(ApiError, api_error, 4);
  CHECK(RestErrorInfo, rest_error, 4);
  CHECK(ProxySettings, proxy, 4);
  CHECK(AuthContext, auth, 8);
  CHECK(ClientSettings, settings, p);
  CHECK(ClientVersion, version, 1);
  CHECK(DocumentInfo, document, p);
  CHECK(DocumentPermissions, permissions, 4);
  CHECK(DocumentCapability, capability, 4);
  CHECK(UserCapabilitiesView, capabilities_view, p);

  if (sizeof(VqxFlag) != 1) {
    printf("VqxFlag is %u bytes, callers pass one byte\n", (unsigned)sizeof(VqxFlag));
    ++failures;
  }
  if (progress(NULL, INT64_C(5000000000), -1) != 0) {
    printf("VqxProgressCallback does not pass 64-bit counts\n");
    ++failures;
  }
  if (failures == 0) printf("every record has the layout its callers rely on\n");
  return failures == 0 ? 0 : 1;
}
