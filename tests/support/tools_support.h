// What the tools' suites share: the accounts the emulator is started with, running a program
// of the build, the owner-only check of the files the tools write, and the checks of the
// layout `vqx --json` prints.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace vqxtest {

constexpr char kUser[] = "alice@example.test";
constexpr char kColleague[] = "bob@example.test";
constexpr char kOutsider[] = "carol@example.test";
constexpr char kPassword[] = "correct horse";
constexpr char kCustomer[] = "demo-customer";
constexpr char kDomain[] = "demo-domain";

using ProcessResult = ProgramResult;

// Runs a program of the build with `input` on standard input (never a terminal, so it cannot
// prompt), collecting its output; stopped after `limitSeconds`.
ProcessResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                  int limitSeconds = 60, const std::string& input = "");

#if !defined(_WIN32)
// argv of `texts`, for execv; the texts must outlive it.
std::vector<char*> cStrings(std::vector<std::string>& texts);
#endif

bool underWine();

// Whether only the file's owner may read or change it: mode 0600, or on Windows a protected
// ACL (nothing inherited) with one entry, which allows the user running the suite.
::testing::AssertionResult onlyOwnerMayRead(const std::string& path);

// The check above where it can be made: Wine 8.0 keeps no ACL, it turns the one entry into
// Unix mode bits (owner and group) and reports a DACL made from those.
void expectOnlyOwnerMayRead(const std::string& path);

// A whole JSON document; a text that is not one is a test failure.
Json::Value parseJson(const std::string& text);

// Whether a member name is what a script types after a dot: snake_case, nothing else.
bool snakeCase(const std::string& name);

// The layout of `vqx --json`, checked line by line without the tool's own writer: one
// document, two spaces of indent per level, `"name": value`, a nested object or array opening
// on its member's line, `{}` and `[]` when empty, a comma after every entry but the last, one
// line feed at the end. Returns the member names of each object in order, by path ("" for the
// root, "result", "result.documents[0]"); every fault is a test failure.
std::map<std::string, std::vector<std::string>> checkLayout(const std::string& text);

}  // namespace vqxtest
