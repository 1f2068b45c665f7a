// The few WinHTTP declarations the system proxy's lookup uses (winhttp.dll), written here so
// that the build needs no WinHTTP header: two calls to read the user's Internet settings and
// to run a configuration script, with the structures they fill.
#pragma once

#include <windows.h>

extern "C" {

using VqxInternetHandle = void*;

// The user's Internet settings. Every string is the caller's, freed with GlobalFree.
struct VqxWinHttpUserProxyConfig {
  BOOL autoDetect;
  LPWSTR autoConfigUrl;
  LPWSTR proxy;
  LPWSTR proxyBypass;
};

struct VqxWinHttpAutoProxyOptions {
  DWORD flags;
  DWORD autoDetectFlags;
  LPCWSTR autoConfigUrl;
  LPVOID reserved;
  DWORD reservedSize;
  BOOL autoLogonIfChallenged;
};

// The answer of a configuration script. Every string is the caller's, freed with GlobalFree.
struct VqxWinHttpProxyInfo {
  DWORD accessType;
  LPWSTR proxy;
  LPWSTR proxyBypass;
};

constexpr DWORD kVqxWinHttpAccessNoProxy = 1;
constexpr DWORD kVqxWinHttpAccessNamedProxy = 3;
constexpr DWORD kVqxWinHttpAutoProxyAutoDetect = 0x1;
constexpr DWORD kVqxWinHttpAutoProxyConfigUrl = 0x2;
constexpr DWORD kVqxWinHttpAutoDetectDhcp = 0x1;
constexpr DWORD kVqxWinHttpAutoDetectDnsA = 0x2;

// Errors a lookup reports through GetLastError.
constexpr DWORD kVqxWinHttpErrorTimeout = 12002;
constexpr DWORD kVqxWinHttpErrorBadAutoProxyScript = 12166;
constexpr DWORD kVqxWinHttpErrorUnableToDownloadScript = 12167;
constexpr DWORD kVqxWinHttpErrorAutoProxyServiceError = 12178;
constexpr DWORD kVqxWinHttpErrorAutodetectionFailed = 12180;

__declspec(dllimport) VqxInternetHandle WINAPI
    WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
__declspec(dllimport) BOOL WINAPI WinHttpCloseHandle(VqxInternetHandle handle);
__declspec(dllimport) BOOL WINAPI
    WinHttpSetTimeouts(VqxInternetHandle handle, int resolve, int connect, int send, int receive);
__declspec(dllimport) BOOL WINAPI
    WinHttpGetIEProxyConfigForCurrentUser(VqxWinHttpUserProxyConfig* config);
__declspec(dllimport) BOOL WINAPI
    WinHttpGetProxyForUrl(VqxInternetHandle session, LPCWSTR url,
                          VqxWinHttpAutoProxyOptions* options, VqxWinHttpProxyInfo* info);
}
