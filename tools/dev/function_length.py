#!/usr/bin/env python3
"""Lists the library's functions longer than a limit (60 lines by default).

A function's length is counted from the line of the opening brace of its body
to the line of its closing brace, both included; lambdas and local classes
count as part of the function around them. Functions are found by their
braces: a brace block that is not a namespace, class, struct, union or enum
(nor an initializer) and is not inside another function, whose head has a
parameter list. Comments, string and character literals and preprocessor
lines are left out first, so their braces do not count.

    tools/dev/function_length.py [--max N] [FILE|DIR ...]

With no paths it looks at KivTrans2/ under the repository. Exits with 1 and
names each function (file:line, length, head) when one is longer than the
limit, with 0 otherwise.
"""
import argparse
import os
import re
import sys

SOURCE_EXTENSIONS = (".h", ".hpp", ".cpp", ".cc")
SCOPE_HEAD = re.compile(r"\b(namespace|class|struct|union|enum)\b|\bextern\s*\"C\"")


def strip_code(text):
    """The text with comments, literals and preprocessor lines blanked out,
    newlines kept so that line numbers stay."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        if c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                close = ")" + m.group(1) + '"'
                end = text.find(close, i + m.end())
                end = n if end < 0 else end + len(close)
                out.append('""' + "\n" * text.count("\n", i, end))
                i = end
                continue
        if c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        line_start = c == "\n" or (line_start and c in " \t")
        i += 1
    return "".join(out)


def is_function_head(head):
    head = head.strip()
    if not head or "(" not in head:
        return False
    if SCOPE_HEAD.search(head):
        return False
    before_paren = head[: head.index("(")]
    # "x = f(...) {", "T x{", "return f(...) {" and the like are no definitions.
    if "=" in before_paren.replace("operator=", "").replace("operator==", ""):
        return False
    if re.search(r"\breturn\b", before_paren):
        return False
    # A head ends with the parameter list or what may follow it.
    return bool(
        re.search(
            r"\)\s*(const|override|final|noexcept(\([^)]*\))?|->\s*[\w:<>,\s*&]+|"
            r"KIV_\w+(\([^)]*\))?|&|&&|\s)*$",
            head,
        )
        or re.search(r"\)\s*:\s*", head)  # a constructor's initializer list
    )


def functions(text):
    """Yields (first line, last line, head) of each function body in text."""
    code = strip_code(text)
    stack = []  # one entry per open brace: "function", "block" or "scope"
    head_start = 0
    line = 1
    open_line = []
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c in ";":
            if "function" not in stack:
                head_start = i + 1
        elif c == "{":
            head = code[head_start:i]
            in_function = "function" in stack
            if in_function:
                kind = "block"
            elif re.search(r"\)\s*:", head) and re.search(r"[\w>]\s*$", head):
                # A constructor's member initialized with braces, "F{x}": the
                # body that follows is still the function's.
                kind = "init"
            elif SCOPE_HEAD.search(head) and "(" not in head.split("{")[-1]:
                kind = "scope"
            elif is_function_head(head):
                kind = "function"
            else:
                kind = "block"
            stack.append(kind)
            open_line.append((line, " ".join(head.split())[-90:]))
            if kind != "init" and "function" not in stack[:-1]:
                head_start = i + 1
        elif c == "}":
            if not stack:
                continue
            kind = stack.pop()
            first, head = open_line.pop()
            if kind == "function" and "function" not in stack:
                yield first, line, head
            if "function" not in stack and kind != "init":
                head_start = i + 1
    return


def source_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for root, _, names in os.walk(path):
                for name in sorted(names):
                    if name.endswith(SOURCE_EXTENSIONS):
                        yield os.path.join(root, name)
        else:
            yield path


def main():
    parser = argparse.ArgumentParser(description="Lists functions longer than a limit.")
    parser.add_argument("--max", type=int, default=60, help="longest allowed body, in lines")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    paths = args.paths or [os.path.join(root, "KivTrans2")]
    long_ones = []
    for path in sorted(source_files(paths)):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for first, last, head in functions(text):
            length = last - first + 1
            if length > args.max:
                long_ones.append((os.path.relpath(path, root), first, length, head))
    for path, first, length, head in long_ones:
        print(f"{path}:{first}: {length} lines: {head}")
    if long_ones:
        print(f"{len(long_ones)} function(s) longer than {args.max} lines", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
