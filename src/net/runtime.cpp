#include "net/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/error.h"

namespace net {
namespace asio = boost::asio;

namespace {

std::atomic<Runtime*> g_current{nullptr};

thread_local bool t_blocking_pool_thread = false;

// A move-only unit of work (completion handlers of coroutines are move-only).
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

// Runs `f` so that nothing it throws ends the thread: the exception is printed as
// "  {what} failed: {reason}". Answers whether `f` returned.
template <class F>
bool run_guarded(F&& f, std::string_view what) {
  try {
    f();
    return true;
  } catch (...) {
    common::err_line("  " + std::string(what) + " failed: " + common::exception_text(std::current_exception()));
    return false;
  }
}

// Threads are started when work arrives and none is idle, up to a maximum, and end after
// staying idle for a while, so long blocking work (a whole test run) never starves short
// work and an idle server holds no threads.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::seconds idle)
      : max_threads_(std::max<std::size_t>(1, max_threads)), idle_(idle) {}

  ~BlockingPool() { shutdown(); }

  bool submit(Task task) {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (idle_threads_ > 0) {
      cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
    return true;
  }

  // Refuses new work, drops queued work and waits for running work to end.
  void shutdown() {
    std::deque<Task> dropped;
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    lock.unlock();
    dropped.clear();  // outside the lock: destroying a handler may run arbitrary code
    lock.lock();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  void worker() {
    t_blocking_pool_thread = true;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        Task t = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(t, "blocking task");
        t = Task();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_threads_;
      bool woke = cv_.wait_for(lock, idle_, [this] { return stopping_ || !queue_.empty(); });
      --idle_threads_;
      if (!woke) break;  // idle too long
    }
    if (--threads_ == 0) done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Task> queue_;        // guarded by mu_
  std::size_t threads_ = 0;       // running worker threads; guarded by mu_
  std::size_t idle_threads_ = 0;  // of those, waiting for work; guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  const std::size_t max_threads_;
  const std::chrono::seconds idle_;
};

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void raise_again(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

struct Runtime::Impl {
  explicit Impl(const Options& o)
      : io(),
        work(asio::make_work_guard(io)),
        signals(io),
        final_action(o.final_action ? o.final_action : raise_again),
        pool(o.max_blocking_threads, o.blocking_idle) {
    // A listener that cannot be added simply never fires, like a signal ignored at start.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (ignored_at_start(sig)) continue;
      boost::system::error_code ignored;
      signals.add(sig, ignored);
    }
  }

  void wait_for_signal() {
    signals.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;  // the runtime is going away; nothing to stop
      std::vector<std::function<void(int)>> to_run;
      {
        std::lock_guard lock(mu);
        to_run = hooks;
      }
      for (auto& hook : to_run) {
        try {
          hook(sig);
        } catch (...) {
        }
      }
      std::fflush(stdout);
      std::fflush(stderr);
      final_action(sig);
      ::_exit(128 + sig);
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::signal_set signals;
  const std::function<void(int)> final_action;
  BlockingPool pool;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;                         // guarded by mu
  std::vector<std::function<void(int)>> hooks;  // guarded by mu
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  // A peer that goes away mid-write must give an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->wait_for_signal();
  unsigned n = options.io_threads != 0 ? options.io_threads : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      // A handler that throws leaves run(); running again goes on with the other handlers.
      while (!run_guarded([this] { impl_->io.run(); }, "I/O handler")) {
      }
    });
  }
  Runtime* expected = nullptr;
  g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  // Completions of blocking work post to the stopped io_context; they are destroyed with it.
  impl_->pool.shutdown();
  boost::system::error_code ec;
  impl_->signals.cancel(ec);
}

Runtime* Runtime::current() { return g_current.load(std::memory_order_acquire); }

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::spawn(Async<void> task, std::string what) {
  asio::co_spawn(impl_->io, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (e) common::err_line("  " + what + " failed: " + common::exception_text(e));
  });
}

void Runtime::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->stopped_cv.wait(lock, [this] { return impl_->stopped; });
}

void Runtime::stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  impl_->stopped_cv.notify_all();
}

void Runtime::on_stop_signal(std::function<void(int)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.push_back(std::move(hook));
}

bool Runtime::submit_blocking(std::function<void()> work) { return impl_->pool.submit(Task(std::move(work))); }

// ---- async.h -----------------------------------------------------------------------

namespace {

struct BlockingInitiation {
  Runtime::Impl* rt;
  std::function<void()>* work;

  template <class Handler>
  void operator()(Handler handler) const {
    auto ex = asio::get_associated_executor(handler);
    auto finish = [ex](Handler h, bool ok) { asio::post(ex, [h = std::move(h), ok]() mutable { std::move(h)(ok); }); };
    if (rt == nullptr) {
      finish(std::move(handler), false);
      return;
    }
    auto shared_handler = std::make_shared<std::optional<Handler>>(std::move(handler));
    Task task([shared_handler, finish, w = std::move(*work)]() mutable {
      bool ok = true;
      try {
        w();
      } catch (...) {
        ok = false;
        common::err_line("  blocking task failed: " + common::exception_text(std::current_exception()));
      }
      finish(std::move(**shared_handler), ok);
    });
    if (!rt->pool.submit(std::move(task))) {
      // The task (and the handler it shares) was dropped unrun: answer failure instead.
      if (*shared_handler) finish(std::move(**shared_handler), false);
    }
  }
};

}  // namespace

Async<bool> run_blocking(std::function<void()> work) {
  // Already on a pool thread (a handler the router runs there): the work runs here, where
  // blocking is allowed. A hop would post its completion back into this thread's own
  // context from another pool thread, which may still be inside that post when the
  // context ends with the handler.
  if (t_blocking_pool_thread) {
    bool ok = true;
    try {
      work();
    } catch (...) {
      ok = false;
      common::err_line("  blocking task failed: " + common::exception_text(std::current_exception()));
    }
    co_return ok;
  }
  Runtime* rt = Runtime::current();
  Runtime::Impl* impl = rt != nullptr ? rt->impl_.get() : nullptr;
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  BlockingInitiation initiation{impl, &work};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiation, asio::use_awaitable);
}

Async<bool> run_on_blocking_pool(std::function<Async<void>()> make) {
  std::function<void()> work = [&make] {
    asio::io_context own;
    // Held until the coroutine ends: between its awaits the context may have nothing queued.
    auto guard = asio::make_work_guard(own);
    std::exception_ptr failure;
    asio::co_spawn(own, make(), [&](std::exception_ptr e) {
      failure = e;
      guard.reset();
    });
    own.run();
    if (failure) std::rethrow_exception(failure);
  };
  co_return co_await run_blocking(std::move(work));
}

bool on_blocking_pool_thread() { return t_blocking_pool_thread; }

Async<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace net
