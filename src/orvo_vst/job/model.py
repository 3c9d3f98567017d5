"""The typed, frozen job: its entries, their settings, the normalisation and
the render options, made from a job that passed its checks."""
import dataclasses
import typing

from .schema import ENTRY, LIMITER, NORMALIZE, RENDER, SETTING, defaults
from .values import boolean

def _typed(form, values, **extra):
    """The fields of `form`'s keys: `values` over the table's defaults, 1/0
    booleans as bool, lists as tuples (the objects are frozen)."""
    fields = defaults(form)
    for name, value in values.items():
        if name in fields:
            fields[name] = value
    for name, value in fields.items():
        if form.keys[name].check is boolean:
            fields[name] = bool(value)
        elif isinstance(value, list):
            fields[name] = tuple(tuple(v) if isinstance(v, list) else v for v in value)
    fields.update(extra)
    return fields


@dataclasses.dataclass(frozen=True)
class Setting:
    """One parameter setting of an entry ("params" › NAME)."""
    name: str
    value: float
    normalized: bool
    fullscale: float
    l: str  # noqa: E741 (the job's own key)
    automation: "tuple[tuple[float, float], ...] | None"
    time_unit: str
    curve: str


@dataclasses.dataclass(frozen=True)
class Sidechain:
    """An entry's key signal: its file and the plug-in inputs it feeds."""
    file: str
    inputs: "tuple[int, ...]"


@dataclasses.dataclass(frozen=True)
class Entry:
    """One plug-in of the chain; `raw` is the entry as the job file holds it."""
    key: str
    path: str
    plugin: "str | int | None"
    shell_uid: int
    max_channels: int
    preset: "str | None"
    state: "str | None"
    program: "int | None"
    params: "tuple[Setting, ...]"
    inputs: "tuple[int | None, ...] | None"
    outputs: "tuple[int, ...] | None"
    upmix: "str | None"
    dual_mono: bool
    sidechain: "Sidechain | None"
    raw: "dict[str, typing.Any]" = dataclasses.field(compare=False, repr=False)


@dataclasses.dataclass(frozen=True)
class Limiter:
    """The chain entry normalisation adjusts and its parameter names."""
    entry: str
    gain: str
    output_level: str
    bypass: "str | None"
    ceiling: "str | None"


@dataclasses.dataclass(frozen=True)
class Normalize:
    """The job's "normalize" section (`limiter_given`: it names its limiter)."""
    enable: bool
    target_rms: "float | None"
    error_db: "float | None"
    target_lufs: "float | None"
    true_peak: "float | None"
    passes: int
    limiter: Limiter
    limiter_given: bool


@dataclasses.dataclass(frozen=True)
class RenderOptions:
    """The job's "render" section over the table's defaults; `given` names
    the keys the job set itself (they win over a runner's own options)."""
    compensate_latency: bool
    tail: "str | float"
    bpm: "float | None"
    activate: bool
    sample_rate: "float | None"
    midi_channels: "tuple[int, ...] | None"
    output_rate: "int | None"
    process_rate: "int | None"
    src_quality: str
    control_interval: int
    channels: "str | int"
    subtype: "str | None"
    dither: str
    dither_seed: int
    on_clip: str
    given: "frozenset[str]" = frozenset()

    @classmethod
    def of(cls, values):
        """The options `values` ({key: value}, as a job writes them) give over the defaults."""
        return cls(**_typed(RENDER, values, given=frozenset(values)))

    def over(self, values):
        """These options with `values` ({key: value}, as a job writes them) over them."""
        return RenderOptions(**_typed(RENDER, dict(self.as_dict(), **values), given=self.given | frozenset(values)))

    def as_dict(self, only_given=False):
        """{key: value} as the job format writes it (lists, not tuples); with
        `only_given`, just the keys the job set."""
        names = self.given if only_given else defaults(RENDER)
        return {name: list(v) if isinstance(v, tuple) else v
                for name, v in ((n, getattr(self, n)) for n in RENDER.keys if n in names)}


@dataclasses.dataclass(frozen=True)
class Job:
    """A job read and checked once: its chain, normalisation (None when the
    job has no "normalize") and render options, the warnings its check
    logged, and `raw`, the parsed JSON (read it, never change it)."""
    source: "str | None"
    entries: "tuple[Entry, ...]"
    normalize: "Normalize | None"
    render: RenderOptions
    warnings: "tuple[str, ...]"
    raw: "dict[str, typing.Any]" = dataclasses.field(compare=False, repr=False)

    def entry(self, key):
        """The entry named `key` (KeyError when the chain has none)."""
        for entry in self.entries:
            if entry.key == key:
                return entry
        raise KeyError(key)

    def with_render(self, values):
        """This job with the render options `values` ({key: value}, checked
        by the caller) over its "render" section: what options given on the
        command line do, as they win over the job's keys."""
        if not values:
            return self
        section = self.raw.get("render")
        raw = dict(self.raw, render=dict(section if isinstance(section, dict) else {}, **values))
        return dataclasses.replace(self, render=self.render.over(values), raw=raw)


def _entry(key, raw):
    params = tuple(Setting(**_typed(SETTING, setting, name=name))
                   for name, setting in (raw.get("params") or {}).items())
    side = raw.get("sidechain")
    sidechain = None if side is None else Sidechain(file=side.get("file"), inputs=tuple(side.get("inputs", ())))
    return Entry(**_typed(ENTRY, {k: v for k, v in raw.items() if k not in ("params", "sidechain")},
                          key=key, params=params, sidechain=sidechain, raw=raw))


def _normalize(raw):
    limiter = Limiter(**_typed(LIMITER, raw.get("limiter") or {}))
    return Normalize(**_typed(NORMALIZE, raw, limiter=limiter, limiter_given="limiter" in raw))


def job_of(data, source=None, warnings=()):
    """The typed :class:`Job` of the parsed job `data`, checked already
    (`warnings`: what its check found)."""
    section = data.get("render") or {}
    normalize = data.get("normalize")
    return Job(source=None if source is None else str(source),
               entries=tuple(_entry(key, entry) for key, entry in (data.get("plugins_list") or {}).items()),
               normalize=None if normalize is None else _normalize(normalize),
               render=RenderOptions.of(section),
               warnings=tuple(warnings), raw=data)
