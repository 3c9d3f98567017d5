"""Batch files on a Dask cluster (paths on storage every worker sees).

A task carries several files and renders them in a child process of its
Dask worker: the local batch's own pool (_batch_pool.Pool, plain child
processes, as a Dask worker is daemonic), one per Dask worker thread, kept
alive from one task of the batch to the next. A plug-in that crashes or
hangs ends that child, not the Dask worker, and only its file fails
(crashed, with its signal, or timeout); retries happen in the pool, as on
local workers. Each file's result goes to the client as soon as it is known
(a Dask event under TOPIC), and again in the task's return value, so that
progress and the report stay per file and a lost event loses nothing; the
client settles each file once.

A task also says (by event) which file it sends to its worker process. When
a task ends without some of its files' results (its Dask worker was lost),
a file that had been sent is sent again in a task of its own, the others
with the rest of the batch; a file whose task of its own is lost once it
was sent is blamed for it (crashed) and retried as a crash is. A file lost
LOST_LIMIT times without a sign of its start is blamed too (a cluster whose
workers die of something else would otherwise never end the batch)."""
import collections
import functools
import math
import queue
import threading
import uuid

TOPIC = "orvo-vst-batch"
LOST_LIMIT = 4   # see above

# Task sizing. Dask's own cost per task is about TASK_COST (12.5 ms on a
# two-worker LocalCluster: bench case batch_dask, noop_task_ms; a cluster
# over a network pays more). A task of k files of t seconds each spends
# TASK_COST / (k t) of its time on it, so k = TASK_COST / (OVERHEAD_SHARE t)
# keeps that share under OVERHEAD_SHARE (t measured from the files finished
# so far: 20 files for the bench's 38.6 ms clips, one for a file of a
# second or more). A task takes at most a quarter of each thread's share of
# the files still to send, so the last tasks are short and no thread waits
# long for another at the end. Before any file has finished, t is unknown:
# FIRST_SIZE. TASKS_PER_THREAD tasks per worker thread are out, so that a
# thread finds its next task on the scheduler as soon as it is done.
TASK_COST = 0.015
OVERHEAD_SHARE = 0.02
FIRST_SIZE = 2
TASKS_PER_THREAD = 2

# On a Dask worker: {thread id: (batch id, Pool)}, the pool of the last
# batch each thread rendered for, and the batches told to stop.
_pools = {}
_stopped = set()
_pools_lock = threading.Lock()


def _pool_for(batch, log_level, options=None):
    """This thread's pool for `batch` (the one of another batch is ended:
    its workers hold that batch's parsed jobs)."""
    from ._batch_pool import Pool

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


