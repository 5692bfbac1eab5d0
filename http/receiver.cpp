/*
 * Runs jobs on one lazily started thread through a single slot: post() fills job_ and sets busy_,
 * run() takes it and clears busy_ after the job returns. A job must not call post() or waitIdle(),
 * which would wait for itself.
 */
#include "http/receiver.h"

#include <curl/curl.h>

#include <string>
#include <system_error>

namespace tve::http {

Receiver::Receiver() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
  multi_ = curl_multi_init();
}

Receiver::~Receiver() {
  // Set before the wakeup, so that a job woken from curl_multi_poll finds ending() true.
  ending_ = true;
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    thread_.join();
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Result<void> Receiver::post(std::function<void()> job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail("cannot start a thread: " + std::string(e.what()));
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  job_ = std::move(job);
  busy_ = true;
  changed_.notify_all();
  return {};
}

void Receiver::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void Receiver::poll(std::chrono::milliseconds limit) {
  if (ending()) return;
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(limit.count()), nullptr);
}

void Receiver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return job_ || quit_; });
    // Tested before job_ is taken: a job still waiting at shutdown is dropped unrun.
    if (quit_) return;
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    // Destroys the job's captures before busy_ clears, so they are gone when waitIdle() returns.
    job = nullptr;
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tve::http
