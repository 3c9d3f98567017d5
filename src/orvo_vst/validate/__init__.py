"""The plug-in validator: a battery of checks for each plug-in, run in child
processes, so that a plug-in that crashes or hangs is a finding and never
the end of the run.

    from orvo_vst.validate import validate
    reports = validate(["/usr/lib/vst/ZamComp-vst.so"], strictness=5, seed=0)
    reports[0].passed, reports[0].failed, reports[0].checks

Each check has a name, a status ("pass", "fail" or "skip"), evidence and a
level: a failed check fails the plug-in when its level is at most the
strictness (1..10). A check that crashes or hangs fails whatever the
strictness. The same seed gives the same inputs, so the same report (but for
"seconds" and "measured"). The comparisons play instruments seeded notes, and
one that compared only silence is a "skip", never a "pass". See README
"Validating plug-ins" for the report's layout (FORMAT).
"""
import dataclasses
import json
import logging
import os
import select
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import List, Optional

from .._children import ChildSet, child_environment, kill_group, signal_name, stopped_on_failure, usable_cores

__all__ = ["validate", "PluginReport", "CheckResult", "CHECKS", "FORMAT", "DEFAULT_STRICTNESS",
           "DEFAULT_TIMEOUT", "report_document"]

# Layout of the JSON report; changes only when a field changes meaning or goes.
FORMAT = 1
DEFAULT_STRICTNESS = 5
# Seconds one check may take before its process is killed.
DEFAULT_TIMEOUT = 60.0

# (name, level, what it shows) in the order they run. A level of None
# reports without ever failing the plug-in.
CHECKS = (
    ("load", 1, "the plug-in loads and describes itself"),
    ("buffer_overrun", 1, "nothing is written past the end of an output block"),
    ("instance_independence", 5, "a fresh instance renders the same alone and after another "
                                 "instance in the process processed other audio (instruments: notes)"),
    ("process", 1, "noise at 22.05..192 kHz (from strictness 7 also 8 and 11.025 kHz) x blocks of "
                   "1, 17, 64, 333, 512, 4096 frames: finite output of the right length"),
    ("zero_frames", 5, "a block of 0 frames is taken"),
    ("finite_silence", 1, "silence in gives no NaN or Inf out"),
    ("subnormals", 7, "no subnormal output on noise nor on silence after it"),
    ("silence_out", 6, "effects: silence in gives silence out once the tail is over"),
    ("block_size", 10, "the output does not depend on the block size (many plug-ins' does; "
                       "instruments: notes)"),
    ("latency", 4, "latency is the same after the first block, after a resume and later"),
    ("tail", 6, "the tail size is sane"),
    ("parameters", 2, "every parameter's write reads back a value in 0..1; display texts"),
    ("parameter_threads", 2, "parameter writes from another thread during processing"),
    ("parameter_time", 7, "a parameter change takes at most 50 ms"),
    ("state_roundtrip", 3, "a fresh instance given the state renders identically (instruments: notes)"),
    ("state_before_resume", 6, "the state taken before the first resume is the same in two instances"),
    ("events", 3, "instruments: notes on and off at random positions, all released"),
    ("editor", 6, "the editor opens, idles and closes"),
    ("leak", 4, "resident memory does not grow per create/process/close cycle"),
)
# Checks that start a process of their own: nothing else ran in it before.
FRESH = ("instance_independence",)
# Checks that process no audio: they still run for a plug-in that writes past its blocks.
_SILENT = ("load", "buffer_overrun", "tail", "parameters", "parameter_time", "state_before_resume",
           "events", "editor")
_LEVELS = {name: level for name, level, _ in CHECKS}
_NAMES = tuple(name for name, _, _ in CHECKS)

log = logging.getLogger("orvo_vst.validate")

