// The calls of the tools that differ between operating systems, gathered here so that a port
// touches one file per system (system_posix.cpp, system_win.cpp; secrets.cpp has the
// terminal's). vqx and the emulator both use it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct sockaddr_storage;

namespace vqxcli {

bool fileExists(const std::string& path);
bool fileReadable(const std::string& path);
// A relative path as seen from the working folder; the path unchanged if that is unknown.
std::string absolutePath(const std::string& path);
// A TCP connection to host:port made within `seconds`, with reads and writes limited to that
// too; -1 when there is none.
int connectWithin(const std::string& host, const std::string& port, int seconds);
void closeSocket(int fd);
// The operating system's text for the last failed call (errno, or GetLastError on Windows).
std::string lastSystemError();

// Writes `text` to a file only its owner can read (mode 0600; on Windows an ACL naming only the
// user), beside `path` first and then moved over it, so that a reader never sees half of it
// and a failure keeps the old file. On failure lastSystemError() says why.
bool writePrivateFile(const std::string& path, const std::string& text);

// A file lines are appended to, readable by its owner only; one that existed before keeps its
// lines but loses any wider access.
class PrivateAppendFile {
 public:
  PrivateAppendFile() = default;
  ~PrivateAppendFile();
  PrivateAppendFile(const PrivateAppendFile&) = delete;
  PrivateAppendFile& operator=(const PrivateAppendFile&) = delete;
  bool open(const std::string& path);  // lastSystemError() says why not
  bool isOpen() const;
  bool append(const std::string& text);  // all of it, or false
  void close();

 private:
  intptr_t handle_ = -1;
};

// A new folder only the user can enter, in the user's temporary folder (TMPDIR or /tmp; on
// Windows GetTempPath, never a fixed path); empty on failure.
std::string makePrivateTemporaryFolder(const std::string& prefix);
bool removeEmptyFolder(const std::string& path);
// A new folder (on POSIX mode 0700); false when it cannot be made or is there already.
bool makeFolder(const std::string& path);
// The names of the plain files in `folder` ending in `suffix`, sorted; false when the folder
// cannot be read.
bool filesInFolder(const std::string& folder, const std::string& suffix,
                   std::vector<std::string>* names);
// The folder part of `path` (up to its last separator), empty when it has none.
std::string folderOf(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);

// Standard output and error carry the bytes written, on Windows too (no CR before each LF):
// a script reading --json or -w output sees the same text everywhere.
void writeStandardStreamsAsIs();
// Standard error is a terminal (on Windows a console) a person watches, not a file or a pipe.
bool standardErrorIsTerminal();

bool utcTime(std::time_t seconds, std::tm* utc);
int64_t currentProcessId();

// What the device registration reports by default: a stable id of the machine (empty when
// there is none), its name, the system's name and version.
std::string machineId();
std::string machineName();
void systemNameAndVersion(std::string* name, std::string* version);

// The 4 or 16 bytes of a numeric IPv4 or IPv6 address; false for anything else.
bool parseIpAddress(const std::string& text, unsigned char bytes[16], bool* isV6);
// `storage` filled with a numeric IPv4 or IPv6 address and a port, for the system's socket
// calls; its length, or 0 when `address` is not numeric.
int socketAddressOf(const std::string& address, int port, sockaddr_storage* storage);
// Why a listener on address:port cannot be made, found by trying once more on a socket of our
// own (the HTTP server reports only false).
std::string whyCannotListen(const std::string& address, int port);
// A TCP listener on a numeric loopback address and a port the system picks (*port); -1 with
// lastSystemError() on failure. Close it with closeSocket.
int listenOnFreePort(const std::string& address, int* port);
// The next connection to `listener` within `milliseconds` (-1 when none came), its reads and
// writes limited to `ioSeconds` each.
int acceptWithin(int listener, int milliseconds, int ioSeconds);

// Options for a listening socket: no other listener may share its port.
void setExclusiveListenerOptions(intptr_t socket);

// What the emulator's connection faults do to a connection its HTTP server holds (the server
// hands its handlers no socket): find it by its two ports, then end it one way or another.
// Where a system cannot, connectionFaultsAvailable() is false and the faults are refused.
bool connectionFaultsAvailable();
// The server's socket of the TCP connection between localPort and remotePort; -1 if none.
intptr_t findConnection(int localPort, int remotePort);
enum class ConnectionEnd { kReset, kClose };
// Sends `raw` (may be empty) as it is, then ends the connection: a reset (RST) or a close
// (FIN). The socket stays open for its owner, whose further writes fail.
void endConnection(intptr_t socket, const std::string& raw, ConnectionEnd how);

// Stop requests of the console: SIGINT and SIGTERM on POSIX, Ctrl-C, Ctrl-Break and closing
// the console on Windows. prepareStopRequests() before any thread starts (POSIX threads
// inherit the blocked signals), then waitForStopRequest() blocks until one arrives.
void prepareStopRequests();
void waitForStopRequest();
// How a user sends one, for a program's start-up text.
const char* stopRequestKeys();

}  // namespace vqxcli
