"""Batch files as Dask tasks: one task per file on the cluster's workers
(paths on storage every worker sees). Each worker process keeps its
Renderer (parsed jobs, loaded libraries) between tasks; a worker that dies
mid-file is restarted by its nanny and the file ends `crashed`."""
_RENDERER = None   # per Dask worker process


def render_task(job_path, infile, outfile):
    """The Dask task: a dict of BatchResult fields."""
    global _RENDERER
    from ._batch_worker import Renderer

    if _RENDERER is None:
        _RENDERER = Renderer()
    return _RENDERER.render(job_path, infile, outfile)


def run_dask(client, items, job_paths, retries, timeout, finished):
    """Render `items` on `client`'s cluster; calls finished(index, fields)
    once per item. A lost worker, or a file that failed on an I/O error, is
    submitted again up to `retries` times (counted here, so that attempts is exact). The scheduler
    itself re-runs a task whose worker died up to its
    distributed.scheduler.allowed-failures times (set it to 0 to leave the
    count to `retries`). `timeout` is not applied on a cluster."""
    from dask.distributed import as_completed

    from ._batch_pool import ended_after_rename, identity, retried
    from ._files import size_and_mtime

    def submit(index, attempt):
        started[index] = size_and_mtime(items[index][0]), identity(items[index][1])
        future = client.submit(render_task, job_paths[index], items[index][0], items[index][1],
                               pure=False, key="orvo-batch-%d-%d-%s" % (index, attempt, id(items)))
        owner[future.key] = (index, attempt)
        return future

    # No more tasks out than the cluster has threads: a task queued behind a
    # running one on a worker that dies would be lost with it.
    import collections

    owner = {}
    started = {}   # index -> (input's size_and_mtime, output's identity) as its last attempt went out
    slots = max(1, sum(client.nthreads().values()))
    waiting = collections.deque((i, 1) for i in range(len(items)))
    queue = as_completed([submit(*waiting.popleft()) for _ in range(min(slots, len(waiting)))])
    for future in queue:
        index, attempt = owner.pop(future.key)
        # The next file goes out before this result is fetched from its
        # worker, so the worker's thread does not wait for that round trip.
        if waiting:
            queue.add(submit(*waiting.popleft()))
        inp, out = items[index]
        try:
            fields = future.result()
            future.release()   # the result lives here now, not on the worker
        except Exception as exc:   # the worker died (KilledWorker) or the task could not run
            died = type(exc).__name__ == "KilledWorker"
            fields = {"input": inp, "output": out, "host": None,
                      "status": "crashed" if died else "failed", "signal": None,
                      "transient": isinstance(exc, OSError),
                      "error": ("a Dask worker died while rendering %s (%s)" % (inp, exc) if died
                                else "%s: %s: %s" % (inp, type(exc).__name__, exc))}
            placed = ended_after_rename(fields, started[index][1], fields["error"])
            fields = placed or fields
        if fields["status"] != "ok" and attempt <= retries and retried(fields):
            waiting.append((index, attempt + 1))
        else:
            fields["attempts"] = attempt
            fields["input_size"], fields["input_mtime"] = started[index][0]
            finished(index, fields)
        while waiting and len(owner) < slots:
            queue.add(submit(*waiting.popleft()))

