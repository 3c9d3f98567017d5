"""The job format's reference text, made from the schema: what
`orvo-vst help job` prints and the README carries."""
import textwrap

from .schema import ENTRY, JOB, LIMITER, LIMITER_KEY, NORMALIZE, RENDER, SETTING, SIDECHAIN

EXAMPLE = """\
{
  "normalize": {"enable": true, "target_rms": -14.0, "error_db": 0.5},
  "plugins_list": {
    "Compressor": {
      "path": "/usr/lib/vst/ZamCompX2-vst.so",
      "params": {
        "Threshold": {"value": -20.0, "normalized": false, "fullscale": -80.0},
        "Ratio": {"value": 4.0, "normalized": false, "fullscale": 20.0, "l": ""}
      }
    },
    "%s": {
      "path": "/path/to/limiter.so", "max_channels": 2,
      "params": {"Bypass": {"value": 1.0}, "Gain": {"value": 0.0}, "Output Level": {"value": 1.0}}
    }
  }
}""" % LIMITER_KEY

_INTRO = (
    "A job names the chain of plug-ins in processing order and, optionally, a target level. "
    "Parameter names are the plug-in's own: `orvo-vst info PLUGIN` lists them with their "
    "displayed values; `orvo-vst demo` writes a complete job for the bundled limiter.",
    "A job is a JSON object. An unknown key is reported with its place in the job and the "
    "closest known key (\"did you mean 'value'?\"): a warning, or an error with `--strict` "
    "(`RenderJob(strict=True)`); inside \"normalize\" and \"render\" an unknown key is always an "
    "error. A value of the wrong type, or out of its range, is always an error. Places are "
    "written `plugins_list › ENTRY › params › NAME › value`.",
)


def _wrap(text, indent):
    return textwrap.fill(text, width=96, initial_indent="", subsequent_indent=" " * indent)


def _section(title, form):
    lines = ["", "### %s" % title, ""]
    if form.meaning and title != "Top level":
        lines += [_wrap(form.meaning, 0), ""]
    for key in form.keys.values():
        default = key.default
        if not default.startswith(("required", "none", "absent", "the ")):
            default = "default `%s`" % default
        lines.append(_wrap("- `%s` (%s; %s): %s" % (key.name, key.kind, default, key.meaning), 2))
    return lines


def reference():
    """The job format reference: every key with its type, default and
    meaning, and an example (`orvo-vst help job`, the README)."""
    lines = ["## Job files", ""]
    for paragraph in _INTRO:
        lines += [_wrap(paragraph, 0), ""]
    lines += ["Example:", ""]
    lines += ["    " + line for line in EXAMPLE.splitlines()]
    lines += _section("Top level", JOB)
    lines += _section("`normalize`", NORMALIZE)
    lines += _section("`normalize` › `limiter`", LIMITER)
    lines += _section("`render`", RENDER)
    lines += _section("`plugins_list` › ENTRY", ENTRY)
    lines += _section("`plugins_list` › ENTRY › `sidechain`", SIDECHAIN)
    lines += _section("`plugins_list` › ENTRY › `params` › NAME", SETTING)
    return "\n".join(lines) + "\n"
