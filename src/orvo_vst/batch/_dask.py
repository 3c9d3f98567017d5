"""Batch files on a Dask cluster (paths on storage every worker sees).

A task carries several files and renders them in a child process of its
Dask worker: the local batch's own pool (_pool.Pool, plain child
processes, as a Dask worker is daemonic), one per Dask worker thread, kept
alive from one task of the batch to the next. A plug-in that crashes or
hangs ends that child, not the Dask worker, and only its file fails
(crashed, with its signal, or timeout); retries happen in the pool, as on
local workers. Each file's result goes to the client as soon as it is known
(a Dask event under TOPIC, see _TaskEvents), and again in the task's return
value, so that progress and the report stay per file and a lost event loses
nothing; the client settles each file once, and fetches a task's return
value only when its events left a file unsettled.

A task of one file also says (by event) when it sends it to its worker
process. When a task ends without some of its files' results (its Dask
worker was lost), each of those files is sent again in a task of its own; a
file whose task of its own is lost once it was sent is blamed for it
(crashed) and retried as a crash is. A file lost LOST_LIMIT times without a
sign of its start is blamed too (a cluster whose workers die of something
else would otherwise never end the batch)."""
import collections
import functools
import math
import queue
import threading
import time
import uuid

TOPIC = "orvo-vst-batch"
LOST_LIMIT = 4   # see above

# Task sizing. Dask's own cost per task is about TASK_COST (12.5 ms on a
# two-worker LocalCluster: bench case batch_dask, noop_task_ms; a cluster
# over a network pays more). A task of k files of t seconds each spends
# TASK_COST / (k t) of its time on it, so k = TASK_COST / (OVERHEAD_SHARE t)
# keeps that share under OVERHEAD_SHARE (t measured from the files finished
# so far: 20 files for the bench's 38.6 ms clips, one for a file of a
# second or more). A task takes at most half of each thread's share of the
# files still to send, so the last tasks are short and no thread waits long
# for another at the end (a quarter made twice as many one-file tasks at the
# end, each costing the renders as much CPU as a few files' events). Before
# any file has finished, t is unknown:
# FIRST_SIZE. TASKS_PER_THREAD tasks per worker thread are out, so that a
# thread finds its next task on the scheduler as soon as it is done.
TASK_COST = 0.015
OVERHEAD_SHARE = 0.02
FIRST_SIZE = 2
TASKS_PER_THREAD = 2

# A task tells the results of the files that ended at most RESULTS_EVERY
# seconds after the first of them ended (and all as it ends). Each Dask event
# costs the worker, the scheduler and the client CPU that the renders then
# lack: one per file (about 25 ms each in the bench) cost a two-core
# LocalCluster more than all of the batch's tasks together.
RESULTS_EVERY = 0.25

# On a Dask worker: {thread id: (batch id, Pool)}, the pool of the last
# batch each thread rendered for, and the batches told to stop.
_pools = {}
_stopped = set()
_pools_lock = threading.Lock()


def _pool_for(batch, log_level, options=None):
    """This thread's pool for `batch` (the one of another batch is ended:
    its workers hold that batch's parsed jobs)."""
    from ._pool import Pool

    ident = threading.get_ident()
    with _pools_lock:
        held = _pools.get(ident)
        if held is not None and held[0] == batch:
            return held[1]
        pool = Pool(1, log_level, plain=True, options=options)
        _pools[ident] = (batch, pool)
    if held is not None:
        held[1].close()
    return pool


def end_batch(batch, stop=False):
    """Run on every Dask worker once a batch is over: its idle pools end
    (in a thread of their own, as this runs in the worker's event loop). With
    `stop` (Ctrl-C on the client), the files in flight end as interrupted and
    tasks of the batch that start later render nothing."""
    ended = []
    with _pools_lock:
        if stop:
            _stopped.add(batch)
        for ident, (owner, pool) in list(_pools.items()):
            if owner == batch:
                del _pools[ident]
                ended.append(pool)
    for pool in ended:
        if pool.busy:
            pool.interrupt()   # the run ends, and with it its workers
    idle = [pool for pool in ended if not pool.busy]
    if idle:
        threading.Thread(target=lambda: [pool.close() for pool in idle], daemon=True).start()