@dataclasses.dataclass
class CheckResult:
    name: str
    status: str                    # "pass", "fail" or "skip"
    level: Optional[int]           # lowest strictness at which a failure fails the plug-in
    fails_plugin: bool             # a failure that counts at this strictness (always for a crash or hang)
    evidence: str                  # what was done and found (repeated exactly with the same seed)
    fatal: bool = False            # the check crashed or hung its process
    seconds: float = 0.0           # varies from run to run
    measured: dict = dataclasses.field(default_factory=dict)   # figures that vary from run to run


@dataclasses.dataclass
class PluginReport:
    path: str
    shell_uid: Optional[int]
    name: str
    unique_id: Optional[int]
    strictness: int
    seed: int
    checks: List[CheckResult]

    @property
    def failed(self):
        """Names of the checks that fail the plug-in at this strictness."""
        return [c.name for c in self.checks if c.fails_plugin]

    @property
    def passed(self):
        return not self.failed

    @property
    def instance_independent(self):
        """True, False, or None when the check did not run to an answer."""
        for c in self.checks:
            if c.name == "instance_independence" and c.status != "skip":
                return c.status == "pass"
        return None

    def as_dict(self):
        d = dataclasses.asdict(self)
        d["verdict"] = "pass" if self.passed else "fail"
        d["failed"] = self.failed
        d["instance_independent"] = self.instance_independent
        return d

    def verdict(self):
        """What the catalogue keeps about this run."""
        return {"format": FORMAT, "verdict": "pass" if self.passed else "fail", "failed": self.failed,
                "strictness": self.strictness, "seed": self.seed,
                "instance_independent": self.instance_independent,
                "findings": [c.name for c in self.checks if c.status == "fail"],
                "validated": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}


def report_document(reports):
    """The JSON report of a run (see README "Validating plug-ins")."""
    first = reports[0] if reports else None
    return {"format": FORMAT,
            "strictness": first.strictness if first else DEFAULT_STRICTNESS,
            "seed": first.seed if first else 0,
            "plugins": [r.as_dict() for r in reports]}


