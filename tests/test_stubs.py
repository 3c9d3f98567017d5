"""The shipped type stubs let a type checker see the API: properties as
properties, methods with their signatures."""
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

GOOD = """
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit
    from orvo_vst.render_job import RenderJob

    host = EffectRack(48000, 512)
    unit = EffectUnit(host, "plugin.so", 48000, 512, self_buffers=True)
    flags: int = unit.flags
    name: str = unit.name
    count: int = unit.parameters_num
    unit.process_replacing(unit.in_buffers, unit.out_buffers, 512)
    done = RenderJob(1024).procces_file("job.json", "in.wav", "out.wav")
    frames: int = done.frames
    level: "float | None" = done.output_level
    missed: bool = done.normalisation_missed
    import numpy
    out = unit.process(numpy.zeros((2, 512), dtype="float32"))
    shape: "tuple[int, ...]" = out.shape
    gain: float = unit.parameter_value(index=0)
    unit.parameter_value(name="Gain", value=0.5)
    found: bool = unit.parameter_value(0, None, False, 6, 30)
    unit.set_state(unit.get_state())
"""

BAD = """
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    unit = EffectUnit(EffectRack(48000, 512), "plugin.so")
    unit.flags()
    unit.no_such_method()
    from orvo_vst.render_job import RenderJob
    RenderJob(1024).procces_file("job.json", "in.wav", "out.wav").no_such_field
    unit.process([1.0]).no_such_array_method
    unit.parameter_value(index="Gain")
    label: str = unit.parameter_value(index=0)
"""


def need_stubs():
    """Skips unless mypy is there and this build made the native modules' stubs
    (a sanitizer build, or ORVO_STUBS off, makes none: mypy then sees no types)."""
    pytest.importorskip("mypy", reason="mypy is part of the test extra: pip install '.[test]'")
    import orvo_vst

    if not (pathlib.Path(orvo_vst.__file__).parent / "_effect_unit_native.pyi").exists():
        pytest.skip("this build made no stubs (ORVO_STUBS off, or a sanitizer build)")


def run_mypy(tmp_path, source):
    need_stubs()
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir",
                           str(tmp_path / "cache"), str(script)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)


def test_correct_use_passes_mypy(tmp_path):
    done = run_mypy(tmp_path, GOOD)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_stubs_themselves_pass_mypy(tmp_path):
    # mypy keeps quiet about errors inside an installed package, so a stub that
    # names what it never imports only weakens users' checks: check a copy.
    need_stubs()
    import os

    import orvo_vst

    shutil.copytree(os.path.dirname(orvo_vst.__file__), tmp_path / "orvo_vst",
                    ignore=shutil.ignore_patterns("*.so", "__pycache__", "plugins"))
    modules = [arg for name in ("effect_rack", "effect_unit", "_effect_rack_native", "_effect_unit_native",
                                "_render_native", "render_job")
               for arg in ("-p", "orvo_vst." + name)]
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           "--follow-imports=silent"] + modules, capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ, MYPYPATH=str(tmp_path)), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_wrong_use_fails_mypy(tmp_path):
    done = run_mypy(tmp_path, BAD)
    assert done.returncode == 1, done.stdout + done.stderr
    assert 'user_script.py:6: error: "int" not callable' in done.stdout
    assert '"EffectUnit" has no attribute "no_such_method"' in done.stdout
    assert '"RenderResult" has no attribute "no_such_field"' in done.stdout
    assert 'has no attribute "no_such_array_method"' in done.stdout
    # parameter_value(index="Gain"): no overload takes a str index
    assert 'user_script.py:11: error: No overload variant' in done.stdout
    assert 'expression has type "float", variable has type "str"' in done.stdout


# The stubs as last reviewed: a change to a binding's signature or docstring
# shows up here, to be looked at and then copied with tools/update_stub_snapshot.sh.
SNAPSHOT = pathlib.Path(__file__).parent / "stub_snapshot"


@pytest.mark.parametrize("module", ["_effect_rack_native", "_effect_unit_native", "_render_native"])
def test_stubs_match_the_reviewed_snapshot(module):
    import orvo_vst

    shipped = pathlib.Path(orvo_vst.__file__).parent / (module + ".pyi")
    if not shipped.exists():
        pytest.skip("this build made no stubs (ORVO_STUBS off, or a sanitizer build)")
    assert shipped.read_text() == (SNAPSHOT / (module + ".pyi")).read_text(), \
        "the stubs of orvo_vst.%s changed: review `diff %s %s`, then run tools/update_stub_snapshot.sh" % (
            module, SNAPSHOT / (module + ".pyi"), shipped)
