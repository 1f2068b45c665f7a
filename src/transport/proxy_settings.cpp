// setProxySettings' checks and storage, the masked store, and the proxy options of one
// transfer. The password is in clear only in one request's copy and in libcurl's own.
#include "transport/proxy_settings.h"

#include <cstring>

#include "base/secret_string.h"
#include "platform/process_lock.h"
#include "platform/secure_wipe.h"
#include "platform/vqx_crypt.h"

namespace vqx {
namespace {

constexpr int32_t kMaxFlags = 0x1FF;
constexpr int32_t kUnsupportedMode = 0x002;
constexpr int32_t kSchemeBits = 0x1F0;
constexpr int32_t kAuthenticatingSchemes =
    PROXY_AUTH_BASIC | PROXY_AUTH_NTLM | PROXY_AUTH_NEGOTIATE | PROXY_AUTH_ANY;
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
  if ((s.flags & (PROXY_AUTH_BASIC | PROXY_AUTH_NTLM)) != 0 &&
      (s.user[0] == '\0' || s.password[0] == '\0')) {
    return VQX_E_INVALID_ARG;
  }
  return VQX_OK;
}

// libcurl copies option strings, so the escaped texts can be wiped as soon as it has them.
class CurlText {
 public:
  explicit CurlText(char* text) : text_(text) {}
  ~CurlText() {
    if (text_ != nullptr) {
      secureWipe(text_, std::strlen(text_));
      curl_free(text_);
    }
  }
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  const char* get() const noexcept { return text_; }

 private:
  char* text_;
};

}  // namespace

ProxyStore& proxyStoreLocked() noexcept {
  return g_proxyStore;
}

void forgetProxySettings() noexcept {
  platform::ProxyLockGuard lock;
  secureWipe(&g_proxyStore, sizeof g_proxyStore);
}

ProxyCopy::ProxyCopy() noexcept {
  std::memset(&settings, 0, sizeof settings);
}

ProxyCopy::~ProxyCopy() {
  wipe();
}

void ProxyCopy::wipe() noexcept {
  secureWipe(&settings, sizeof settings);
  activeFlags = 0;
}

void ProxyCopy::take() noexcept {
  platform::ProxyLockGuard lock;
  const ProxyStore& store = proxyStoreLocked();
  if ((store.activeProxyFlags & PROXY_ENABLED) == 0) {
    activeFlags = 0;
    return;
  }
  std::memcpy(&settings, &store.settings, sizeof settings);
  if (store.proxyScrambled == 1) {
    xorWithPad(reinterpret_cast<unsigned char*>(&settings), store.pad, sizeof settings);
  }
  activeFlags = store.activeProxyFlags;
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
    secureWipe(pad, sizeof pad);
    return VQX_E_RANDOM;
  }

  platform::ProxyLockGuard lock;
  ProxyStore& store = proxyStoreLocked();
  std::memcpy(&store.settings, settings, sizeof store.settings);
  store.settings.flags |= PROXY_ENABLED;
  store.activeProxyFlags = store.settings.flags;
  if (scramble) {
    std::memcpy(store.pad, pad, sizeof store.pad);
    secureWipe(pad, sizeof pad);
    xorWithPad(reinterpret_cast<unsigned char*>(&store.settings), store.pad, sizeof store.pad);
    store.proxyScrambled = 1;
  } else {
    secureWipe(store.pad, sizeof store.pad);
    store.proxyScrambled = 0;
  }
  return VQX_OK;
}

void setProxyCredentials(CURL* handle, const ProxySettings& settings) {
  CurlText user(curl_easy_escape(handle, settings.user, 0));
  CurlText password(curl_easy_escape(handle, settings.password, 0));
  if (user.get() == nullptr || password.get() == nullptr) return;
  const std::size_t userLength = std::strlen(user.get());
  const std::size_t passwordLength = std::strlen(password.get());
  SecretString joined;
  joined.append(user.get(), userLength).append(1, ':').append(password.get(), passwordLength);
  curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, joined.c_str());
}

void applyProxy(CURL* handle, const ProxySettings& settings) {
  if (settings.host[0] == '\0' || settings.port == 0) return;
  curl_easy_setopt(handle, CURLOPT_PROXY, settings.host);
  curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(settings.port));

  const bool haveCredentials = settings.user[0] != '\0' && settings.password[0] != '\0';
  // Empty user and password ask libcurl for the logged-on user's own credentials.
  auto credentialsOrOwn = [&] {
    if (haveCredentials) {
      setProxyCredentials(handle, settings);
    } else {
      curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
    }
  };
  if ((settings.flags & PROXY_AUTH_ANY) != 0) {
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    credentialsOrOwn();
  } else if ((settings.flags & PROXY_AUTH_NTLM) != 0) {
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NTLM));
    setProxyCredentials(handle, settings);
  } else if ((settings.flags & PROXY_AUTH_BASIC) != 0 && haveCredentials) {
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    setProxyCredentials(handle, settings);
  } else if ((settings.flags & PROXY_AUTH_NEGOTIATE) != 0) {
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE));
    credentialsOrOwn();
  }
}

}  // namespace vqx