class _Runner:
    """Runs the battery of plug-ins from worker threads; stop() kills the
    children that are running and makes the rest end at once."""

    def __init__(self, strictness, seed, timeout):
        self.strictness, self.seed, self.timeout = strictness, seed, timeout
        self._children = ChildSet()

    def stop(self):
        self._children.stop()

    def run(self, path, shell_uid=None):
        results = {}
        info = {"name": "", "unique_id": None}
        todo = list(_NAMES)
        while todo:
            broken = [n for n, r in results.items() if r.fatal]
            check = results.get("instance_independence")
            independent = ("-" if check is None or check.status == "skip"
                           else "1" if check.status == "pass" else "0")
            # up to the next check that needs a process of its own
            cut = next((i for i, n in enumerate(todo) if i > 0 and n in FRESH), len(todo))
            outcome = self._child(path, shell_uid, todo[:cut], broken, independent, results, info)
            todo = [n for n in todo if n not in results]
            if outcome is not None and todo:   # the check in flight crashed or hung
                name, evidence = todo[0], outcome
                results[name] = self._result(name, "fail", evidence, fatal=True)
                todo = todo[1:]
            if results.get("buffer_overrun") is not None and results["buffer_overrun"].status == "fail":
                for name in todo:
                    if name not in _SILENT:
                        results[name] = self._result(
                            name, "skip", "the plug-in writes past the end of its output blocks "
                                          "(buffer_overrun): processing would corrupt the check's memory")
                todo = [n for n in todo if n not in results]
            if "load" in results and results["load"].status == "fail":
                for name in todo:
                    results[name] = self._result(name, "skip", "the plug-in does not load (load)")
                todo = []
            if self._children.stopped:
                for name in todo:
                    results[name] = self._result(name, "skip", "the run was interrupted")
                todo = []
        return PluginReport(path=path, shell_uid=shell_uid, name=info["name"], unique_id=info["unique_id"],
                            strictness=self.strictness, seed=self.seed,
                            checks=[results[n] for n in _NAMES])

    def _result(self, name, status, evidence, fatal=False, seconds=0.0, measured=None):
        level = _LEVELS[name]
        counts = status == "fail" and (fatal or (level is not None and level <= self.strictness))
        return CheckResult(name, status, level, counts, evidence, fatal, seconds, measured or {})

    def _child(self, path, shell_uid, names, broken, independent, results, info):
        """Runs `names` in one child, filling results; None when the child got
        through them all, else the evidence of the check it died or hung in."""
        reader, writer = os.pipe()
        argv = [sys.executable, "-m", "orvo_vst.validate._child", str(writer), path,
                str(-1 if shell_uid is None else shell_uid), str(self.seed), str(self.strictness),
                ",".join(broken), independent] + list(names)
        process = self._children.start(lambda: subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(writer,), env=child_environment(), start_new_session=True))
        os.close(writer)
        if process is None:
            os.close(reader)
            return None
        pending = b""
        current = None
        deadline = time.monotonic() + self.timeout
        try:
            with os.fdopen(reader, "rb", buffering=0) as pipe:
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        kill_group(process)
                        process.wait()
                        return ("no answer within %g s: the check's process was killed"
                                % self.timeout) if current else None
                    ready, _, _ = select.select([pipe], [], [], left)
                    if not ready:
                        continue
                    data = pipe.read(65536)
                    if not data:
                        break
                    pending += data
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        event = json.loads(line)
                        if "info" in event:
                            info.update(event["info"])
                        elif "start" in event:
                            current = event["start"]
                            deadline = time.monotonic() + self.timeout
                        else:
                            results[event["done"]] = self._result(
                                event["done"], event["status"], event["evidence"],
                                seconds=event["seconds"], measured=event["measured"])
                            current = None
            try:
                code = process.wait(self.timeout)
            except subprocess.TimeoutExpired:
                kill_group(process)
                code = process.wait()
            if current is None:
                return None
            if code < 0:
                return "the check's process died of %s" % signal_name(-code)
            return "the check's process ended with status %d" % code
        finally:
            self._children.forget(process)
            if process.poll() is None:
                kill_group(process)
                process.wait()


def validate(plugins, strictness=DEFAULT_STRICTNESS, seed=0, timeout=DEFAULT_TIMEOUT, workers=None,
             keep=True, progress=None):
    """Runs the battery on every plug-in of `plugins` (paths of .so files, or
    (path, shell_uid) pairs) and returns one PluginReport each, in order.
    Plug-ins are validated in parallel (`workers`, default the usable cores),
    each in child processes of its own. With `keep`, each verdict is kept in
    the catalogue by file identity (see catalogue.verdict). `progress`, when
    given, is called with each report as it is done."""
    if not 1 <= int(strictness) <= 10:
        raise ValueError("strictness must be 1..10, not %r" % (strictness,))
    if timeout is None or not timeout > 0:
        raise ValueError("timeout must be a number of seconds above 0, not %r" % (timeout,))
    targets = []
    for p in plugins:
        path, uid = (p, None) if isinstance(p, (str, os.PathLike)) else p
        targets.append((os.path.realpath(os.fspath(path)), None if uid in (None, -1) else int(uid)))
    runner = _Runner(int(strictness), int(seed), float(timeout))
    reports = [None] * len(targets)
    count = max(1, min(workers or usable_cores(), len(targets) or 1))
    with ThreadPoolExecutor(max_workers=count) as pool:
        futures = {pool.submit(runner.run, path, uid): n for n, (path, uid) in enumerate(targets)}
        with stopped_on_failure(futures, runner.stop):
            for future in as_completed(futures):
                report = future.result()
                reports[futures[future]] = report
                if progress is not None:
                    progress(report)
    if keep:
        from .. import catalogue

        catalogue.keep_verdicts([(r.path, r.shell_uid, r.verdict()) for r in reports])
    return reports