class _TaskEvents:
    """What a task tells the client (see RESULTS_EVERY): the results of the
    files that ended, gathered into few Dask events; and, in a task of one
    file, that the file goes to the worker process (known before it renders,
    so that a lost Dask worker is blamed on that file)."""

    def __init__(self, worker, batch, task, indices):
        self.worker, self.batch, self.task, self.indices = worker, batch, task, indices
        self.done = {}      # index -> fields of the files that ended
        self.results = []   # [(index, fields)] not told yet
        self.due = None     # time.monotonic() by which they are told

    def finished(self, k, fields):
        self.done[self.indices[k]] = fields
        self.results.append((self.indices[k], fields))
        if self.due is None:
            self.due = time.monotonic() + RESULTS_EVERY

    def sending(self, k):
        if len(self.indices) == 1:
            self.tell(sent=self.indices[k])

    def waiting(self):
        """Seconds until the results not told yet are due (None: there are
        none); told when they are due."""
        if self.due is None:
            return None
        left = self.due - time.monotonic()
        if left > 0:
            return left
        self.tell()
        return None

    def tell(self, **more):
        msg = dict(more, batch=self.batch, task=self.task, results=self.results)
        self.results, self.due = [], None
        try:
            self.worker.log_event(TOPIC, msg)
        except Exception:
            pass   # the return value carries the results too


def render_files(batch, task, indices, items, job_paths, fresh, attempts, retries, timeout,
                 log_level="ERROR", options=None):
    """The Dask task number `task`: renders `items` (the batch's files
    `indices`) in this thread's pool; {index: BatchResult fields} of the
    files that ended, each also sent as an event soon after it ends (see
    _TaskEvents)."""
    from distributed import get_worker

    from ._pool import ChainError

    if batch in _stopped:
        return {}
    events = _TaskEvents(get_worker(), batch, task, indices)
    pool = _pool_for(batch, log_level, options)
    try:
        pool.run(items, job_paths, retries, timeout, events.finished, fresh=fresh, attempts=attempts,
                 whole=False, watcher=events)
    except ChainError as exc:   # every file not yet ended fails with the reason
        for k, (inp, out) in enumerate(items):
            if indices[k] not in events.done:
                text = str(exc)
                events.finished(k, {"input": inp, "output": out, "status": "failed", "signal": None,
                                    "error": text if inp in text else "%s: %s" % (inp, text),
                                    "seconds": 0.0, "frames": 0, "host": None, "attempts": attempts[k]})
    except KeyboardInterrupt:
        pass   # the batch was stopped: the files in flight were reported as interrupted
    if events.results:
        events.tell()
    return events.done


def _dispatch(queues, event):
    """Topic handler (in the client's event loop): a file's result to its batch."""
    msg = event[1]
    target = queues.get(msg.get("batch")) if isinstance(msg, dict) else None
    if target is not None:
        target.put(("file", msg))


_listening = {}   # client id -> {batch id: queue}
_listening_lock = threading.Lock()


def _listen(client, batch, events):
    with _listening_lock:
        queues = _listening.get(client.id)
        if queues is None:
            queues = _listening[client.id] = {}
            client.subscribe_topic(TOPIC, functools.partial(_dispatch, queues))
        queues[batch] = events


