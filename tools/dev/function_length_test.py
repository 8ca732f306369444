#!/usr/bin/env python3
"""Checks tools/dev/function_length.py on small sources: a body of 60 lines
passes, one of 61 fails, and braces that are no function body do not count."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "function_length.py")


def function(name, lines):
    """A function whose body spans `lines` lines, opening and closing brace included."""
    body = "".join(f"  Sum += {i};\n" for i in range(lines - 2))
    return f"int {name}(int Sum) {{\n{body}  return Sum;\n}}\n"[: -len("  return Sum;\n}\n")] + "}\n"


def run(source):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "probe.cpp")
        with open(path, "w") as f:
            f.write(source)
        result = subprocess.run([sys.executable, CHECKER, path], capture_output=True, text=True)
        return result.returncode, result.stdout


def main():
    failures = []

    def expect(what, source, code, names=()):
        got, out = run(source)
        if got != code or any(n not in out for n in names):
            failures.append(f"{what}: exit {got}, output:\n{out}")

    expect("60 lines", function("Sixty", 60), 0)
    expect("61 lines", function("SixtyOne", 61), 1, ["SixtyOne", "61 lines"])
    # Namespaces and classes are no functions; their members are.
    wrapped = "namespace N {\nstruct S {\n" + function("Member", 61) + "};\n}  // namespace N\n"
    expect("member in a namespace", wrapped, 1, ["Member"])
    big_namespace = "namespace N {\n" + "".join(function(f"F{i}", 30) for i in range(4)) + "}\n"
    expect("long namespace of short functions", big_namespace, 0)
    # Braces in comments and strings do not open anything.
    tricky = 'const char* K = "{";\n// {\n' + function("Short", 10) + "/* } */\n"
    expect("braces in literals", tricky, 0)
    # A constructor whose initializer list uses braces.
    ctor = "S::S(int A) : FA{A}, FB(A) {\n" + "  Step();\n" * 60 + "}\n"
    expect("constructor with braced initializer", ctor, 1, ["S::S"])
    for f in failures:
        print("FAILED", f)
    print("function_length: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
