"""The package's import graph and function lengths, checked.

    python tools/import_graph.py [--quiet]

Reads src/orvo_vst (every import statement, those inside functions too, but
not those under ``if TYPE_CHECKING:``) and the native bindings (each
``nb::module_::import_("...")`` and ``PyImport_ImportModule("...")``), and prints:
  - imports from the library into the command line (cli.py, commands/,
    _common.py, __main__.py): there must be none;
  - import cycles between modules, a cycle through an import inside a
    function or through a native module included: there must be none;
  - the longest Python function (src/orvo_vst) and the longest C++ function
    (native/, found by brace matching), with their lengths in lines: each
    must be under 80;
  - platform-specific code outside the platform layer: in native/ outside
    native/core/platform/, a test for a platform in the preprocessor
    (_WIN32, __linux__, __APPLE__...) and calls of dlopen, dlsym, dlclose or
    fork; in src/orvo_vst, os.fork() and the "fork" start method of
    multiprocessing: there must be none.
Exits 1 when any of these fails. An import of a sub-package's module counts
as an import of the sub-package too (its __init__ runs first).
"""
import ast
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "src" / "orvo_vst"
NATIVE = ROOT / "native"
COMMAND_LINE = ("orvo_vst.cli", "orvo_vst.commands", "orvo_vst._common", "orvo_vst.__main__")
MAX_LINES = 80


def module_name(path):
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def is_command_line(module):
    return any(module == name or module.startswith(name + ".") for name in COMMAND_LINE)


# ---------------------------------------------------------------- Python side

def _type_checking_only(node):
    test = node.test
    name = test.attr if isinstance(test, ast.Attribute) else getattr(test, "id", None)
    return name == "TYPE_CHECKING"


def _import_nodes(tree):
    """Every Import / ImportFrom of `tree`, those under `if TYPE_CHECKING:` left out."""
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, ast.If) and _type_checking_only(node):
            stack.extend(node.orelse)
            continue
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        stack.extend(ast.iter_child_nodes(node))


def _named(node, package, known):
    """The modules an import statement of a module of `package` names."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    base = package.split(".")[:len(package.split(".")) - node.level + 1] if node.level else []
    module = ".".join(base + ([node.module] if node.module else []))
    subs = ["%s.%s" % (module, alias.name) for alias in node.names]
    # "from . import _checks" runs the package only as the importer's parent does.
    names = [sub for sub in subs if sub in known]
    return names if len(names) == len(subs) else [module] + names


def _with_packages(name, importer=""):
    """`name` and the sub-packages whose __init__ importing it runs: not the
    root's, nor those the importing module lies in (they run before it)."""
    parts = name.split(".")
    names = [".".join(parts[:n]) for n in range(2, len(parts) + 1)]
    return [n for n in names if n == name or not importer.startswith(n + ".")]


def python_modules():
    """{module name: path} of every Python module of the package."""
    return {module_name(path): path for path in sorted(PACKAGE.rglob("*.py"))}


def python_edges(modules, known):
    """{module: {imported module of the package}} for the Python modules."""
    edges = {}
    for module, path in modules.items():
        package = module if path.name == "__init__.py" else module.rpartition(".")[0]
        found = set()
        for node in _import_nodes(ast.parse(path.read_text(), str(path))):
            for name in _named(node, package, known):
                found.update(n for n in _with_packages(name, module) if n in known and n != module)
        edges[module] = found
    return edges


# ---------------------------------------------------------------- native side

def native_sources():
    """{native module name: [source paths]} from CMakeLists.txt's orvo_module(...) lines."""
    text = re.sub(r"#[^\n]*", "", (ROOT / "CMakeLists.txt").read_text())
    found = {}
    for name, files in re.findall(r"\borvo_module\(\s*(\w+)\s+([^)]*)\)", text):
        found["orvo_vst." + name] = [ROOT / f for f in files.split()]
    return found


def native_edges(sources, known):
    """{native module: {module of the package its bindings import}}."""
    edges = {}
    for module, files in sources.items():
        found = set()
        for path in files:
            for name in re.findall(r'(?:module_::import_|PyImport_ImportModule)\(\s*"([\w.]+)"', path.read_text()):
                found.update(n for n in _with_packages(name, module) if n in known)
        edges[module] = found - {module}
    return edges


# ---------------------------------------------------------------- cycles