def _task_size(per_file, remaining, slots):
    """Files for the next task (see TASK_COST)."""
    want = FIRST_SIZE if per_file is None else math.ceil(TASK_COST / (OVERHEAD_SHARE * max(per_file, 1e-6)))
    return max(1, min(want, remaining // (slots * 2)))


def run_dask(client, items, job_paths, retries, timeout, finished, fresh=None, log_level="ERROR",
             options=None):
    """Render `items` on `client`'s cluster; calls finished(index, fields)
    once per item. `timeout` applies per file, `retries` as on local
    workers (the scheduler's own retries of a task whose worker died,
    distributed.scheduler.allowed-failures, only send a task again).
    KeyboardInterrupt after the files in flight were ended and reported.
    `options`: the batch's render options, for every worker process."""
    batch = uuid.uuid4().hex
    events = queue.Queue()
    _listen(client, batch, events)
    run = _DaskRun(client, batch, events, items, job_paths, retries, timeout, finished,
                   fresh or [False] * len(items), log_level, options)
    try:
        try:
            run.loop()
        except KeyboardInterrupt:
            # The files in flight end as interrupted and are reported; tasks
            # not started render nothing. A second Ctrl-C stops waiting.
            _run_everywhere(client, batch, stop=True)
            run.drain()
            raise
    finally:
        with _listening_lock:
            _listening.get(client.id, {}).pop(batch, None)
        _run_everywhere(client, batch)


class _DaskRun:
    """One batch's state on the client: the files waiting, the tasks out,
    what each task's worker process was sent, and the files settled."""

    def __init__(self, client, batch, events, items, job_paths, retries, timeout, finished, fresh,
                 log_level, options):
        self.client, self.batch, self.events = client, batch, events
        self.items, self.job_paths, self.fresh = items, job_paths, fresh
        self.retries, self.timeout, self.finished = retries, timeout, finished
        self.log_level, self.options = log_level, options
        self.slots = max(1, sum(client.nthreads().values()))
        self.waiting = collections.deque((i, 1, False) for i in range(len(items)))   # index, attempt, alone
        self.tasks = {}      # task number -> (future, [(index, attempt, alone)], {index: output identity})
        self.sent = {}       # task number -> indices its worker process was sent (tasks of one file)
        self.lost = collections.Counter()   # index -> tasks lost while they held it
        self.settled = set()
        self.times = []      # seconds of the files rendered so far

    def loop(self):
        """Keep tasks out until every file is settled."""
        while self.waiting or self.tasks:
            while self.waiting and len(self.tasks) < self.slots * TASKS_PER_THREAD:
                self.submit()
            if not self.tasks:
                continue
            kind, payload = self.events.get()
            if kind == "file":
                self.message(payload)
            elif payload in self.tasks:
                self.task_ended(payload)

    def drain(self):
        """After an interrupt: settle what the tasks still out report."""
        while self.tasks:
            kind, payload = self.events.get()
            if kind == "file":
                self.message(payload)
            elif payload in self.tasks:
                future, chunk, _ = self.tasks.pop(payload)
                try:
                    done = future.result()
                except Exception:
                    done = {}
                for index, _, _ in chunk:
                    if index in done:
                        self.settle(index, done[index])

    def submit(self):
        """Send the next files waiting as one task."""
        from ._pool import identity

        chunk = [self.waiting.popleft()]
        if not chunk[0][2]:
            times = self.times
            size = _task_size(sum(times) / len(times) if times else None, len(self.waiting) + 1, self.slots)
            while self.waiting and len(chunk) < size and not self.waiting[0][2]:
                chunk.append(self.waiting.popleft())
        chunk = [c for c in chunk if c[0] not in self.settled]
        if not chunk:
            return
        indices = [i for i, _, _ in chunk]
        before = {i: identity(self.items[i][1]) for i in indices}
        number = len(self.sent) + 1
        self.sent[number] = set()
        future = self.client.submit(
            render_files, self.batch, number, indices, [self.items[i] for i in indices],
            [self.job_paths[i] for i in indices], [self.fresh[i] for i in indices],
            [a for _, a, _ in chunk], self.retries, self.timeout, self.log_level, self.options,
            pure=False, key="orvo-batch-%s-%d" % (self.batch, number))
        self.tasks[number] = (future, chunk, before)
        events = self.events
        future.add_done_callback(lambda f: events.put(("task", number)))

    def settle(self, index, fields):
        """A file's result, once: to the caller."""
        if index in self.settled:
            return
        self.settled.add(index)
        if fields.get("status") in ("ok", "missed") and fields.get("seconds"):
            self.times.append(fields["seconds"])
        self.finished(index, fields)

    def message(self, msg):
        """A task's event (see _TaskEvents): the results of files that
        ended, or the file a task of one file sent to its worker process."""
        for index, fields in msg.get("results", ()):
            self.settle(index, fields)
        if msg.get("sent") is not None:
            self.sent.setdefault(msg.get("task"), set()).add(msg["sent"])

    def task_ended(self, number):
        """A task ended: settle its files, or send those it lost again."""
        future, chunk, before = self.tasks.pop(number)
        if future.status == "finished" and all(index in self.settled for index, _, _ in chunk):
            future.release()   # its events told everything: no round trip for the same results
            return
        try:
            done = future.result()
            future.release()   # the result lives here now, not on the worker
        except Exception as exc:   # the worker died (KilledWorker) or the task could not run
            done, error = {}, exc
        else:
            error = None
        for index, attempt, alone in chunk:
            if index in self.settled:
                continue
            if index in done:
                self.settle(index, done[index])
                continue
            self.file_lost(number, index, attempt, alone, error, before[index])

    def file_lost(self, number, index, attempt, alone, error, before):
        """A file its ended task gave no result for: waiting again, retried,
        or settled as crashed (its worker died) or failed."""
        from ._pool import ended_after_rename, retried
        from .._files import size_and_mtime

        died = error is None or type(error).__name__ == "KilledWorker"
        if died:
            self.lost[index] += 1
            started = index in self.sent[number]
            if not (started and alone) and self.lost[index] < LOST_LIMIT:
                # Lost in a task of several, which says no file's start:
                # alone next time, to tell. Alone but never sent: again.
                self.waiting.append((index, attempt, True))
                return
        inp, out = self.items[index]
        fields = {"input": inp, "output": out, "host": None, "signal": None,
                  "status": "crashed" if died else "failed", "transient": isinstance(error, OSError),
                  "error": ("a Dask worker died while rendering %s (%s)" % (inp, error) if died
                            else "%s: %s: %s" % (inp, type(error).__name__, error))}
        fields = ended_after_rename(fields, before, fields["error"]) or fields
        if fields["status"] != "ok" and attempt <= self.retries and retried(fields):
            self.lost[index] = 0
            self.waiting.append((index, attempt + 1, True))
        else:
            fields["attempts"] = attempt
            fields["input_size"], fields["input_mtime"] = size_and_mtime(inp)
            self.settle(index, fields)


def _run_everywhere(client, batch, stop=False):
    try:
        client.run(end_batch, batch, stop)
    except Exception:
        pass   # a worker gone: its pools went with it
