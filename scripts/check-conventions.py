#!/usr/bin/env python3
"""Checks the house conventions a compiler does not: one line per finding, `file:line: what is
wrong`, and a non-zero exit when there is any.

  check-conventions.py [ROOT]     (ROOT: the source tree, by default this script's repository)

- Every source file (.h/.cpp/.c of src/, tools/, tests/, bench/, fuzz/) opens with a comment
  that says what it holds.
- Every export defined in src/ (VQX_API ... VQX_CALL name(...) { ... }) runs its work through
  guardCall or guardVoidCall (src/base/boundary.h): no exception may reach a C caller.
- tools/ use the library through its public header only: no header of src/.
- None of the calls in BANNED (below, each with its reason) in src/ and tools/, outside the
  platform layers (src/platform/, tools/common/system_*.cpp), where a system's own call may
  have to live; none of SRC_BANNED in src/.
- No std::call_once or std::once_flag in src/.
- Namespaces follow the layers of src/layers.txt: the bottom layer (platform) and each folder
  of the top layer (the export folders) are in vqx::<folder>, the shared layers between them
  in vqx itself; inside it only unnamed and <name>_detail namespaces.
- src/layers.txt, the one list of the folders of src/ and their layers (CMakeLists.txt and
  scripts/check-layers.sh read it too), names each folder of src/ once, and only those.
- README.md's layout table matches the tree: every path it names exists; every top-level folder
  has a row; every folder of src/ has a row of its own, which names each of its files by stem
  (`rest_handler` for rest_handler.h and .cpp, `random` for random_posix.cpp and random_win.cpp)
  and no stem that is not there; every file directly in src/ and every subfolder of the other
  top-level folders is named somewhere in the table.

Comments and string literals are blanked before code is searched, so a comment may name a banned
call and a string may hold "system(".
"""

import fnmatch
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".cpp", ".c")
COMMENTED_FOLDERS = ("src", "tools", "tests", "bench", "fuzz")
PUBLIC_HEADER = "VantQixRestClient.h"

# Calls nothing of src/ or tools/ may make outside the platform layers, and why.
BANNED = {
    "strcpy": "copies without a bound (use bounded_copy or std::string)",
    "strcat": "appends without a bound (use std::string)",
    "strncpy": "leaves the copy unterminated when it is cut (use bounded_copy)",
    "sprintf": "formats without a bound (use snprintf)",
    "vsprintf": "formats without a bound (use vsnprintf)",
    "gets": "reads without a bound",
    "tolower": "follows the host program's locale (fold ASCII letters only)",
    "toupper": "follows the host program's locale (fold ASCII letters only)",
    "isalpha": "follows the host program's locale (test ASCII letters only)",
    "isalnum": "follows the host program's locale (test ASCII letters only)",
    "isupper": "follows the host program's locale (test ASCII letters only)",
    "islower": "follows the host program's locale (test ASCII letters only)",
    "isspace": "follows the host program's locale (name the ASCII blanks)",
    "strcasecmp": "follows the host program's locale, and the Windows C runtime lacks it",
    "strncasecmp": "follows the host program's locale, and the Windows C runtime lacks it",
    "_stricmp": "follows the host program's locale, and the POSIX C runtime lacks it",
    "rand": "is predictable (random bytes come from the platform's GenerateRandom)",
    "srand": "seeds a predictable generator (random bytes come from GenerateRandom)",
    "system": "runs a shell with the whole environment of the host program",
    "popen": "runs a shell with the whole environment of the host program",
    "strtok": "keeps hidden state that threads calling at once share",
    "atoi": "reports no error: a bad number reads as 0 (use strtol and check the end)",
    "atol": "reports no error: a bad number reads as 0 (use strtol and check the end)",
    "atoll": "reports no error: a bad number reads as 0 (use strtoll and check the end)",
    "atof": "reports no error: a bad number reads as 0 (use strtod and check the end)",
    "localtime": "returns a buffer that threads calling at once share",
    "gmtime": "returns a buffer that threads calling at once share",
    "ctime": "returns a buffer that threads calling at once share",
    "asctime": "returns a buffer that threads calling at once share",
    "alloca": "takes stack without a bound",
}
# Calls the library may never make: it runs inside its caller's process.
SRC_BANNED = {
    "exit": "ends the host program: a library returns a status",
    "_exit": "ends the host program: a library returns a status",
    "_Exit": "ends the host program: a library returns a status",
    "quick_exit": "ends the host program: a library returns a status",
    "abort": "ends the host program: a library returns a status",
}


