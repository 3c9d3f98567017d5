#include "plugin_thread.h"

#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVO_PAUSE() _mm_pause()
#else
#define ORVO_PAUSE() std::this_thread::yield()
#endif

namespace orvo::unit {

namespace {

struct Job {
    const std::function<void()> *work;
    std::exception_ptr error;
    std::atomic<bool> done{false};
};

// The queue and its thread. Never destroyed: the thread runs until the
// process ends, and units closed at the interpreter's exit still need it.
// The child of a fork() rebuilds them (see after_fork).
struct Queue {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::deque<Job *> jobs;
    std::atomic<std::size_t> waiting{0}; // jobs in the queue, read without the mutex while spinning
    bool started = false;
};

alignas(Queue) unsigned char g_storage[sizeof(Queue)];
Queue *g_queue = new (g_storage) Queue();
std::once_flag g_fork_handler_once;
thread_local bool t_plugin_thread = false;

// A hand-over through a condition variable costs two context switches,
// some 50-200 us on a loaded or virtual machine: more than most effOpen and
// effClose calls take. Calls come in bursts (a chain of units loaded,
// opened, then closed), so both sides first spin for a short while: the
// caller for its answer, the plug-in thread for the next call (a unit's
// effOpen follows its library's load by a few microseconds). The spins are
// short: longer ones burn CPU time the renders need (measured: 50/100 us
// made a loop of short renders some 10 % slower than 20/20 us, and no
// faster to set up). With one core, spinning only delays the other side,
// so there is none.
const bool g_spin = std::thread::hardware_concurrency() > 1;
constexpr auto kCallerSpin = std::chrono::microseconds(20);
constexpr auto kServerSpin = std::chrono::microseconds(20);

// Spins until ready() or for `budget`; returns ready().
template <class Ready> bool spin_until(Ready &&ready, std::chrono::microseconds budget) {
    if (!g_spin)
        return ready();
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            ORVO_PAUSE();
        }
        if (std::chrono::steady_clock::now() >= end)
            return ready();
    }
}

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
        spin_until([&] { return q.waiting.load(std::memory_order_acquire) > 0; }, kServerSpin);
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.work_ready.wait(lock, [&] { return !q.jobs.empty(); });
            job = q.jobs.front();
            q.jobs.pop_front();
            q.waiting.store(q.jobs.size(), std::memory_order_relaxed);
        }
        try {
            (*job->work)();
        } catch (...) {
            job->error = std::current_exception();
        }
        {
            // Under the mutex, so that a caller about to wait sees it; the
            // caller may return (and the job end) as soon as it is set.
            std::lock_guard<std::mutex> lock(q.mutex);
            job->done.store(true, std::memory_order_release);
        }
        q.work_done.notify_all();
    }
}

} // namespace

bool on_plugin_thread() { return t_plugin_thread; }

void run_on_plugin_thread(const std::function<void()> &work) {
    std::call_once(g_fork_handler_once, [] { platform::after_fork_in_child(&after_fork); });
    Queue &q = *g_queue;
    Job job{&work, nullptr};
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        if (!q.started) {
            std::thread thread(&serve);
            platform::name_thread(thread, "orvo plug-ins");
            thread.detach();
            q.started = true;
        }
        q.jobs.push_back(&job);
        q.waiting.store(q.jobs.size(), std::memory_order_release);
    }
    q.work_ready.notify_one();
    if (!spin_until([&] { return job.done.load(std::memory_order_acquire); }, kCallerSpin)) {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.work_done.wait(lock, [&] { return job.done.load(std::memory_order_relaxed); });
    }
    if (job.error)
        std::rethrow_exception(job.error);
}

} // namespace orvo::unit
