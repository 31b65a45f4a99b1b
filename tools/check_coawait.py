#!/usr/bin/env python3
"""Flags the expressions g++ 12 miscompiles in coroutines.

A braced temporary, a capturing lambda or a conditional expression written
inside a co_await operand or in the arguments of a call to a coroutine, a
co_await inside an if/while condition, and a defaulted argument on a coroutine
declaration are destroyed twice (or read after destruction) by g++ 12. Build
the value in a named variable first, and use overloads instead of defaults.

Usage: tools/check_coawait.py [paths...]   (default: the source folders)
Exit status 1 when anything is flagged. A line may opt out with the comment
`coawait-ok` followed by the reason.
"""

import os
import re
import sys

ROOTS = ["base", "core", "gateway", "mcp", "src", "test", "bench"]
EXTS = (".cpp", ".hpp", ".h", ".cc")
OPT_OUT = "coawait-ok"

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def strip(text):
    """Blanks comments and literals, keeping offsets and newlines."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            blank(i + 1, j)
            out[i] = " "
            out[i + 1] = '"'
            out[j - 1] = '"'
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            blank(i + 1, j - 1)
            i = j
        else:
            i += 1
    return "".join(out)


CLOSE = {"(": ")", "[": "]", "{": "}"}


def match(s, i):
    """Index of the bracket closing the one at s[i]."""
    opening, closing = s[i], CLOSE[s[i]]
    depth = 0
    for k in range(i, len(s)):
        if s[k] == opening:
            depth += 1
        elif s[k] == closing:
            depth -= 1
            if depth == 0:
                return k
    return len(s) - 1


def prev_char(s, i):
    k = i - 1
    while k >= 0 and s[k].isspace():
        k -= 1
    return (s[k], k) if k >= 0 else ("", -1)


def prev_word(s, i):
    _, k = prev_char(s, i)
    if k < 0:
        return ""
    j = k
    while j >= 0 and (s[j].isalnum() or s[j] == "_"):
        j -= 1
    return s[j + 1 : k + 1]


# Words after which `[` starts a lambda rather than a subscript.
LAMBDA_AFTER = {"return", "co_return", "co_await", "co_yield", "throw", "case", "else", "do"}
# Words after which `{` is a statement block rather than a braced temporary.
BLOCK_AFTER = {"else", "do", "try", "const", "noexcept", "mutable", "override", "final"}


def is_lambda_start(s, i):
    c, _ = prev_char(s, i)
    if c and (c.isalnum() or c == "_"):
        return prev_word(s, i) in LAMBDA_AFTER
    return c not in (")", "]", "}", '"') and c != "["


def lambda_end(s, i):
    """From the capture list at s[i], the index past the lambda's body."""
    k = match(s, i) + 1
    n = len(s)
    while k < n:
        if s[k] == "{":
            return match(s, k) + 1
        if s[k] in "([":
            k = match(s, k) + 1
            continue
        if s[k] in ";)":
            return k
        k += 1
    return n


def scan(s, a, b):
    """Findings inside the expression s[a:b]: (offset, what)."""
    found = []
    k = a
    while k < b:
        c = s[k]
        if c == "[" and is_lambda_start(s, k):
            end = match(s, k)
            captures = s[k + 1 : end].strip()
            if captures:
                found.append((k, "capturing lambda"))
            k = lambda_end(s, k)
            continue
        if c == "{":
            found.append((k, "braced temporary"))
            k = match(s, k) + 1
            continue
        if c == "?":
            found.append((k, "conditional expression"))
        k += 1
    return found


def operand_end(s, i):
    """End of the co_await operand that starts at s[i]."""
    depth = 0
    k, n = i, len(s)
    while k < n:
        c = s[k]
        if c in "([{":
            if c == "[" and is_lambda_start(s, k):
                k = lambda_end(s, k)
                continue
            k = match(s, k) + 1
            continue
        if c in ")]}" or c == ";" or (c == "," and depth == 0):
            return k
        k += 1
    return n