class Checker:
    def __init__(self, root):
        self.root = root
        self.findings = []
        self.files = self.list_files()

    def report(self, path, line, text):
        self.findings.append(f"{path}:{line}: {text}")

    def list_files(self):
        """The tree's files, relative to the root: git's view when the root is a work tree (so
        build folders and ignored files stay out), every file otherwise."""
        try:
            top = subprocess.run(["git", "-C", self.root, "rev-parse", "--show-toplevel"],
                                 capture_output=True, text=True, check=True).stdout.strip()
            if os.path.realpath(top) == os.path.realpath(self.root):
                out = subprocess.run(["git", "-C", self.root, "ls-files", "-z", "--cached",
                                      "--others", "--exclude-standard"],
                                     capture_output=True, check=True).stdout
                return sorted(p for p in out.decode().split("\0")
                              if p and os.path.isfile(os.path.join(self.root, p)))
        except (OSError, subprocess.CalledProcessError):
            pass
        # Without git (a source archive): every file but hidden ones and the top-level folders
        # .gitignore names ("/build*/").
        ignored = []
        try:
            with open(os.path.join(self.root, ".gitignore"), encoding="utf-8") as f:
                ignored = [t.strip()[1:-1] for t in f
                           if t.strip().startswith("/") and t.strip().endswith("/")]
        except OSError:
            pass
        found = []
        for folder, dirs, names in os.walk(self.root):
            top = os.path.samefile(folder, self.root)
            dirs[:] = [d for d in dirs if not d.startswith(".") and
                       not (top and any(fnmatch.fnmatchcase(d, g) for g in ignored))]
            for name in names:
                found.append(os.path.relpath(os.path.join(folder, name), self.root))
        return sorted(p.replace(os.sep, "/") for p in found)

    def read(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            return f.read()

    def sources(self, *folders):
        return [p for p in self.files
                if p.endswith(SOURCE_SUFFIXES) and p.split("/", 1)[0] in folders]

    # ---- opening comment ------------------------------------------------------------------

    def check_opening_comments(self):
        for path in self.sources(*COMMENTED_FOLDERS):
            lines = self.read(path).splitlines()
            at = next((i for i, text in enumerate(lines) if text.strip()), None)
            if at is None:
                self.report(path, 1, "empty source file")
                continue
            first = lines[at].strip()
            if first.startswith("//"):
                words = first[2:]
            elif first.startswith("/*"):
                words = first[2:].split("*/", 1)[0]
                if "*/" not in first and at + 1 < len(lines):
                    words += " " + lines[at + 1].split("*/", 1)[0].lstrip(" *")
            else:
                self.report(path, at + 1, "opens with no comment that says what the file holds")
                continue
            words = words.split()
            directive = words and re.match(r"(clang-format|NOLINT|IWYU|Copyright)", words[0])
            if len(words) < 3 or directive:
                self.report(path, at + 1,
                            "the opening comment does not say what the file holds")

    # ---- code scans -----------------------------------------------------------------------

    @staticmethod
    def blank_comments_and_strings(text):
        """The text with comments and the insides of string and character literals replaced by
        spaces, newlines kept, so that offsets and line numbers still hold."""
        out = []
        i, n = 0, len(text)

        def blank(piece):
            return re.sub(r"[^\n]", " ", piece)

        while i < n:
            c = text[i]
            if text.startswith("//", i):
                end = text.find("\n", i)
                end = n if end < 0 else end
                out.append(blank(text[i:end]))
                i = end
            elif text.startswith("/*", i):
                end = text.find("*/", i + 2)
                end = n if end < 0 else end + 2
                out.append(blank(text[i:end]))
                i = end
            elif c == "R" and text.startswith('R"', i) and (i == 0 or not
                                                            (text[i - 1].isalnum() or
                                                             text[i - 1] == "_")):
                m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
                if not m:
                    out.append(c)
                    i += 1
                    continue
                close = ")" + m.group(1) + '"'
                end = text.find(close, i + m.end())
                end = n if end < 0 else end + len(close)
                out.append('""' + blank(text[i + 2:end]))
                i = end
            elif c in "\"'":
                if c == "'" and i > 0 and text[i - 1].isalnum():
                    # A digit separator (1'000) or a suffix, not a character literal.
                    out.append(c)
                    i += 1
                    continue
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                out.append(c + blank(text[i + 1:j]) + (c if j < n and text[j] == c else ""))
                i = j + 1 if j < n and text[j] == c else j
            else:
                out.append(c)
                i += 1
        return "".join(out)

    @staticmethod
    def line_of(text, offset):
        return text.count("\n", 0, offset) + 1

    @staticmethod
    def matching(text, at, opening, closing):
        """Offset just past the bracket that closes the one at `at`, or -1."""
        depth = 0
        for i in range(at, len(text)):
            if text[i] == opening:
                depth += 1
            elif text[i] == closing:
                depth -= 1
                if depth == 0:
                    return i + 1
        return -1

    def check_exports(self):
        export = re.compile(r"\bVQX_API\b[^;{}()]*?\bVQX_CALL\s+(\w+)\s*\(")
        for path in self.sources("src"):
            if not path.endswith((".cpp", ".c")):
                continue
            code = self.blank_comments_and_strings(self.read(path))
            for m in export.finditer(code):
                close = self.matching(code, m.end() - 1, "(", ")")
                if close < 0:
                    continue
                rest = code[close:].lstrip()
                if not rest.startswith("{"):
                    continue  # a declaration
                start = len(code) - len(rest)
                end = self.matching(code, start, "{", "}")
                body = code[start:end if end > 0 else len(code)]
                if not re.search(r"\bguard(Void)?Call\s*\(", body):
                    self.report(path, self.line_of(code, m.start()),
                                f"export {m.group(1)} does not run its work through guardCall "
                                "(base/boundary.h): an exception would reach the C caller")

    def check_tool_includes(self):
        folders = {folder for _, folder in self.layer_lines.values()}
        tools_dirs = sorted({os.path.dirname(p) for p in self.files if p.startswith("tools/")})
        include = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
        for path in self.sources("tools"):
            text = self.read(path)
            for m in include.finditer(text):
                target = m.group(2)
                if os.path.basename(target) == PUBLIC_HEADER and target in (
                        PUBLIC_HEADER, "include/" + PUBLIC_HEADER):
                    continue
                line = self.line_of(text, m.start())
                if m.group(1) == "<":
                    if target.split("/", 1)[0] in folders or target.startswith("src/"):
                        self.report(path, line, f"includes <{target}>: the tools use the "
                                    f"library through {PUBLIC_HEADER} only")
                    continue
                here = os.path.dirname(path)
                resolved = {os.path.normpath(os.path.join(d, target)).replace(os.sep, "/")
                            for d in [here] + tools_dirs}
                if not any(r.startswith("tools/") and r in self.file_set for r in resolved):
                    self.report(path, line, f"includes \"{target}\", which is not a header of "
                                f"tools/: the tools use the library through {PUBLIC_HEADER} only")

    def check_banned_calls(self):
        call = re.compile(r"\b(" + "|".join(sorted(set(BANNED) | set(SRC_BANNED))) +
                          r")\s*\(")
        for path in self.sources("src", "tools"):
            if (path.startswith("src/platform/")
                    or re.match(r"tools/common/system_\w+\.cpp$", path)):
                continue
            in_src = path.startswith("src/")
            code = self.blank_comments_and_strings(self.read(path))
            for m in call.finditer(code):
                name = m.group(1)
                if name in SRC_BANNED and not in_src:
                    continue
                before = code[:m.start()].rstrip()
                if before.endswith((".", "->")):
                    continue  # a member of the caller's own
                qualifier = re.search(r"(\w*)\s*::$", before)
                if qualifier and qualifier.group(1) not in ("", "std"):
                    continue  # another namespace's function of that name
                word = re.search(r"(\w+)$", before)
                if word and word.group(1) not in ("return", "throw", "else", "do", "case"):
                    continue  # a declaration of a function of that name, not a call
                reason = BANNED.get(name) or SRC_BANNED[name]
                self.report(path, self.line_of(code, m.start()), f"calls {name}(), which {reason}")

    def check_call_once(self):
        once = re.compile(r"\b(call_once|once_flag)\b")
        for path in self.sources("src"):
            code = self.blank_comments_and_strings(self.read(path))
            for m in once.finditer(code):
                self.report(path, self.line_of(code, m.start()),
                            f"uses std::{m.group(1)}: the Windows DLL keeps native TLS, while "
                            "mingw-w64's libstdc++ keeps call_once's state in emulated TLS "
                            "(use a function-local static)")

    def check_namespaces(self):
        # Which namespace a folder's files belong in follows from its layer: with src/layers.txt
        # at fault (reported already), a folder's place is not known.
        levels = [level for level, _ in self.layer_lines.values()]
        if not levels or not self.layers_sound:
            return
        bottom, top = min(levels), max(levels)
        home = {}  # folder -> (its namespace, what the folder is)
        for level, folder in self.layer_lines.values():
            if level == bottom:
                home[folder] = (f"vqx::{folder}", f"src/{folder}/, the bottom layer,")
            elif level == top:
                home[folder] = (f"vqx::{folder}", f"src/{folder}/, an export folder,")
            else:
                home[folder] = ("vqx", f"src/{folder}/, a shared layer,")
        opening = re.compile(r"\bnamespace\b(\s+[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)?\s*\{")
        for path in self.sources("src"):
            parts = path.split("/")
            if len(parts) < 3 or parts[1] not in home:
                continue
            want, where = home[parts[1]]
            code = self.blank_comments_and_strings(self.read(path))
            open_now = []  # (offset past its closing brace, full name; "" at file scope)
            for m in opening.finditer(code):
                while open_now and open_now[-1][0] <= m.start():
                    open_now.pop()
                end = self.matching(code, m.end() - 1, "{", "}")
                end = len(code) if end < 0 else end
                outer = open_now[-1][1] if open_now else ""
                name = re.sub(r"\s+", "", m.group(1) or "")
                full = (f"{outer}::{name}" if outer else name) if name else outer
                open_now.append((end, full))
                if not name or full == want:
                    continue
                line = self.line_of(code, m.start())
                if outer == want:
                    if re.fullmatch(r"[A-Za-z_]\w*_detail", name):
                        continue
                    self.report(path, line, f"opens namespace {full}: inside {want} only "
                                "unnamed and <name>_detail namespaces (docs/conventions.md, "
                                "\"Names\")")
                elif not outer:
                    self.report(path, line, f"opens namespace {full}, but {where} is in "
                                f"namespace {want} (docs/conventions.md, \"Names\")")

    # ---- the folders of src/ --------------------------------------------------------------

    def read_layers(self):
        self.layer_lines = {}
        path = "src/layers.txt"
        if path not in self.file_set:
            self.report(path, 1, "missing: the list of the folders of src/ and their layers")
            return
        seen = {}
        for number, text in enumerate(self.read(path).splitlines(), 1):
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            m = re.fullmatch(r"([0-9]+) ([a-z_]+)", text.strip())
            if not m:
                self.report(path, number, f"\"{text}\" is not \"<layer> <folder>\"")
                continue
            folder = m.group(2)
            if folder in seen:
                self.report(path, number, f"src/{folder}/ is listed twice (line {seen[folder]})")
                continue
            seen[folder] = number
            self.layer_lines[number] = (int(m.group(1)), folder)
        present = {p.split("/")[1] for p in self.files if p.startswith("src/") and p.count("/") > 1}
        for number, (_, folder) in self.layer_lines.items():
            if folder not in present:
                self.report(path, number, f"src/{folder}/ is listed but not in the tree")
        for folder in sorted(present - set(seen)):
            self.report(path, 1, f"src/{folder}/ is in the tree but has no layer here")

    # ---- README.md's layout table ---------------------------------------------------------

    @staticmethod
    def stem(name):
        base = name.rsplit(".", 1)[0]
        return re.sub(r"_(posix|win)$", "", base)

    def check_readme_layout(self):
        path = "README.md"
        if path not in self.file_set:
            self.report(path, 1, "missing: the layout table lives there")
            return
        lines = self.read(path).splitlines()
        try:
            start = next(i for i, t in enumerate(lines) if t.strip() == "## Layout")
        except StopIteration:
            self.report(path, 1, "has no \"## Layout\" section")
            return
        rows = []  # (line number, paths of the first column, tokens of the row)
        for i in range(start + 1, len(lines)):
            text = lines[i].strip()
            if text.startswith("## "):
                break
            if not text.startswith("|"):
                if rows:
                    break
                continue
            cells = [c.strip() for c in text.strip("|").split("|")]
            if len(cells) < 2 or set(cells[0]) <= set("-: ") or cells[0] == "Path":
                continue
            rows.append((i + 1, re.findall(r"`([^`]+)`", cells[0]),
                         re.findall(r"`([^`]+)`", " | ".join(cells[1:]))))
        if not rows:
            self.report(path, start + 1, "the Layout section has no table")
            return
        table_line = rows[0][0]
        dirs = {os.path.dirname(p) for p in self.files}
        dirs |= {d.rsplit("/", k)[0] for d in list(dirs) for k in range(1, d.count("/") + 1)}

        def exists(p):
            p = p.rstrip("/")
            return p in self.file_set or p in dirs

        named = set()  # every path the table names, folders without their slash
        for number, paths, tokens in rows:
            for p in paths:
                if not exists(p):
                    self.report(path, number, f"the layout table names {p}, which is not in "
                                "the tree")
                named.add(p.rstrip("/"))
            for p in tokens:
                top = p.split("/", 1)[0]
                if "/" in p and any(q.rstrip("/").split("/", 1)[0] == top for q in paths):
                    if not exists(p):
                        self.report(path, number, f"the row of {paths[0]} names {p}, which "
                                    "is not in the tree")
                    named.add(p.rstrip("/"))

        tops = sorted({p.split("/", 1)[0] for p in self.files if "/" in p and not p.startswith(".")})
        for top in tops:
            if not any(n == top or n.startswith(top + "/") for n in named):
                self.report(path, table_line, f"{top}/ is in the tree but the layout table has "
                            "no row for it")

        # src/: a row per folder, naming each file of it by stem.
        row_of = {}
        for number, paths, tokens in rows:
            for p in paths:
                parts = p.rstrip("/").split("/")
                if len(parts) == 2 and parts[0] == "src" and p.endswith("/"):
                    row_of[parts[1]] = (number, tokens)
        stems = {}
        for p in self.files:
            parts = p.split("/")
            if parts[0] != "src":
                continue
            if len(parts) == 2:
                if p not in named:
                    self.report(path, table_line, f"{p} is in the tree but the layout table "
                                "does not name it")
            elif len(parts) == 3:
                stems.setdefault(parts[1], {}).setdefault(self.stem(parts[2]), []).append(p)
        for folder in sorted(stems):
            if folder not in row_of:
                self.report(path, table_line, f"src/{folder}/ is in the tree but the layout "
                            "table has no row of its own for it")
                continue
            number, tokens = row_of[folder]
            mentioned = {t for t in tokens if re.fullmatch(r"[a-z][a-z0-9_]*", t)}
            for stem in sorted(set(stems[folder]) - mentioned):
                self.report(path, number, f"{stems[folder][stem][0]} is in the tree but the row "
                            f"of src/{folder}/ does not name `{stem}`")
            for stem in sorted(mentioned - set(stems[folder])):
                self.report(path, number, f"the row of src/{folder}/ names `{stem}`, but "
                            f"src/{folder}/ has no file of that name")

        # The other top-level folders: each subfolder named somewhere in the table.
        for top in tops:
            if top == "src":
                continue
            subs = sorted({p.split("/")[1] for p in self.files
                           if p.startswith(top + "/") and p.count("/") > 1})
            for sub in subs:
                if f"{top}/{sub}" not in named:
                    self.report(path, table_line, f"{top}/{sub}/ is in the tree but the layout "
                                "table does not name it")

    def run(self):
        self.file_set = set(self.files)
        self.read_layers()
        self.layers_sound = not self.findings
        self.check_opening_comments()
        self.check_exports()
        self.check_tool_includes()
        self.check_banned_calls()
        self.check_call_once()
        self.check_namespaces()
        self.check_readme_layout()
        return self.findings


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(here)
    findings = Checker(root).run()
    for line in findings:
        print(line)
    if findings:
        print(f"check-conventions: {len(findings)} finding(s)")
        return 1
    print("check-conventions: the sources follow the house conventions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