def cycles(edges):
    """(one cycle: a list of modules, first repeated last; the group) per
    strongly connected group of modules that import each other."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def connect(start):
        # Tarjan's algorithm, iterative: (node, its successors still to visit).
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = len(index)
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(edges.get(succ, ())))))
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.add(member)
                        if member == node:
                            break
                    if len(group) > 1:
                        groups.append(group)

    for node in sorted(edges):
        if node not in index:
            connect(node)
    return [(_path_within(group, edges), sorted(group)) for group in groups]


def _path_within(group, edges):
    """A shortest cycle through the group's first module, inside the group."""
    first = min(group)
    paths, queue = {first: [first]}, [first]
    for node in queue:
        for succ in sorted(edges.get(node, ())):
            if succ == first:
                return paths[node] + [first]
            if succ in group and succ not in paths:
                paths[succ] = paths[node] + [succ]
                queue.append(succ)
    return sorted(group)


# ---------------------------------------------------------------- function lengths

def longest_python_function(paths):
    """(lines, "path:line name") of the longest Python function or method."""
    best = (0, "")
    for path in paths:
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                lines = node.end_lineno - node.lineno + 1
                where = "%s:%d %s" % (path.relative_to(ROOT), node.lineno, node.name)
                best = max(best, (lines, where))
    return best


_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_SCOPE = re.compile(r'\b(namespace|class|struct|union|enum)\b|\bextern\s*"C"')
_CONTROL = re.compile(r"^\s*(if|for|while|switch|catch|else|do|return)\b")
_SIGNATURE_END = re.compile(r"\)\s*(?:const|noexcept(?:\([^()]*\))?|override|final|mutable|->\s*[\w:<>,\s*&]+|\s)*$")


def _blank(match):
    """A comment or literal kept as its line breaks (string literals as "")."""
    text = match.group(0)
    keep = '""' if text[:1] in "\"'R" and not text.startswith("//") else ""
    return keep + "\n" * text.count("\n")


def _code_of(path):
    """The file's text without comments, literals' contents and preprocessor lines."""
    text = _CODE.sub(_blank, path.read_text(errors="replace"))
    return re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", "", text, flags=re.M)


def _is_function(header):
    header = header.strip()
    if not header or _CONTROL.match(header) or _SCOPE.search(header) or "(" not in header:
        return False
    if _SIGNATURE_END.search(header):
        return True
    # A constructor with an initializer list ending in a braced member initialiser.
    return bool(re.search(r"\)\s*:", header)) and header.endswith(("}", ")"))


