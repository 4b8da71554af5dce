/* Thread records, the registry of known threads and the layer's waits. */
#include "pthread/thread_record.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pthread/exc_handling.h"

namespace dzpt {
namespace {

// Trivially destructible, so that they stay usable while key destructors
// of an ending thread call back into the layer.
thread_local ThreadRecord *tls_record = nullptr;
thread_local dzpt_t tls_id = 0;
thread_local bool tls_in_routine = false;

struct Registry {
  std::mutex m;
  std::unordered_map<dzpt_t, std::shared_ptr<ThreadRecord>> threads;
  // Records of threads that vanished in a fork; kept, never reused.
  std::vector<std::shared_ptr<ThreadRecord>> orphans;
};

// Never destroyed: threads may still use the layer while static objects
// are torn down at exit.
Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

void release_record(void *p);

struct ProcessState {
  pthread_key_t record_key{};
  std::atomic<bool> have_key{false};
  bool multi = false;
};

void before_fork() { registry().m.lock(); }
void after_fork_parent() { registry().m.unlock(); }

// The child has only the forking thread: its ID changed and every other
// record describes a thread that does not exist here.
void after_fork_child() {
  Registry &r = registry();
  tls_id = static_cast<dzpt_t>(syscall(SYS_gettid));
  std::shared_ptr<ThreadRecord> self;
  for (auto &[id, rec] : r.threads) {
    if (rec.get() == tls_record)
      self = rec;
    else
      r.orphans.push_back(rec);
  }
  r.threads.clear();
  if (self) {
    self->id = tls_id;
    self->handle = pthread_self();
    r.threads.emplace(self->id, self);
  }
  r.m.unlock();
}

ProcessState &state() {
  static ProcessState *s = [] {
    auto *st = new ProcessState;
    st->have_key.store(pthread_key_create(&st->record_key, release_record) == 0);
    st->multi = std::thread::hardware_concurrency() > 1;
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return st;
  }();
  return *s;
}

// Set up the process-wide state while the library loads, before any
// operation can run.
__attribute__((constructor)) void load_layer() { (void)state(); }

// A module that is unloaded must not leave its destructor behind in the
// key: threads ending later would call into unmapped code.
__attribute__((destructor)) void unload_layer() {
  ProcessState &st = state();
  if (st.have_key.exchange(false))
    pthread_key_delete(st.record_key);
}

void register_thread(const std::shared_ptr<ThreadRecord> &rec) {
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.m);
  r.threads.insert_or_assign(rec->id, rec);
}

// Gives the calling thread its record; the key's value holds a reference
// that release_record drops when the thread ends.
void attach(const std::shared_ptr<ThreadRecord> &rec) {
  ProcessState &st = state();
  tls_record = rec.get();
  if (!st.have_key)
    return;
  auto *holder = new std::shared_ptr<ThreadRecord>(rec);
  if (pthread_setspecific(st.record_key, holder) != 0)
    delete holder;
}

void release_record(void *p) {
  auto *holder = static_cast<std::shared_ptr<ThreadRecord> *>(p);
  ThreadRecord &rec = **holder;
  if (!rec.layer_created) {
    {
      std::lock_guard<std::mutex> g(rec.m);
      rec.finished = true;
    }
    unregister_thread(rec);
  }
  if (tls_record == &rec)
    tls_record = nullptr;
  delete holder;
}

}  // namespace

void ThreadRecord::set_wake() {
  std::lock_guard<std::mutex> g(m);
  wake = true;
  cv.notify_all();
}

WaitEnd wait_wake(ThreadRecord &self, const Clock::time_point *deadline) {
  std::unique_lock<std::mutex> l(self.m);
  for (;;) {
    // A wake-up that arrived wins over a cancel: it must not be lost.
    if (self.wake) {
      self.wake = false;
      return WaitEnd::woken;
    }
    if (self.cancel_pending)
      return WaitEnd::cancelled;
    if (!deadline) {
      self.cv.wait(l);
    } else if (Clock::now() >= *deadline) {
      return WaitEnd::timed_out;
    } else {
      self.cv.wait_until(l, *deadline);
    }
  }
}

bool take_cancel(ThreadRecord &self) {
  std::lock_guard<std::mutex> g(self.m);
  bool was = self.cancel_pending;
  self.cancel_pending = false;
  return was;
}

namespace {
[[gnu::noinline, gnu::cold]] dzpt_t first_id() {
  tls_id = static_cast<dzpt_t>(syscall(SYS_gettid));
  return tls_id;
}
}  // namespace

dzpt_t current_id() {
  dzpt_t id = tls_id;
  return id != 0 ? id : first_id();
}

ThreadRecord *current_record_if_any() { return tls_record; }

ThreadRecord &current_record() {
  if (tls_record)
    return *tls_record;
  auto rec = std::make_shared<ThreadRecord>();
  rec->id = current_id();
  rec->handle = pthread_self();
  attach(rec);
  register_thread(rec);
  return *rec;
}

void adopt_current(const std::shared_ptr<ThreadRecord> &rec) {
  tls_id = 0;
  rec->id = current_id();
  rec->handle = pthread_self();
  attach(rec);
  register_thread(rec);
}

void set_in_routine(bool on) { tls_in_routine = on; }

void exit_current(void *value) {
  if (tls_record && tls_record->layer_created && tls_in_routine)
    throw ThreadExit{value};
  // A thread the layer did not start has no start routine of ours to
  // unwind to; the system's own thread exit unwinds it instead.
  pthread_exit(value);
}

std::shared_ptr<ThreadRecord> find_thread(dzpt_t id) {
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.threads.find(id);
  return it == r.threads.end() ? nullptr : it->second;
}

void unregister_thread(const ThreadRecord &rec) {
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.threads.find(rec.id);
  if (it != r.threads.end() && it->second.get() == &rec)
    r.threads.erase(it);
}

int with_live_thread(dzpt_t id, const std::function<int(ThreadRecord &)> &work) {
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.threads.find(id);
  if (it == r.threads.end())
    return ESRCH;
  return work(*it->second);
}

bool multiprocessor() { return state().multi; }

namespace {

constexpr long kNanos = 1000000000L;
// Far enough to mean "never", near enough not to overflow the clock.
constexpr time_t kMaxWaitSeconds = 100L * 365 * 24 * 3600;

bool valid_timespec(const struct timespec &t) {
  return t.tv_nsec >= 0 && t.tv_nsec < kNanos;
}

Clock::time_point steady_after(time_t sec, long nsec) {
  if (sec > kMaxWaitSeconds)
    sec = kMaxWaitSeconds;
  return Clock::now() + std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
}

}  // namespace

bool deadline_from_realtime(const struct timespec &abstime, Clock::time_point &deadline) {
  if (!valid_timespec(abstime))
    raise(EINVAL);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (abstime.tv_sec < now.tv_sec ||
      (abstime.tv_sec == now.tv_sec && abstime.tv_nsec <= now.tv_nsec))
    return false;
  time_t sec = abstime.tv_sec - now.tv_sec;
  long nsec = abstime.tv_nsec - now.tv_nsec;
  if (nsec < 0) {
    --sec;
    nsec += kNanos;
  }
  deadline = steady_after(sec, nsec);
  return true;
}

Clock::time_point deadline_after(const struct timespec &interval) {
  if (!valid_timespec(interval) || interval.tv_sec < 0)
    raise(EINVAL);
  return steady_after(interval.tv_sec, interval.tv_nsec);
}

}  // namespace dzpt
