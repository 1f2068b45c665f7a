#!/usr/bin/env python3
"""scripts/check-conventions.py on small trees made here: a clean tree passes, and each kind of
finding, put into a copy of it, is reported as exactly the expected lines with a non-zero exit.

  check_conventions_test.py CHECKER
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = None

README = """# Fixture

## Layout

| Path | What it holds |
|---|---|
| `include/` | the public header |
| `src/layers.txt`, `src/exports.map` | the layers, the export list |
| `src/platform/` | `random`, `heap_block` and `secure_wipe` |
| `src/base/` | `boundary` and `bounded_copy` |
| `src/frame/` | `library_exports` |
| `tools/` | `tools/vqx/` the command line, `tools/common/` what the tools share |
| `tests/` | the suites |

## Next
"""

# The clean tree: every convention kept, and the look-alikes the checker must let pass (a
# banned call in a comment, a string and the platform layers, a member of that name, a
# declaration of an export; unnamed and _detail namespaces, a using-directive, an alias, a
# namespace in a comment).
CLEAN = {
    "README.md": README,
    "include/VantQixRestClient.h": "/* The public header of the fixture. */\n",
    "src/layers.txt": "# <layer> <folder>\n0 platform\n1 base\n3 frame\n",
    "src/exports.map": "{ global: library_exports; local: *; };\n",
    "src/platform/random_posix.cpp":
        "// Random bytes on POSIX, for the fixture.\n"
        "#include <cstdlib>\nint draw() { return rand(); }\n",
    "src/platform/random_win.cpp": "// Random bytes on Windows, for the fixture.\n",
    "src/platform/heap_block.h": "/* The usable size of a heap block,\n * for the fixture. */\n"
        "namespace vqx::platform {\n"
        "namespace {\n"
        "int held;\n"
        "}  // namespace\n"
        "unsigned long usableSize(void* block);\n"
        "}  // namespace vqx::platform\n",
    "src/platform/secure_wipe.h":
        "// The fixture's wipe.\n#pragma once\n"
        "namespace vqx::platform {\nvoid secureWipe(void* data, unsigned long size);\n}\n",
    "src/base/boundary.h":
        "// The C boundary guard of the fixture.\n#pragma once\n"
        "namespace vqx {\n"
        "namespace boundary_detail {\n"
        "}  // namespace boundary_detail  (not namespace wrong {)\n"
        "namespace fs = std::filesystem;\n"
        "}  // namespace vqx\n"
        "using namespace vqx;\n",
    "src/base/bounded_copy.cpp":
        "// The bounded copy of the fixture; never strcpy( or sprintf( here.\n"
        "#include <string>\n"
        "struct Stream { int system(int) { return 0; } };\n"
        "int copy(Stream& s, Stream* p) {\n"
        "  const char* text = \"system(\\\"ls\\\") and 'rand()'\";\n"
        "  (void)text;\n"
        "  return s.system(1) + p->system(2) + other::atoi(3);\n"
        "}\n",
    "src/frame/library_exports.cpp":
        "// The fixture's exports.\n"
        "#include \"base/boundary.h\"\n"
        "extern \"C\" VQX_API int VQX_CALL declared(void);\n"
        "extern \"C\" VQX_API int VQX_CALL guarded(const char* text) {\n"
        "  if (text == nullptr) return -102;\n"
        "  return vqx::guardCall([&] { return work(text); });\n"
        "}\n"
        "extern \"C\" {\n"
        "VQX_API void VQX_CALL quiet(void) {\n"
        "  vqx::guardVoidCall([] { stop(); });\n"
        "}\n"
        "}\n"
        "namespace vqx::frame {\n"
        "int work(const char* text) { return text[0]; }\n"
        "}  // namespace vqx::frame\n",
    "tools/vqx/main.cpp":
        "// The fixture's command line.\n"
        "#include <VantQixRestClient.h>\n"
        "#include <curl/curlver.h>\n"
        "\n"
        "#include \"VantQixRestClient.h\"\n"
        "#include \"options.h\"\n"
        "#include \"../vqx/options.h\"\n"
        "int main() { return 0; }\n",
    "tools/vqx/options.h": "// The fixture's command-line options.\n#pragma once\n",
    "tools/common/system_posix.cpp":
        "// What differs between the systems, POSIX side.\n"
        "#include <cstdio>\nvoid run() { popen(\"true\", \"r\"); std::system(\"true\"); }\n",
    "tests/base_test.cpp": "// The fixture's base suite.\n",
    # A build folder, which the tree without git leaves out by .gitignore.
    ".gitignore": "/build*/\n",
    "build-x/src/generated.cpp": "int generated;\n",
}


def add(name, text):
    return lambda root: write(root, name, text)


def write(root, name, text):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def replace(name, old, new):
    def change(root):
        path = os.path.join(root, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        assert old in text, (name, old)
        write(root, name, text.replace(old, new))
    return change


def remove(name):
    return lambda root: os.remove(os.path.join(root, name))


# name, change to the clean tree, the findings it must give (and no other).
CASES = [
    ("source file without an opening comment",
     replace("src/base/bounded_copy.cpp", "// The bounded copy of the fixture; never strcpy( or "
             "sprintf( here.\n", "\n#include <cstring>\n"),
     ["src/base/bounded_copy.cpp:2: opens with no comment that says what the file holds"]),
    ("opening comment that says nothing",
     replace("tests/base_test.cpp", "// The fixture's base suite.", "// clang-format off"),
     ["tests/base_test.cpp:1: the opening comment does not say what the file holds"]),
    ("export outside guardCall",
     replace("src/frame/library_exports.cpp", "  return vqx::guardCall([&] { return work(text); "
             "});\n", "  return work(text);\n"),
     ["src/frame/library_exports.cpp:4: export guarded does not run its work through guardCall "
      "(base/boundary.h): an exception would reach the C caller"]),
    ("void export outside guardVoidCall",
     replace("src/frame/library_exports.cpp", "  vqx::guardVoidCall([] { stop(); });\n",
             "  stop();\n"),
     ["src/frame/library_exports.cpp:9: export quiet does not run its work through guardCall "
      "(base/boundary.h): an exception would reach the C caller"]),
    ("tool including a header of src/",
     replace("tools/vqx/main.cpp", "#include \"options.h\"\n",
             "#include \"options.h\"\n#include \"base/boundary.h\"\n#include <base/boundary.h>\n"),
     ["tools/vqx/main.cpp:7: includes \"base/boundary.h\", which is not a header of tools/: the "
      "tools use the library through VantQixRestClient.h only",
      "tools/vqx/main.cpp:8: includes <base/boundary.h>: the tools use the library through "
      "VantQixRestClient.h only"]),
    ("tool including a header by a path out of tools/",
     replace("tools/vqx/main.cpp", "#include \"options.h\"\n",
             "#include \"../../src/base/boundary.h\"\n"),
     ["tools/vqx/main.cpp:6: includes \"../../src/base/boundary.h\", which is not a header of "
      "tools/: the tools use the library through VantQixRestClient.h only"]),
    ("banned calls in src/ and tools/",
     replace("src/base/bounded_copy.cpp", "  (void)text;\n",
             "  (void)text; char b[4]; std::strcpy(b, text); ::sprintf(b, \"%d\", 1);\n"
             "  return std::tolower(text[0]) + abort();\n"),
     ["src/base/bounded_copy.cpp:6: calls strcpy(), which copies without a bound (use "
      "bounded_copy or std::string)",
      "src/base/bounded_copy.cpp:6: calls sprintf(), which formats without a bound (use "
      "snprintf)",
      "src/base/bounded_copy.cpp:7: calls tolower(), which follows the host program's locale "
      "(fold ASCII letters only)",
      "src/base/bounded_copy.cpp:7: calls abort(), which ends the host program: a library "
      "returns a status"]),
    ("banned call in a tool outside its platform layer",
     replace("tools/vqx/main.cpp", "int main() { return 0; }",
             "int main() { srand(1); return system(\"ls\") + std::exit(0); }"),
     ["tools/vqx/main.cpp:8: calls srand(), which seeds a predictable generator (random bytes "
      "come from GenerateRandom)",
      "tools/vqx/main.cpp:8: calls system(), which runs a shell with the whole environment of "
      "the host program"]),
    ("std::call_once in src/",
     replace("src/base/boundary.h", "#pragma once\n",
             "#pragma once\n#include <mutex>\nstatic std::once_flag flag;\n"),
     ["src/base/boundary.h:4: uses std::once_flag: the Windows DLL keeps native TLS, while "
      "mingw-w64's libstdc++ keeps call_once's state in emulated TLS (use a function-local "
      "static)"]),
    ("shared layer in a namespace of its own",
     replace("src/base/boundary.h", "namespace vqx {\n", "namespace vqx::base {\n"),
     ["src/base/boundary.h:3: opens namespace vqx::base, but src/base/, a shared layer, is in "
      "namespace vqx (docs/conventions.md, \"Names\")"]),
    ("export folder in the shared namespace",
     replace("src/frame/library_exports.cpp", "namespace vqx::frame {\n", "namespace vqx {\n"),
     ["src/frame/library_exports.cpp:13: opens namespace vqx, but src/frame/, an export folder, "
      "is in namespace vqx::frame (docs/conventions.md, \"Names\")"]),
    ("platform layer in the shared namespace, the name nested",
     replace("src/platform/heap_block.h", "namespace vqx::platform {\n",
             "namespace vqx {\nnamespace platform {\n}\n"),
     ["src/platform/heap_block.h:3: opens namespace vqx, but src/platform/, the bottom layer, "
      "is in namespace vqx::platform (docs/conventions.md, \"Names\")"]),
    ("platform name declared outside the platform layer",
     add("src/base/bounded_copy.h", "// The bounded copy's declarations.\n#pragma once\n"
         "namespace vqx {\n}\nnamespace vqx::platform {\nvoid secureWipe();\n}\n"),
     ["src/base/bounded_copy.h:5: opens namespace vqx::platform, but src/base/, a shared layer, "
      "is in namespace vqx (docs/conventions.md, \"Names\")"]),
    ("named namespace inside the layer's that is not a detail",
     replace("src/base/boundary.h", "namespace boundary_detail {", "namespace boundary {"),
     ["src/base/boundary.h:4: opens namespace vqx::boundary: inside vqx only unnamed and "
      "<name>_detail namespaces (docs/conventions.md, \"Names\")"]),
    ("folder of src/ without a layer",
     replace("src/layers.txt", "3 frame\n", ""),
     ["src/layers.txt:1: src/frame/ is in the tree but has no layer here"]),
    ("layer of a folder that is not there, and a line of the wrong form",
     replace("src/layers.txt", "3 frame\n", "3 frame\n3 documents\nthree generic\n"),
     ["src/layers.txt:5: src/documents/ is listed but not in the tree",
      "src/layers.txt:6: \"three generic\" is not \"<layer> <folder>\""]),
    ("layout table naming a path that is gone",
     replace("README.md", "| `tests/` | the suites |", "| `tests/` | the suites |\n"
             "| `docs/` | nothing |"),
     ["README.md:14: the layout table names docs/, which is not in the tree"]),
    ("layout table without a top-level folder",
     replace("README.md", "| `tests/` | the suites |\n", ""),
     ["README.md:7: tests/ is in the tree but the layout table has no row for it"]),
    ("src/ file the table does not name",
     add("src/base/secret_string.h", "// The fixture's secret string.\n"),
     ["README.md:10: src/base/secret_string.h is in the tree but the row of src/base/ does not "
      "name `secret_string`"]),
    ("src/ file the table still names after it moved",
     remove("src/platform/heap_block.h"),
     ["README.md:9: the row of src/platform/ names `heap_block`, but src/platform/ has no "
      "file of that name"]),
    ("folder of src/ without a row of its own",
     replace("README.md", "| `src/frame/` | `library_exports` |\n", ""),
     ["README.md:7: src/frame/ is in the tree but the layout table has no row of its own for "
      "it"]),
    ("file directly in src/ the table does not name",
     replace("README.md", "`src/layers.txt`, `src/exports.map`", "`src/layers.txt`"),
     ["README.md:7: src/exports.map is in the tree but the layout table does not name it"]),
    ("subfolder of another top-level folder the table does not name",
     add("tools/emulator/main.cpp", "// The fixture's emulator.\n"),
     ["README.md:7: tools/emulator/ is in the tree but the layout table does not name it"]),
    ("row naming a subfolder that is gone",
     replace("README.md", "`tools/vqx/` the command line", "`tools/vqx/`, `tools/old/`"),
     ["README.md:12: the row of tools/ names tools/old/, which is not in the tree"]),
]


def run(root):
    done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                          timeout=60)
    lines = done.stdout.splitlines()
    return done.returncode, lines


class ConventionsChecker(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vqx-conventions-")
        self.addCleanup(shutil.rmtree, self.root)
        for name, text in CLEAN.items():
            write(self.root, name, text)

    def test_clean_tree_passes(self):
        status, lines = run(self.root)
        self.assertEqual(lines, ["check-conventions: the sources follow the house conventions"])
        self.assertEqual(status, 0)

    def test_each_finding(self):
        for name, change, expected in CASES:
            with self.subTest(name):
                root = os.path.join(self.root, "case")
                shutil.copytree(self.root, root, ignore=shutil.ignore_patterns("case"))
                try:
                    change(root)
                    status, lines = run(root)
                    findings = [line.replace(root + os.sep, "") for line in lines[:-1]]
                    self.assertEqual(sorted(findings), sorted(expected))
                    self.assertEqual(lines[-1], f"check-conventions: {len(expected)} finding(s)")
                    self.assertEqual(status, 1)
                finally:
                    shutil.rmtree(root)


if __name__ == "__main__":
    CHECKER = sys.argv.pop(1)
    unittest.main(verbosity=2)