def render_files(batch, task, indices, items, job_paths, fresh, attempts, retries, timeout,
                 log_level="ERROR", options=None):
    """The Dask task number `task`: renders `items` (the batch's files
    `indices`) in this thread's pool; {index: BatchResult fields} of the
    files that ended, each also sent as an event as it ends (and one as it
    goes to the worker process)."""
    from distributed import get_worker

    from ._batch_pool import ChainError

    if batch in _stopped:
        return {}
    worker = get_worker()
    pool = _pool_for(batch, log_level, options)
    done = {}

    def tell(msg):
        try:
            worker.log_event(TOPIC, dict(msg, batch=batch, task=task))
        except Exception:
            pass   # the return value carries the results too

    def finished(k, fields):
        done[indices[k]] = fields
        tell({"index": indices[k], "fields": fields})

    try:
        pool.run(items, job_paths, retries, timeout, finished, fresh=fresh, attempts=attempts,
                 whole=False, sending=lambda k: tell({"index": indices[k], "sent": True}))
    except ChainError as exc:   # every file not yet ended fails with the reason
        for k, (inp, out) in enumerate(items):
            if indices[k] not in done:
                text = str(exc)
                finished(k, {"input": inp, "output": out, "status": "failed", "signal": None,
                             "error": text if inp in text else "%s: %s" % (inp, text),
                             "seconds": 0.0, "frames": 0, "host": None, "attempts": attempts[k]})
    except KeyboardInterrupt:
        pass   # the batch was stopped: the files in flight were reported as interrupted
    return done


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
    return max(1, min(want, remaining // (slots * 4)))


def run_dask(client, items, job_paths, retries, timeout, finished, fresh=None, log_level="ERROR",
             options=None):
    """Render `items` on `client`'s cluster; calls finished(index, fields)
    once per item. `timeout` applies per file, `retries` as on local
    workers (the scheduler's own retries of a task whose worker died,
    distributed.scheduler.allowed-failures, only send a task again).
    KeyboardInterrupt after the files in flight were ended and reported.
    `options`: the batch's render options, for every worker process."""
    from ._batch_pool import ended_after_rename, identity, retried
    from ._files import size_and_mtime

    batch = uuid.uuid4().hex
    fresh = fresh or [False] * len(items)
    events = queue.Queue()
    _listen(client, batch, events)
    slots = max(1, sum(client.nthreads().values()))
    waiting = collections.deque((i, 1, False) for i in range(len(items)))   # index, attempt, alone
    tasks = {}      # task number -> (future, [(index, attempt, alone)], {index: output identity})
    sent = {}       # task number -> indices its worker process was sent
    lost = collections.Counter()   # index -> tasks lost while they held it
    settled = set()
    times = []      # seconds of the files rendered so far

    def submit():
        chunk = [waiting.popleft()]
        if not chunk[0][2]:
            size = _task_size(sum(times) / len(times) if times else None, len(waiting) + 1, slots)
            while waiting and len(chunk) < size and not waiting[0][2]:
                chunk.append(waiting.popleft())
        chunk = [c for c in chunk if c[0] not in settled]
        if not chunk:
            return
        indices = [i for i, _, _ in chunk]
        before = {i: identity(items[i][1]) for i in indices}
        number = len(sent) + 1
        sent[number] = set()
        future = client.submit(render_files, batch, number, indices, [items[i] for i in indices],
                               [job_paths[i] for i in indices], [fresh[i] for i in indices],
                               [a for _, a, _ in chunk], retries, timeout, log_level, options, pure=False,
                               key="orvo-batch-%s-%d" % (batch, number))
        tasks[number] = (future, chunk, before)
        future.add_done_callback(lambda f: events.put(("task", number)))

    def settle(index, fields):
        if index in settled:
            return
        settled.add(index)
        if fields.get("status") in ("ok", "missed") and fields.get("seconds"):
            times.append(fields["seconds"])
        finished(index, fields)

    def message(msg):
        if msg.get("sent"):
            sent.setdefault(msg.get("task"), set()).add(msg["index"])
        elif "fields" in msg:
            settle(msg["index"], msg["fields"])

    def task_ended(number):
        future, chunk, before = tasks.pop(number)
        try:
            done = future.result()
            future.release()   # the result lives here now, not on the worker
        except Exception as exc:   # the worker died (KilledWorker) or the task could not run
            done, error = {}, exc
        else:
            error = None
        for index, attempt, alone in chunk:
            if index in settled:
                continue
            if index in done:
                settle(index, done[index])
                continue
            died = error is None or type(error).__name__ == "KilledWorker"
            if died:
                lost[index] += 1
                started = index in sent[number]
                if not (started and alone) and lost[index] < LOST_LIMIT:
                    # Sent to its worker process in a task of several: alone
                    # next time, to tell. Never sent: with the others.
                    waiting.append((index, attempt, started or lost[index] > 1))
                    continue
            inp, out = items[index]
            fields = {"input": inp, "output": out, "host": None, "signal": None,
                      "status": "crashed" if died else "failed", "transient": isinstance(error, OSError),
                      "error": ("a Dask worker died while rendering %s (%s)" % (inp, error) if died
                                else "%s: %s: %s" % (inp, type(error).__name__, error))}
            fields = ended_after_rename(fields, before[index], fields["error"]) or fields
            if fields["status"] != "ok" and attempt <= retries and retried(fields):
                lost[index] = 0
                waiting.append((index, attempt + 1, True))
            else:
                fields["attempts"] = attempt
                fields["input_size"], fields["input_mtime"] = size_and_mtime(inp)
                settle(index, fields)

    try:
        try:
            while waiting or tasks:
                while waiting and len(tasks) < slots * TASKS_PER_THREAD:
                    submit()
                if not tasks:
                    continue
                kind, payload = events.get()
                if kind == "file":
                    message(payload)
                elif payload in tasks:
                    task_ended(payload)
        except KeyboardInterrupt:
            # The files in flight end as interrupted and are reported; tasks
            # not started render nothing. A second Ctrl-C stops waiting.
            _run_everywhere(client, batch, stop=True)
            while tasks:
                kind, payload = events.get()
                if kind == "file":
                    message(payload)
                elif payload in tasks:
                    future, chunk, _ = tasks.pop(payload)
                    try:
                        done = future.result()
                    except Exception:
                        done = {}
                    for index, _, _ in chunk:
                        if index in done:
                            settle(index, done[index])
            raise
    finally:
        with _listening_lock:
            _listening.get(client.id, {}).pop(batch, None)
        _run_everywhere(client, batch)


def _run_everywhere(client, batch, stop=False):
    try:
        client.run(end_batch, batch, stop)
    except Exception:
        pass   # a worker gone: its pools went with it
