/*
 * Adapts Qt to the ports the view context uses. QtMainThread queues tasks onto the thread of a
 * private QObject through queued invocation. QtTimer schedules single-shot tasks against that same
 * object, so closing the main thread stops both. QtBackground hands jobs to Qt's global thread
 * pool, and QtClipboard writes text only when an application clipboard exists.
 */
#include "qt/detail/ports.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

namespace lanternquill::app {

QtMainThread::QtMainThread() : context_(std::make_unique<QObject>()) {}

QtMainThread::~QtMainThread() { close(); }

void QtMainThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (context_) {
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
  }
}

void QtMainThread::close() {
  std::unique_ptr<QObject> closed;
  {
    std::lock_guard lock(mutex_);
    // The object is moved out under the lock but destroyed after the lock is released, at the end
    // of the function; a racing post either queues before this or finds no context and drops its
    // task.
    closed = std::move(context_);
  }
  // Destroying the context discards the tasks still queued for it.
}

void QtBackground::run(std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); }

void QtTimer::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (auto* context = main_thread_->context()) {
    QTimer::singleShot(delay, context, std::move(task));
  }
}

void QtClipboard::write_text(const std::string& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(text));
  }
}

}  // namespace lanternquill::app
