// ThreadSanitizer's suppressions for the suites, built into each suite of a thread-sanitized
// build. OpenSSL is not instrumented: TSan sees the memory it reads and frees through the
// intercepted calls (memcpy, free) but not the atomic reference counts that order them, so a
// TLS session shared between connections (one thread resumes it while another drops the last
// reference) is reported as a race although the count orders the two. Only reports with an
// OpenSSL frame are suppressed; races in the library's own code still fail the run.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcrypto.so\n"
         "race:libssl.so\n";
}
