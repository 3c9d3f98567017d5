#include "plugin_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

namespace orvo::unit {

namespace {

struct Job {
    const std::function<void()> *work;
    std::exception_ptr error;
    bool done = false;
};

// The queue and its thread. Never destroyed: the thread runs until the
// process ends, and units closed at the interpreter's exit still need it.
// The child of a fork() rebuilds them (see after_fork).
struct Queue {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::deque<Job *> jobs;
    bool started = false;
};

alignas(Queue) unsigned char g_storage[sizeof(Queue)];
Queue *g_queue = new (g_storage) Queue();
std::once_flag g_fork_handler_once;
thread_local bool t_plugin_thread = false;

void after_fork() {
    // Only the forking thread lives on in the child: the plug-in thread and
    // any lock it held are gone. The old queue is left as it is.
    g_queue = new (g_storage) Queue();
}

void serve() {
    t_plugin_thread = true;
    Queue &q = *g_queue;
    for (;;) {
        Job *job;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.work_ready.wait(lock, [&] { return !q.jobs.empty(); });
            job = q.jobs.front();
            q.jobs.pop_front();
        }
        try {
            (*job->work)();
        } catch (...) {
            job->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            job->done = true;
        }
        q.work_done.notify_all();
    }
}

} // namespace

bool on_plugin_thread() { return t_plugin_thread; }

void run_on_plugin_thread(const std::function<void()> &work) {
    std::call_once(g_fork_handler_once, [] { pthread_atfork(nullptr, nullptr, &after_fork); });
    Queue &q = *g_queue;
    Job job{&work, nullptr, false};
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        if (!q.started) {
            std::thread thread(&serve);
            pthread_setname_np(thread.native_handle(), "orvo plug-ins");
            thread.detach();
            q.started = true;
        }
        q.jobs.push_back(&job);
    }
    q.work_ready.notify_one();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.work_done.wait(lock, [&] { return job.done; });
    if (job.error)
        std::rethrow_exception(job.error);
}

} // namespace orvo::unit
