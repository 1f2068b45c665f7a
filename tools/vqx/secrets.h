// Passwords for vqx: taken from an environment variable or read from the terminal without
// echo, never from the command line (where every user of the machine can read them).
#pragma once

#include <cstddef>
#include <string>

namespace vqxcli {

// Overwrites the bytes in a way the compiler may not drop.
void wipe(void* data, size_t size);
void wipe(std::string& text);

// The value of `envName` when set and not empty; otherwise, when standard input is a terminal,
// a line read after `prompt` with echo off. Returns false (with the reason in *problem) when
// neither is available.
bool readSecret(const char* envName, const std::string& prompt, std::string& secret,
                std::string* problem);

// The first line of standard input (--password-stdin); false with the reason in *problem when
// standard input ends before any byte.
bool readSecretLine(std::string& secret, std::string* problem);

}  // namespace vqxcli
