"""What importing the package's modules pulls in: only what they need. A
module used by some commands only (argparse, tqdm, matplotlib, dask, the
catalogue) is imported where it is used."""
import subprocess
import sys

import pytest

# Modules no render needs at import time.
NOT_FOR_RENDER = ("tqdm", "argparse", "matplotlib", "dask", "distributed", "orvo_vst.catalogue")


def imported_after(statement):
    """The names in sys.modules after `statement`, in a fresh interpreter."""
    code = "import sys\n%s\nsys.stdout.write(' '.join(sys.modules))" % statement
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return set(done.stdout.split())


@pytest.mark.parametrize("statement, absent", [
    ("import orvo_vst.render_job", NOT_FOR_RENDER + ("json", "numpy", "soundfile")),
    ("import orvo_vst.effect_unit",
     NOT_FOR_RENDER + ("json", "numpy", "soundfile", "orvo_vst.jobfile", "orvo_vst.job")),
    # No native module imports a Python module over it (the renderer, the host or the unit class;
    # _sndfile, which imports the native renderer): no loop through them.
    ("import orvo_vst._render_native",
     NOT_FOR_RENDER + ("orvo_vst.render._job", "orvo_vst.render_job", "orvo_vst.effect_rack", "orvo_vst._sndfile")),
    ("import orvo_vst._effect_rack_native", NOT_FOR_RENDER + ("orvo_vst._chain", "orvo_vst.effect_rack")),
    ("import orvo_vst._effect_unit_native", NOT_FOR_RENDER + ("orvo_vst.effect_rack", "orvo_vst.effect_unit")),
    ("import orvo_vst", NOT_FOR_RENDER + ("logging", "numpy", "soundfile", "orvo_vst.render_job")),
    # A sweep description is read without the renderer; scipy only for the samplers that need it.
    ("import orvo_vst.sweep", NOT_FOR_RENDER + ("scipy", "numpy", "soundfile", "mido", "pyarrow",
                                                "orvo_vst.render_job", "orvo_vst.effect_unit")),
    # The command line builds its parser without what the subcommands do.
    ("from orvo_vst.cli import build_parser; build_parser()",
     ("tqdm", "matplotlib", "dask", "numpy", "soundfile", "orvo_vst.catalogue", "orvo_vst.render_job",
      "orvo_vst.effect_unit", "orvo_vst.loudness")),
])
def test_a_module_imports_only_what_it_needs(statement, absent):
    modules = imported_after(statement)
    assert not [name for name in absent if name in modules]


def import_graph_tool():
    """tools/import_graph.py's functions, as attributes."""
    import pathlib
    import runpy
    import types

    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "import_graph.py"
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name="import_graph"))


def test_no_library_module_imports_the_command_line_and_no_modules_import_each_other():
    """tools/import_graph.py over the source tree: imports inside functions and
    those of the native bindings count."""
    tool = import_graph_tool()
    lines, failures = tool.problems()
    assert not failures, "\n".join(lines)
    edges = tool.graph()
    # The graph holds the imports it checks: lazy ones and the native modules' own.
    assert {"orvo_vst._render_native", "orvo_vst.render"} <= edges["orvo_vst.render_job"]
    assert "orvo_vst.midi" in edges["orvo_vst.render._normalise"]
    assert "orvo_vst._sndfile_bridge" in edges["orvo_vst._render_native"]


