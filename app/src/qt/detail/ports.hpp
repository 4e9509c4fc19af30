// The view actions' ports as Qt provides them: the main thread's event loop, the global thread
// pool, single-shot timers and the system clipboard.
#pragma once

#include "main/actions.hpp"

#include <QObject>

#include <memory>
#include <mutex>

namespace lanternquill::app {

/// Posts tasks to the main thread's event loop, in order. `post` is thread-safe; once `close`
/// was called on the main thread, tasks not yet run and every later one are dropped.
class QtMainThread final : public MainThread {
 public:
  /// Made on the main thread.
  QtMainThread();
  ~QtMainThread() override;
  QtMainThread(const QtMainThread&) = delete;
  QtMainThread& operator=(const QtMainThread&) = delete;

  void post(std::function<void()> task) override;
  void close();

  /// The object the posted tasks and timers belong to; none once closed. Main thread only.
  [[nodiscard]] QObject* context() const { return context_.get(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<QObject> context_;
};

/// Jobs on Qt's global thread pool.
class QtBackground final : public BackgroundExecutor {
 public:
  void run(std::function<void()> job) override;
};

/// Single-shot timers on the main thread; dropped with the main thread's context.
class QtTimer final : public MainThreadTimer {
 public:
  explicit QtTimer(std::shared_ptr<QtMainThread> main_thread) : main_thread_(std::move(main_thread)) {}
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  std::shared_ptr<QtMainThread> main_thread_;
};

/// The application's clipboard: one plain-text item.
class QtClipboard final : public Clipboard {
 public:
  void write_text(const std::string& text) override;
};

}  // namespace lanternquill::app
