// A CallerBlocks for the settings readers that keeps account of every block it hands out and
// can refuse one of them: the readers must leave exactly the record's pointers allocated.
#pragma once

#include <cstdlib>
#include <set>

#include "fuzz_check.h"
#include "settings/settings_readers.h"

namespace vqxfuzz {

class AccountedBlocks : public vqx::CallerBlocks {
 public:
  // refuse: the 1-based number of the allocation that fails; 0 refuses none.
  explicit AccountedBlocks(unsigned refuse) : refuse_(refuse) {}

  char* allocate(std::size_t bytes) noexcept override {
    ++requests_;
    if (requests_ == refuse_) return nullptr;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block != nullptr) live_.insert(block);
    return block;
  }
  void release(char* block) noexcept override {
    FUZZ_CHECK(live_.erase(block) == 1);  // only blocks of this reader are ever released
    std::free(block);
  }

  // Every block still out must be one of the record's pointers, and each of those one of ours.
  void expectOnlyRecordBlocks(const ClientSettings& settings) const {
    std::set<char*> held;
    for (char* text : {settings.htmlHeader, settings.emailTemplate, settings.featureFlags}) {
      if (text == nullptr) continue;
      FUZZ_CHECK(live_.count(text) == 1);
      held.insert(text);
    }
    FUZZ_CHECK(held.size() == live_.size());
  }

  void releaseRecord(ClientSettings& settings) {
    for (char** text : {&settings.htmlHeader, &settings.emailTemplate, &settings.featureFlags}) {
      if (*text != nullptr) release(*text);
      *text = nullptr;
    }
  }

 private:
  unsigned refuse_;
  unsigned requests_ = 0;
  std::set<char*> live_;
};

// Pointers the caller left in the record: a reader must overwrite them, never free them.
inline void fillWithCallerPointers(ClientSettings& settings) {
  static char callerText[] = "caller's earlier block";
  std::memset(&settings, 0x5A, sizeof settings);
  settings.htmlHeader = callerText;
  settings.emailTemplate = callerText;
  settings.featureFlags = callerText;
}

inline void expectTerminatedTexts(const ClientSettings& settings) {
  FUZZ_CHECK(terminated(settings.publicKey));
  FUZZ_CHECK(terminated(settings.publicKeyId));
  FUZZ_CHECK(terminated(settings.apiBaseUrl));
  FUZZ_CHECK(terminated(settings.authUrl));
  FUZZ_CHECK(terminated(settings.customerId));
  FUZZ_CHECK(terminated(settings.domainId));
  FUZZ_CHECK(terminated(settings.docviewBaseUrl));
  // The copies leave the last byte of the wide fields unused.
  FUZZ_CHECK(std::strlen(settings.publicKey) <= 1022);
  FUZZ_CHECK(std::strlen(settings.publicKeyId) <= 126);
  FUZZ_CHECK(std::strlen(settings.apiBaseUrl) <= 1022);
  FUZZ_CHECK(std::strlen(settings.authUrl) <= 1022);
  FUZZ_CHECK(std::strlen(settings.docviewBaseUrl) <= 1022);
}

}  // namespace vqxfuzz