@pytest.mark.parametrize("sources, loop, upward", [
    # A loop through an import inside a function is a loop.
    ({"a.py": "def f():\n    from . import b\n", "b.py": "from . import a\n"}, True, set()),
    # Importing a module of a sub-package runs the package's __init__ first: here that closes a loop.
    ({"p/__init__.py": "from .x import y\n", "p/x.py": "def y():\n    from .. import q\n",
      "q.py": "from .p import x\n"}, True, set()),
    # Imports for the type checker only, and a submodule naming a sibling through its package, are none.
    ({"a.py": "import typing\nif typing.TYPE_CHECKING:\n    from . import b\n", "b.py": "from . import a\n",
      "v/__init__.py": "def run():\n    from . import _child\n", "v/_child.py": "from . import _checks\n",
      "v/_checks.py": ""}, False, set()),
    ({"lib.py": "def f():\n    from .commands import render\n", "commands/__init__.py": "",
      "commands/render.py": ""}, False, {"orvo_vst.lib"}),
    ({"lib.py": "from ._common import UserError\n", "_common.py": ""}, False, {"orvo_vst.lib"}),
])
def test_the_import_graph_finds_loops_and_upward_imports(tmp_path, sources, loop, upward):
    tool = import_graph_tool()
    root = tmp_path / "orvo_vst"
    for name, text in sources.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    modules = {}
    for path in root.rglob("*.py"):
        parts = path.relative_to(tmp_path).with_suffix("").parts
        modules[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    edges = tool.python_edges(modules, set(modules))
    importers = {m for m, names in edges.items()
                 if not tool.is_command_line(m) and any(tool.is_command_line(n) for n in names)}
    assert (bool(tool.cycles(edges)), importers) == (loop, upward)


@pytest.mark.parametrize("code, lengths", [
    ("int f(int a) {\n  if (a) {\n    return 1;\n  }\n  return 0;\n}\n", [6]),
    # Bodies inside namespaces and classes; braces in strings, comments and initialisers are not blocks.
    ("namespace n {\nstruct S {\n  int v{1};\n  int get() const { return v; }\n};\n"
     "const char *t = \"{\";\n// {\nvoid g() {\n  auto l = [] {\n    return 2;\n  };\n}\n}\n", [1, 5]),
    ("S::S(int a) : v_{a}, w_(a) {\n  x();\n}\n", [3]),
])
def test_the_function_lengths_come_from_matched_braces(tmp_path, code, lengths):
    tool = import_graph_tool()
    path = tmp_path / "f.cpp"
    path.write_text(code)
    assert sorted(n for n, _, _ in tool.cpp_functions(path)) == lengths


@pytest.mark.parametrize("name, code, uses", [
    # Tests for a platform in the preprocessor, and calls of the loader and fork(), are counted...
    ("f.cpp", "#if defined(_WIN32)\n#elif defined(__APPLE__)\n#endif\n#ifdef __linux__\n#endif\n",
     ["1: #if _WIN32", "2: #if __APPLE__", "4: #if __linux__"]),
    ("f.cpp", "void *f() {\n  if (fork() == 0) {}\n  return dlsym(dlopen(\"x\", 0), \"y\");\n}\n",
     ["2: fork()", "3: dlsym()", "3: dlopen()"]),
    # ...but not in comments or strings, nor names that merely contain them, nor tests for the CPU.
    ("f.cpp", "// dlopen(path)\nconst char *t = \"fork()\";\nvoid after_fork();\npthread_atfork(0, 0, 0);\n"
     "#if defined(__x86_64__) && defined(__SSE2__)\n#endif\n", []),
    ("f.py", "import os\nimport multiprocessing as mp\nfrom os import fork\nos.fork()\n"
     "mp.get_context('fork')\nmp.set_start_method(method='fork')\n",
     ["3: from os import fork", "4: os.fork()", '5: get_context("fork")', '6: set_start_method("fork")']),
    ("f.py", "import multiprocessing\nmultiprocessing.get_context('spawn')\nfork = 1\nprint('os.fork()')\n", []),
])
def test_platform_specific_code_is_found(tmp_path, name, code, uses):
    tool = import_graph_tool()
    path = tmp_path / name
    path.write_text(code)
    found = tool.cpp_platform_uses(path) if name.endswith(".cpp") else tool.python_platform_uses(path)
    assert sorted(found) == sorted(uses)


def test_only_the_platform_layer_holds_platform_specific_code():
    tool = import_graph_tool()
    assert tool.platform_uses() == []
    # The layer itself is where they are.
    assert any("dlopen()" in use for use in tool.cpp_platform_uses(tool.PLATFORM_LAYER / "platform_linux.cpp"))


@pytest.fixture
def render_files(tmp_path, plugin):
    """(job, input, output folder) of a pass-through render of a short file."""
    import json

    import numpy as np
    import soundfile as sf

    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}}}))
    from orvo_vst.features import built_out

    # The same through what a render may add: automation, a channel map, rate conversion (when this
    # build has it), dither.
    converts = {} if built_out() else {"output_rate": 48000}
    (tmp_path / "features.json").write_text(json.dumps({
        "render": dict(converts, subtype="PCM_16", dither="tpdf", control_interval=64),
        "plugins_list": {"p": {"path": plugin("gain"), "outputs": [1, 0],
                               "params": {"Gain": {"automation": [[0.0, 0.2], [0.5, 0.8]]}}}}}))
    # A key file, read in step with the input (here the input itself).
    (tmp_path / "sidechain.json").write_text(json.dumps({"plugins_list": {
        "gate": {"path": plugin("keygate"), "sidechain": {"file": "in.flac", "inputs": [2, 3]}}}}))
    infile = tmp_path / "in.flac"
    sf.write(str(infile), np.random.default_rng(5).uniform(-0.5, 0.5, (30000, 2)), 44100, subtype="PCM_24")
    return str(job), str(infile), tmp_path


@pytest.mark.parametrize("statement", [
    "from orvo_vst.render_job import RenderJob; RenderJob().procces_file(JOB, IN, OUT)",
    "from orvo_vst.cli import main; assert main(['render', JOB, IN, OUT, '--no-progress']) == 0",
    "from orvo_vst.cli import main; assert main(['measure', IN]) == 0",
    "from orvo_vst.render_job import RenderJob; RenderJob().rms_peak_measurment(IN)",
    "from orvo_vst.batch._worker import Renderer; assert Renderer().render(JOB, IN, OUT)['status'] == 'ok'",
    "from orvo_vst.cli import main; assert main(['render', FEATURES, IN, OUT, '--no-progress']) == 0",
    "from orvo_vst.cli import main; assert main(['render', SIDECHAIN, IN, OUT, '--no-progress']) == 0",
])
def test_file_renders_and_measurements_need_neither_numpy_nor_soundfile(render_files, statement):
    job, infile, folder = render_files
    out = str(folder / "out.wav")
    features, sidechain = str(folder / "features.json"), str(folder / "sidechain.json")
    modules = imported_after(statement.replace("JOB", repr(job)).replace("FEATURES", repr(features))
                             .replace("SIDECHAIN", repr(sidechain))
                             .replace("IN", repr(infile))
                             .replace("OUT", repr(out)))
    assert "numpy" not in modules and "soundfile" not in modules
    assert "orvo_vst._render_native" in modules   # the work was done, natively
