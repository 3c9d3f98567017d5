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
    ("import orvo_vst.effect_unit", NOT_FOR_RENDER + ("json", "numpy", "soundfile", "orvo_vst.jobfile")),
    # The native renderer imports no Python module of the render job: no loop through it.
    ("import orvo_vst._render_native", NOT_FOR_RENDER + ("orvo_vst.render._job", "orvo_vst.render_job")),
    # Nor does the native host import the Python host class over it.
    ("import orvo_vst._effect_rack_native", NOT_FOR_RENDER + ("orvo_vst._chain", "orvo_vst.effect_rack")),
    ("import orvo_vst", NOT_FOR_RENDER + ("logging", "numpy", "soundfile", "orvo_vst.render_job")),
    # The command line builds its parser without what the subcommands do.
    ("from orvo_vst.cli import build_parser; build_parser()",
     ("tqdm", "matplotlib", "dask", "numpy", "soundfile", "orvo_vst.catalogue", "orvo_vst.render_job",
      "orvo_vst.effect_unit", "orvo_vst.loudness")),
])
def test_a_module_imports_only_what_it_needs(statement, absent):
    modules = imported_after(statement)
    assert not [name for name in absent if name in modules]


COMMAND_LINE = ("orvo_vst.cli", "orvo_vst.commands", "orvo_vst._common")


def imports_of(path, package):
    """Every module named by an import statement of the file at `path`, a
    module of `package` (relative imports resolved)."""
    import ast

    names = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = package.split(".")[:len(package.split(".")) - node.level + 1] if node.level else []
            module = ".".join(base + ([node.module] if node.module else []))
            names += [module] + ["%s.%s" % (module, alias.name) for alias in node.names]
    return names


def test_the_library_never_imports_the_command_line():
    import pathlib

    import orvo_vst

    root = pathlib.Path(orvo_vst.__file__).parent
    wrong = []
    for path in root.rglob("*.py"):
        module = ".".join(("orvo_vst",) + path.relative_to(root).with_suffix("").parts)
        if module.startswith(COMMAND_LINE) or module == "orvo_vst.__main__":
            continue
        package = module if path.name == "__init__.py" else module.rpartition(".")[0]
        wrong += ["%s imports %s" % (module, name) for name in imports_of(path, package)
                  if name == "orvo_vst.cli" or name.startswith(COMMAND_LINE)]
    assert not wrong


@pytest.fixture
def render_files(tmp_path, plugin):
    """(job, input, output folder) of a pass-through render of a short file."""
    import json

    import numpy as np
    import soundfile as sf

    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}}}))
    # The same through what a render may add: automation, a channel map, rate conversion, dither.
    (tmp_path / "features.json").write_text(json.dumps({
        "render": {"output_rate": 48000, "subtype": "PCM_16", "dither": "tpdf", "control_interval": 64},
        "plugins_list": {"p": {"path": plugin("gain"), "outputs": [1, 0],
                               "params": {"Gain": {"automation": [[0.0, 0.2], [0.5, 0.8]]}}}}}))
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
])
def test_file_renders_and_measurements_need_neither_numpy_nor_soundfile(render_files, statement):
    job, infile, folder = render_files
    out = str(folder / "out.wav")
    features = str(folder / "features.json")
    modules = imported_after(statement.replace("JOB", repr(job)).replace("FEATURES", repr(features))
                             .replace("IN", repr(infile))
                             .replace("OUT", repr(out)))
    assert "numpy" not in modules and "soundfile" not in modules
    assert "orvo_vst._render_native" in modules   # the work was done, natively