def _matching(code, start):
    """The index of the brace closing the one at `start`."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(code) - 1


def cpp_functions(path):
    """(lines, first line, header) of each function body of a C++ file outside
    other functions (a lambda or local class counts within its function)."""
    code = _code_of(path)
    found, header_start, i = [], 0, 0
    while i < len(code):
        c = code[i]
        if c in ";}":
            header_start = i + 1
        elif c == "{":
            header = code[header_start:i]
            end = _matching(code, i)
            if _is_function(header):
                first = code.count("\n", 0, header_start + len(header) - len(header.lstrip())) + 1
                found.append((code.count("\n", 0, end) + 2 - first, first, " ".join(header.split())))
                i, header_start = end, end + 1
            elif not _SCOPE.search(header):
                i = end   # a braced initialiser: part of the header that goes on
            else:
                header_start = i + 1   # a namespace, class or enum body: look inside it
        i += 1
    return found


def longest_cpp_function(paths):
    """(lines, "path:line signature") of the longest C++ function."""
    best = (0, "")
    for path in paths:
        for lines, first, header in cpp_functions(path):
            name = header.split("(")[0].split()[-1] if header.split("(")[0].split() else header
            best = max(best, (lines, "%s:%d %s" % (path.relative_to(ROOT), first, name)))
    return best


# ---------------------------------------------------------------- platform layer

PLATFORM_LAYER = NATIVE / "core" / "platform"
_PLATFORM_TEST = re.compile(r"^[ \t]*#[ \t]*(?:if|ifdef|ifndef|elif)\b[^\n]*?\b(_WIN32|_WIN64|__linux__|__linux|"
                            r"__APPLE__|__MACH__|__unix__|__FreeBSD__)\b", re.M)
_PLATFORM_CALL = re.compile(r"\b(dlopen|dlsym|dlclose|fork|vfork)\s*\(")


def cpp_platform_uses(path):
    """["line: what"] of each platform test and platform call of a C++ file."""
    text = _CODE.sub(_blank, path.read_text(errors="replace"))
    found = [(m.start(), "#if %s" % m.group(1)) for m in _PLATFORM_TEST.finditer(text)]
    found += [(m.start(), m.group(1) + "()") for m in _PLATFORM_CALL.finditer(text)]
    return ["%d: %s" % (text.count("\n", 0, at) + 1, what) for at, what in sorted(found)]


def _forks(node):
    """What a call node does that needs fork(): "os.fork()" or the "fork" start method; None otherwise."""
    func = node.func
    name = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
    if name in ("fork", "forkpty") and isinstance(func, ast.Attribute) and getattr(func.value, "id", None) == "os":
        return "os.%s()" % name
    if name in ("get_context", "set_start_method"):
        values = list(node.args[:1]) + [k.value for k in node.keywords if k.arg in ("method", "context")]
        if any(isinstance(v, ast.Constant) and v.value == "fork" for v in values):
            return '%s("fork")' % name
    return None


def python_platform_uses(path):
    """["line: what"] of each use of fork in a Python file."""
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom) and node.module == "os" and any(
                a.name in ("fork", "forkpty") for a in node.names):
            found.append((node.lineno, "from os import fork"))
        elif isinstance(node, ast.Call) and (what := _forks(node)):
            found.append((node.lineno, what))
    return ["%d: %s" % (line, what) for line, what in sorted(found)]


def platform_uses():
    """["path:line: what"] of platform-specific code outside the platform layer."""
    out = []
    for path in sorted(NATIVE.rglob("*")):
        if path.suffix in (".cpp", ".h", ".hpp", ".cc") and PLATFORM_LAYER not in path.parents:
            out += ["%s:%s" % (path.relative_to(ROOT), use) for use in cpp_platform_uses(path)]
    for path in sorted(PACKAGE.rglob("*.py")):
        out += ["%s:%s" % (path.relative_to(ROOT), use) for use in python_platform_uses(path)]
    return out


# ---------------------------------------------------------------- report

def graph():
    """{module: {modules it imports}} over the package's Python and native modules."""
    modules = python_modules()
    sources = native_sources()
    known = set(modules) | set(sources)
    edges = python_edges(modules, known)
    edges.update(native_edges(sources, known))
    return edges


def problems():
    """(report lines, failures) of the whole check."""
    edges = graph()
    lines, failures = [], []
    upward = ["%s imports %s" % (module, name) for module, names in sorted(edges.items())
              if not is_command_line(module) for name in sorted(names) if is_command_line(name)]
    lines.append("library -> command line imports: %d" % len(upward))
    lines += ["  " + u for u in upward]
    loops = cycles(edges)
    lines.append("import cycles: %d" % len(loops))
    for loop, group in loops:
        more = " (in a group of %d: %s)" % (len(group), ", ".join(group)) if len(group) > len(loop) - 1 else ""
        lines.append("  " + " -> ".join(loop) + more)
    failures += upward + ["cycle " + " -> ".join(loop) for loop, _ in loops]
    py_lines, py_where = longest_python_function(sorted(PACKAGE.rglob("*.py")))
    cpp_paths = sorted(p for p in NATIVE.rglob("*") if p.suffix in (".cpp", ".h", ".hpp", ".cc"))
    cpp_lines, cpp_where = longest_cpp_function(cpp_paths)
    lines.append("longest Python function: %d lines (%s)" % (py_lines, py_where))
    lines.append("longest C++ function: %d lines (%s)" % (cpp_lines, cpp_where))
    failures += ["%s is %d lines, not under %d" % (where, n, MAX_LINES)
                 for n, where in ((py_lines, py_where), (cpp_lines, cpp_where)) if n >= MAX_LINES]
    uses = platform_uses()
    lines.append("platform-specific code outside native/core/platform: %d" % len(uses))
    lines += ["  " + u for u in uses]
    failures += ["platform-specific " + u for u in uses]
    lines.append("modules: %d, imports between them: %d" % (len(edges), sum(map(len, edges.values()))))
    return lines, failures


def main(argv):
    lines, failures = problems()
    if "--quiet" not in argv:
        print("\n".join(lines))
    if failures:
        print("FAILED: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
