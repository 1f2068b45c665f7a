// Where the system keeps its proxy settings, for the transport's lookup.
#ifndef VQX_PLATFORM_SYSTEM_PROXY_SOURCE_H
#define VQX_PLATFORM_SYSTEM_PROXY_SOURCE_H

namespace vqx::platform {

// True where the proxy environment variables are the system's proxy settings (POSIX). On
// Windows they are not: the user's Internet settings are, which the library does not read yet.
bool proxyFromEnvironmentVariables() noexcept;

}  // namespace vqx::platform

#endif
