#!/usr/bin/env python3
"""Lists the C++ source files and the functions that have grown past the house limits.

    sizes.py [--file-lines N] [--function-lines N] DIR...

A file counts its lines as wc -l does. A function counts from the first line of its signature to
its closing brace; lambdas and local classes count with the function they sit in. The scan strips
comments, string and character literals and preprocessor lines, then follows the braces, so it
needs no compiler and no build; what it cannot see is code that a macro expands into.
Exit status 0 always: the lists are for reading (a function that is a table of data may rightly
be long).
"""

import argparse
import os
import re
import sys

EXTENSIONS = (".cpp", ".h", ".hpp", ".cc", ".c")
# What may follow a function's parameter list before its body opens.
TRAILER = re.compile(
    r"^(\s*(const|volatile|noexcept(\s*\([^()]*\))?|override|final|mutable|&&|&|throw\s*\(\s*\)"
    r"|->[^{;]*|requires[^{;]*))*\s*$"
)
CLASS_HEAD = re.compile(r"^(template\s*<.*>\s*)?(typedef\s+)?(class|struct|union|enum)\b", re.S)
ACCESS = re.compile(r"^\s*((public|protected|private|signals|Q_SIGNALS|Q_SLOTS)(\s+(slots|Q_SLOTS))?\s*:(?!:)\s*)+")


def strip(text):
    """The text with comments, literals and preprocessor lines blanked; newlines stay."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == '"' or c == "'":
            prev = text[i - 1] if i else ""
            if c == "'" and (prev.isalnum() or prev == "_"):
                # A digit separator (1'000) or a prefix letter of a character literal (u8'a').
                j = i - 1
                while j >= 0 and (text[j].isalnum() or text[j] == "_"):
                    j -= 1
                if text[j + 1].isdigit():
                    i += 1
                    continue
            raw = c == '"' and re.search(r"(?:\b|^)(u8|u|U|L)?R$", text[max(0, i - 3) : i])
            if raw:
                close = text.find("(", i)
                delim = ")" + text[i + 1 : close] + '"'
                end = text.find(delim, close)
                end = n if end < 0 else end + len(delim)
            else:
                end = i + 1
                while end < n and text[end] != c and text[end] != "\n":
                    end += 2 if text[end] == "\\" else 1
                end += 1
            out.append(c + "\n" * text.count("\n", i, end) + c)
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(text):
    """(name, first line, last line) for every function body at namespace or class scope."""
    code = strip(text)
    found = []
    stack = []  # kinds: "ns", "class", "func", "data", "init", "expr"
    head, head_line = [], None
    line = 1
    open_func = []  # (name, first line) per open "func"
    for c in code:
        if c == "\n":
            line += 1
            if head:
                head.append(" ")
            continue
        outer = not stack or stack[-1] in ("ns", "class")
        if c == "{":
            if not outer:
                stack.append("inner")
                continue
            kind, name = classify("".join(head))
            stack.append(kind)
            if kind == "init":
                head.append("{")
                continue
            if kind == "func":
                open_func.append((name, head_line if head_line is not None else line))
            head, head_line = [], None
        elif c == "}":
            kind = stack.pop() if stack else "ns"
            if kind == "func":
                name, first = open_func.pop()
                found.append((name, first, line))
            if kind == "init":
                head.append("}")
            elif not stack or stack[-1] in ("ns", "class"):
                head, head_line = [], None
        elif outer:
            if c == ";":
                head, head_line = [], None
            else:
                if head_line is None and not c.isspace():
                    head_line = line
                if head_line is not None:
                    head.append(c)
    return found


def classify(head):
    """What a brace at namespace or class scope opens, and the function's name if it is one."""
    h = ACCESS.sub("", " ".join(head.split()))
    if re.match(r"^(inline\s+)?namespace\b", h) or re.match(r'^extern\s*"', h):
        return "ns", None
    if CLASS_HEAD.match(h):
        return "class", None
    depth, last_close, first_open = 0, -1, -1
    for i, c in enumerate(h):
        if c == "(":
            if depth == 0 and first_open < 0:
                first_open = i
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                last_close = i
    if depth != 0:
        return "expr", None  # a lambda or a braced value inside a call
    if last_close < 0:
        return "data", None
    # A constructor's initializer list: a member's braces, or the body after the last member.
    init = re.search(r"\)\s*(noexcept\s*)?:(?!:)", h)
    if init and not h.rstrip().endswith((")", "}")):
        return "init", None
    rest = h[last_close + 1 :]
    if not init and not TRAILER.match(rest):
        return "data", None
    return "func", name_of(h, init.start() if init else None)


def name_of(h, init_at):
    """A short name for a function from its head: Class::Name, or a test macro with its args."""
    sig = h if init_at is None else h[: init_at + 1]
    m = re.search(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(([^()]*)\)", sig)
    if m:
        return "%s(%s)" % (m.group(1), " ".join(m.group(2).split()))
    depth = 0
    for i, c in enumerate(sig):
        if c == "(":
            if depth == 0:
                before = sig[:i].rstrip()
                m = re.search(r"((?:[A-Za-z_]\w*\s*(?:<[^<>()]*>)?\s*::\s*)*~?(?:operator\s*\S+?|[A-Za-z_]\w*))$", before)
                if m:
                    return re.sub(r"\s+", "", m.group(1))
                if before.endswith("]"):
                    return "lambda"
            depth += 1
        elif c == ")":
            depth -= 1
    return sig[:40]


def scan(dirs):
    files, funcs = [], []
    for d in dirs:
        for root, _, names in os.walk(d):
            for name in sorted(names):
                if not name.endswith(EXTENSIONS):
                    continue
                path = os.path.normpath(os.path.join(root, name))
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                files.append((path, text.count("\n")))
                for fname, first, last in functions(text):
                    funcs.append((path, fname, first, last - first + 1))
    return files, funcs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--file-lines", type=int, default=600)
    ap.add_argument("--function-lines", type=int, default=80)
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()
    files, funcs = scan(args.dirs)
    big_files = sorted((f for f in files if f[1] > args.file_lines), key=lambda f: -f[1])
    big_funcs = sorted((f for f in funcs if f[3] > args.function_lines), key=lambda f: -f[3])
    print("files over %d lines: %d" % (args.file_lines, len(big_files)))
    for path, lines in big_files:
        print("  %5d  %s" % (lines, path))
    print("functions over %d lines: %d (of %d)" % (args.function_lines, len(big_funcs), len(funcs)))
    for path, name, first, lines in big_funcs:
        print("  %5d  %s:%d  %s" % (lines, path, first, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
