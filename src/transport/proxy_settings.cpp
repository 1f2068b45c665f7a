// setProxySettings' checks and storage, the masked store, and the proxy options of one
// transfer. The password is in clear only in one request's copy and in libcurl's own.
#include "transport/proxy_settings.h"

#include <cstring>
#include <utility>

#include "platform/process_lock.h"
#include "platform/secure_wipe.h"
#include "platform/vqx_crypt.h"
#include "transport/curl_memory.h"
#include "transport/proxy_schemes.h"

namespace vqx {
namespace {

constexpr int32_t kMaxFlags = 0x1FF;
constexpr int32_t kUnsupportedMode = 0x002;
constexpr int32_t kSchemeBits = proxySchemeBits([](const ProxyScheme&) { return true; });
constexpr int32_t kAuthenticatingSchemes =
    proxySchemeBits([](const ProxyScheme& scheme) { return scheme.curlAuth != CURLAUTH_NONE; });
constexpr int32_t kSchemesWithCredentials =
    proxySchemeBits([](const ProxyScheme& scheme) { return scheme.needsCredentials; });
constexpr int32_t kMaxPort = 65535;

ProxyStore g_proxyStore = {};

bool endsWithinField(const char* field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

void xorWithPad(unsigned char* bytes, const unsigned char* pad, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[i] ^= pad[i];
}

int validate(const ProxySettings& s) {
  if (s.port < 1 || s.port > kMaxPort) return VQX_E_INVALID_ARG;
  if (s.flags < 1 || s.flags > kMaxFlags) return VQX_E_INVALID_ARG;
  if ((s.flags & kUnsupportedMode) != 0) return VQX_E_PROXY_MODE;
  const int32_t scheme = s.flags & kSchemeBits;
  if (scheme == 0 || (scheme & (scheme - 1)) != 0) return VQX_E_INVALID_ARG;
  // The text checks come before the credential checks would read past an unterminated field.
  if (!endsWithinField(s.host, sizeof s.host) || s.host[0] == '\0') return VQX_E_INVALID_ARG;
  if (!endsWithinField(s.user, sizeof s.user)) return VQX_E_INVALID_ARG;
  if (!endsWithinField(s.password, sizeof s.password)) return VQX_E_INVALID_ARG;
  if ((s.flags & kSchemesWithCredentials) != 0 && (s.user[0] == '\0' || s.password[0] == '\0')) {
    return VQX_E_INVALID_ARG;
  }
  return VQX_OK;
}

}  // namespace

ProxyStore& proxyStoreLocked() noexcept {
  return g_proxyStore;
}

void forgetProxySettings() noexcept {
  platform::ProxyLockGuard lock;
  platform::secureWipe(&g_proxyStore, sizeof g_proxyStore);
}

ProxyCopy::ProxyCopy() noexcept {
  std::memset(&settings_, 0, sizeof settings_);
}

ProxyCopy::~ProxyCopy() {
  wipe();
}

ProxyCopy::ProxyCopy(ProxyCopy&& other) noexcept : ProxyCopy() {
  *this = std::move(other);
}

ProxyCopy& ProxyCopy::operator=(ProxyCopy&& other) noexcept {
  if (this == &other) return *this;
  std::memcpy(&settings_, &other.settings_, sizeof settings_);
  activeFlags_ = other.activeFlags_;
  system_ = other.system_;
  other.wipe();
  return *this;
}

void ProxyCopy::wipe() noexcept {
  platform::secureWipe(&settings_, sizeof settings_);
  activeFlags_ = 0;
  system_ = false;
}

void ProxyCopy::take() noexcept {
  platform::ProxyLockGuard lock;
  const ProxyStore& store = proxyStoreLocked();
  if ((store.activeProxyFlags & PROXY_ENABLED) == 0) {
    activeFlags_ = 0;
    return;
  }
  std::memcpy(&settings_, &store.settings, sizeof settings_);
  if (store.scrambled()) {
    xorWithPad(reinterpret_cast<unsigned char*>(&settings_), store.pad, sizeof settings_);
  }
  activeFlags_ = store.activeProxyFlags;
}

void ProxyCopy::take(const SystemProxy& system) noexcept {
  take();
  if (inForce() || !system.proxied || system.host.size() >= sizeof settings_.host) return;
  wipe();
  std::memcpy(settings_.host, system.host.c_str(), system.host.size() + 1);
  settings_.port = system.port;
  settings_.flags = PROXY_ENABLED | PROXY_AUTH_NEGOTIATE | PROXY_AUTH_NTLM;
  activeFlags_ = settings_.flags;
  system_ = true;
}

bool ProxyCopy::inForce() const noexcept {
  return (activeFlags_ & PROXY_ENABLED) != 0 && settings_.host[0] != '\0' && settings_.port != 0;
}

ProxyRoute ProxyCopy::route() const {
  ProxyRoute route;
  if (inForce()) {
    route.proxied = true;
    route.host = settings_.host;
    route.port = settings_.port;
    route.flags = activeFlags_;
    route.user = settings_.user;
  }
  return route;
}

int storeProxySettings(const ProxySettings* settings) noexcept {
  if (settings == nullptr || settings->flags == 0) {
    forgetProxySettings();
    return VQX_OK;
  }
  const int verdict = validate(*settings);
  if (verdict != VQX_OK) return verdict;

  // The pad is drawn before anything is stored: without one the password would be stored in
  // clear, and the record is refused instead.
  const bool scramble =
      (settings->flags & kAuthenticatingSchemes) != 0 && settings->password[0] != '\0';
  unsigned char pad[sizeof(ProxySettings)];
  if (scramble && GenerateRandom(pad, static_cast<int>(sizeof pad)) != 0) {
    platform::secureWipe(pad, sizeof pad);
    return VQX_E_RANDOM;
  }

  platform::ProxyLockGuard lock;
  ProxyStore& store = proxyStoreLocked();
  std::memcpy(&store.settings, settings, sizeof store.settings);
  store.settings.flags |= PROXY_ENABLED;
  store.activeProxyFlags = store.settings.flags;
  if (scramble) {
    std::memcpy(store.pad, pad, sizeof store.pad);
    platform::secureWipe(pad, sizeof pad);
    xorWithPad(reinterpret_cast<unsigned char*>(&store.settings), store.pad, sizeof store.pad);
    store.setScrambled(true);
  } else {
    platform::secureWipe(store.pad, sizeof store.pad);
    store.setScrambled(false);
  }
  return VQX_OK;
}

void setProxyCredentials(CURL* handle, const ProxySettings& settings) {
  // libcurl copies option strings, so the escaped texts can be wiped as soon as it has them.
  const CurlText user(curl_easy_escape(handle, settings.user, 0));
  const CurlText password(curl_easy_escape(handle, settings.password, 0));
  if (user.get() == nullptr || password.get() == nullptr) return;
  // Two options rather than "user:password": the same pair for libcurl (it decodes both
  // either way), without a joined copy of the password to wipe.
  curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, user.get());
  curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, password.get());
}

void ProxyCopy::apply(CURL* handle) const {
  if (!inForce()) {
    // No proxy in force means none: libcurl would otherwise take http_proxy/https_proxy from
    // the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    return;
  }
  const ProxySettings& settings = settings_;
  curl_easy_setopt(handle, CURLOPT_PROXY, settings.host);
  curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(settings.port));
  // No no_proxy from the environment: the caller's proxy holds for every host, and the
  // system's was chosen for this URL already, its bypass list included.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (system_) {
    // The signed-in user's own credentials: libcurl takes an empty user name as that (the
    // Kerberos ticket cache, or SSPI on Windows).
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, proxyCurlAuth(settings.flags));
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
    return;
  }

  // The stored flags hold exactly one scheme (validate).
  const ProxyScheme* scheme = proxySchemeOf(settings.flags);
  if (scheme == nullptr || scheme->curlAuth == CURLAUTH_NONE) return;
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, scheme->curlAuth);
  const bool haveCredentials = settings.user[0] != '\0' && settings.password[0] != '\0';
  if (scheme->ownCredentials && !haveCredentials) {
    // Empty user and password ask libcurl for the logged-on user's own credentials.
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
  } else {
    setProxyCredentials(handle, settings);
  }
}

}  // namespace vqx
