#!/usr/bin/env python3
"""Flags the expressions g++ 12 miscompiles in coroutines.

A braced temporary, a capturing lambda or a conditional expression written
inside a co_await operand (an if, while or for condition included) or in the
arguments of a call to a coroutine, and a defaulted class-type argument on a
coroutine declaration, are destroyed twice (or read after destruction) by
g++ 12. Build the value in a named variable first, and use overloads instead
of defaults. Coroutines are the functions returning `awaitable<...>` or an
alias of it (`using Task = asio::awaitable<T>`), before the name or after
`->`, lambdas included.

Usage: tools/check_coawait.py [paths...]   (default: the source folders)
Exit status 1 when anything is flagged. A line may opt out with the comment
`coawait-ok` followed by the reason, on the line itself or alone above it.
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


# A type alias of the awaitable (`template <class T> using Task = asio::awaitable<T>;`)
# declares coroutines under another name.
ALIAS_DECL = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=\s*(?:typename\s+)?(?:[A-Za-z_]\w*::)*awaitable<")


def awaitable_aliases(s):
    return {m.group(1) for m in ALIAS_DECL.finditer(s)}


def return_types(aliases):
    words = ["awaitable"] + sorted(aliases)
    return "(?:" + "|".join(map(re.escape, words)) + ")"


def match_back(s, i):
    """Index of the `(` opening the `)` at s[i]."""
    depth = 0
    for k in range(i, -1, -1):
        if s[k] == ")":
            depth += 1
        elif s[k] == "(":
            depth -= 1
            if depth == 0:
                return k
    return -1


TRAILING_QUALIFIERS = re.compile(r"(?:\s*\b(?:const|noexcept|mutable|override|final|constexpr|static)\b)*\s*$")


def coroutine_declarations(s, aliases=frozenset()):
    """(name, offset of '(' of the parameter list) for each function returning an
    awaitable, written before the name or after `->`; a lambda's name is ""."""
    ret = return_types(aliases)
    result = []
    for m in re.finditer(r"(?<![\w])" + ret + r"<", s):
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
        before = s[max(0, m.start() - 300) : m.start()]
        arrow = re.search(r"->\s*(?:typename\s+)?(?:[A-Za-z_]\w*::)*$", before)
        if arrow:
            # Trailing return type: the parameter list ends before the
            # qualifiers that precede `->`.
            head = s[: max(0, m.start() - 300) + arrow.start()]
            q = TRAILING_QUALIFIERS.search(head)
            close = q.start() - 1 if q else len(head) - 1
            while close >= 0 and head[close].isspace():
                close -= 1
            if close < 0 or head[close] != ")":
                continue
            paren = match_back(s, close)
            if paren < 0:
                continue
            c, _ = prev_char(s, paren)
            if c == "]" or c == ">":
                result.append(("", paren))
                continue
            name = prev_word(s, paren)
            if name and name not in CONTROL and name != "operator":
                result.append((name, paren))
            continue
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


def check_file(path, text, coroutine_names, aliases=frozenset()):
    s = strip(text)
    lines = text.split("\n")
    findings = []

    code_lines = s.split("\n")

    def add(offset, what):
        ln = line_of(s, offset)
        # The opt-out sits on the flagged line, or alone on the line above it.
        above = ln >= 2 and OPT_OUT in lines[ln - 2] and not code_lines[ln - 2].strip()
        if OPT_OUT in lines[ln - 1] or above:
            return
        findings.append((path, ln, what))

    for m in re.finditer(r"\bco_await\b", s):
        start = m.end()
        end = operand_end(s, start)
        for off, what in scan(s, start, end):
            add(off, f"{what} inside a co_await operand")

    for name, paren in coroutine_declarations(s, aliases):
        for off in default_arguments(s, paren):
            add(off, f"defaulted argument on coroutine {name or 'lambda'}")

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


# Each line marked `// <-` must be flagged, and no other.
SELF_TEST = r'''
template <class T> using Task = boost::asio::awaitable<T>;
using Handler = std::function<asio::awaitable<void>(Request)>;
asio::awaitable<void> work(Options o);
asio::awaitable<void> other(std::string s, Options o = {});  // <-
asio::awaitable<void> fine(std::size_t n = 1, const char* h = "x", std::chrono::seconds s = 5s);
Task<void> tw(Options o);
Task<bool> tb(std::string s, Options o = {});  // <-
Task<bool> tfine(int n = 3);
auto trail(Options o = {}) -> asio::awaitable<void>;  // <-
auto trail_fine(int n = 0) const -> Task<int>;
void plain_default(Options o = {});
asio::awaitable<void> body() {
  co_await work(Options{});  // <-
  co_await work(make([&] { return 1; }));  // <-
  co_await work(flag ? a : b);  // <-
  auto t = work(Options{"x"});  // <-
  co_await with_timeout(ex, 5s, [x]() -> asio::awaitable<void> { co_await y(); });  // <-
  co_await work([]() { return 1; }());
  Options o{};
  co_await work(std::move(o));
  if (x) { co_await work(o); }
  co_await v[i ? 1 : 2];  // <-
  std::string s = "a ? b { c";
  co_await work(o); // co_await work(Options{})
  co_await work(Options{}); // coawait-ok: the test of the opt-out
  // coawait-ok: an opt-out alone on the line above
  co_await work(Options{});
  if (co_await tb("x", Options{})) { }  // <-
  while (co_await tb("x", flag ? a : b)) { }  // <-
  if (auto r = co_await tb(Options{"x"}); r) { }  // <-
  for (; co_await tb([&] { return 1; }()); ) { }  // <-
  if (co_await tb("x", o)) { }
  co_await tw(Options{.limit = 1});  // <-
  auto u = tw(Options{});  // <-
  spawn(ex, tw(Options{}), "task");  // <-
  auto v2 = tw(flag ? a : b);  // <-
  auto w = trail(make([&] { return 2; }));  // <-
  auto l = [](Options o = {}) -> asio::awaitable<void> { co_return; };  // <-
  auto m = [n](int k = 1) mutable -> Task<void> { co_return; };
  Handler h = [](Request r) -> asio::awaitable<void> { co_return; };
}
void plain() { auto t = work(Options{}); auto u = tw(flag ? a : b); }
'''


def self_test():
    s = strip(SELF_TEST)
    aliases = awaitable_aliases(s)
    names = {n for n, _ in coroutine_declarations(s, aliases) if n}
    got = {ln for _, ln, _ in check_file("self-test", SELF_TEST, names, aliases)}
    expected = {i + 1 for i, line in enumerate(SELF_TEST.split("\n")) if line.endswith("// <-")}
    if got != expected:
        print(f"check_coawait self-test: missed lines {sorted(expected - got)}, wrongly flagged {sorted(got - expected)}",
              file=sys.stderr)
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
    aliases = set()
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            texts[f] = fh.read()
        aliases |= awaitable_aliases(strip(texts[f]))
    names = set()
    for f in files:
        for name, _ in coroutine_declarations(strip(texts[f]), aliases):
            if name:
                names.add(name)
    names -= AMBIGUOUS
    findings = []
    for f in files:
        findings.extend(check_file(f, texts[f], names, aliases))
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