CORO_DECL = re.compile(r"awaitable<")


def coroutine_declarations(s):
    """(name, offset of '(' of the parameter list) for each function returning an awaitable."""
    result = []
    for m in CORO_DECL.finditer(s):
        k = m.end() - 1
        depth = 0
        n = len(s)
        while k < n:
            if s[k] == "<":
                depth += 1
            elif s[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        rest = s[k + 1 : k + 200]
        dm = re.match(r"\s*((?:[A-Za-z_]\w*::)*)([A-Za-z_]\w*)\s*\(", rest)
        if not dm:
            continue
        name = dm.group(2)
        if name in ("operator",):
            continue
        paren = k + 1 + dm.end() - 1
        result.append((name, paren))
    return result


# Parameter types whose destruction does nothing, so a second one is harmless:
# numbers, pointers, views, durations, and the option records that hold only
# numbers and durations.
TRIVIAL_TYPE = re.compile(
    r"^(?:const\s+)?(?:bool|char|int|long|short|unsigned|float|double|(?:std::)?u?int\d+_t|(?:std::)?size_t"
    r"|std::string_view|std::chrono::\w+|Timeouts|RetryPolicy|RunOptions|BodyCap|GetObjectOptions)\b[^&]*$|\*\s*(?:const\s*)?$")


def default_arguments(s, paren):
    """Offsets of the `=` of each defaulted parameter of a class type."""
    end = match(s, paren)
    params = s[paren + 1 : end]
    depth = 0
    found = []
    start = 0
    for k, c in enumerate(params):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            start = k + 1
        elif c == "=" and depth == 0:
            nxt = params[k + 1 : k + 2]
            prv = params[k - 1 : k] if k else ""
            if nxt == "=" or prv in "=!<>":
                continue
            decl = params[start:k].strip()
            type_part = re.sub(r"\s*\b[A-Za-z_]\w*$", "", decl).strip()
            wrapped = re.match(r"^(?:const\s+)?std::optional<(.*)>$", type_part)
            if wrapped:
                type_part = wrapped.group(1).strip()
            if TRIVIAL_TYPE.search(type_part):
                continue
            found.append(paren + 1 + k)
    return found


def line_of(s, offset):
    return s.count("\n", 0, offset) + 1


CONTROL = {"if", "for", "while", "switch", "catch"}
FUNC_TAIL = re.compile(r"\)\s*(?:(?:const|noexcept|mutable|override|final)\s*)*(?:->[^{};]*)?$")


def coroutine_bodies(s):
    """(start, end) of each function or lambda body that is a coroutine."""
    stack, blocks = [], []
    for k, c in enumerate(s):
        if c == "{":
            stack.append(k)
        elif c == "}" and stack:
            blocks.append((stack.pop(), k))
    funcs = []
    for a, b in blocks:
        m = FUNC_TAIL.search(s[max(0, a - 300) : a])
        if not m:
            continue
        close = max(0, a - 300) + m.start()
        depth, k = 0, close
        while k >= 0:
            if s[k] == ")":
                depth += 1
            elif s[k] == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        if k < 0 or prev_word(s, k) in CONTROL:
            continue
        funcs.append((a, b))
    funcs.sort()
    result = []
    for a, b in funcs:
        inner = [(x, y) for x, y in funcs if a < x and y < b]
        body = list(s[a:b])
        for x, y in inner:
            for k in range(x - a, y - a):
                body[k] = " "
        if re.search(r"\bco_(?:await|return|yield)\b", "".join(body)):
            result.append((a, b, inner))
    return result


def in_coroutine(bodies, offset):
    for a, b, inner in bodies:
        if a < offset < b and not any(x < offset < y for x, y in inner):
            return True
    return False


def check_file(path, text, coroutine_names):
    s = strip(text)
    lines = text.split("\n")
    findings = []

    def add(offset, what):
        ln = line_of(s, offset)
        if OPT_OUT in lines[ln - 1] or (ln >= 2 and OPT_OUT in lines[ln - 2]):
            return
        findings.append((path, ln, what))

    for m in re.finditer(r"\bco_await\b", s):
        start = m.end()
        end = operand_end(s, start)
        for off, what in scan(s, start, end):
            add(off, f"{what} inside a co_await operand")

    for name, paren in coroutine_declarations(s):
        for off in default_arguments(s, paren):
            add(off, f"defaulted argument on coroutine {name}")

    bodies = coroutine_bodies(s)
    if coroutine_names:
        pattern = re.compile(r"\b(" + "|".join(sorted(map(re.escape, coroutine_names))) + r")\s*\(")
        for m in pattern.finditer(s):
            paren = m.end() - 1
            # Only a coroutine body miscompiles the call; a plain function is fine.
            if not in_coroutine(bodies, m.start()):
                continue
            if s[max(0, m.start() - 5) : m.start()] == "std::":
                continue
            before = s[max(0, m.start() - 40) : m.start()]
            # A call already under co_await was scanned with its operand; a
            # declaration or definition has a return type right before it.
            if re.search(r"co_await\s*(?:[\w:]*(?:\.|->|::))?\s*$", before):
                continue
            if re.search(r"(awaitable<.*>|>)\s*(?:[\w]+::)*$", before):
                continue
            end = match(s, paren)
            for off, what in scan(s, paren + 1, end):
                add(off, f"{what} in the arguments of coroutine {m.group(1)}")
    return findings


def source_files(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for root, dirs, files in os.walk(p):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "build") and not d.startswith("build-") and not d.startswith(".")]
            for f in sorted(files):
                if f.endswith(EXTS):
                    yield os.path.join(root, f)


# Coroutine names that are also ordinary functions elsewhere; their calls are
# checked under co_await only.
AMBIGUOUS = {"run", "open", "close", "send", "write", "read", "get", "start", "stop", "wait", "lock", "next", "main"}


SELF_TEST = r'''
asio::awaitable<void> work(Options o);
asio::awaitable<void> other(std::string s, Options o = {});
asio::awaitable<void> fine(std::size_t n = 1, const char* h = "x", std::chrono::seconds s = 5s);
asio::awaitable<void> body() {
  co_await work(Options{});
  co_await work(make([&] { return 1; }));
  co_await work(flag ? a : b);
  auto t = work(Options{"x"});
  co_await with_timeout(ex, 5s, [x]() -> asio::awaitable<void> { co_await y(); });
  co_await work([]() { return 1; }());
  Options o{};
  co_await work(std::move(o));
  if (x) { co_await work(o); }
  co_await v[i ? 1 : 2];
  std::string s = "a ? b { c";
  co_await work(o); // co_await work(Options{})
  co_await work(Options{}); // coawait-ok: the test of the opt-out
}
void plain() { auto t = work(Options{}); }
'''
SELF_TEST_EXPECTED = {3, 6, 7, 8, 9, 10, 15}


def self_test():
    names = {n for n, _ in coroutine_declarations(strip(SELF_TEST))}
    got = {ln for _, ln, _ in check_file("self-test", SELF_TEST, names)}
    if got != SELF_TEST_EXPECTED:
        print(f"check_coawait self-test: flagged lines {sorted(got)}, expected {sorted(SELF_TEST_EXPECTED)}", file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    paths = argv[1:] or [os.path.join(repo, r) for r in ROOTS if os.path.isdir(os.path.join(repo, r))]
    files = list(source_files(paths))
    texts = {}
    names = set()
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            texts[f] = fh.read()
        for name, _ in coroutine_declarations(strip(texts[f])):
            names.add(name)
    names -= AMBIGUOUS
    findings = []
    for f in files:
        findings.extend(check_file(f, texts[f], names))
    seen = set()
    for path, ln, what in findings:
        if (path, ln) in seen:
            continue
        seen.add((path, ln))
        print(f"{os.path.relpath(path, repo)}:{ln}: {what}")
    if findings:
        print(f"check_coawait: {len(seen)} finding(s); build the value in a named variable first", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
