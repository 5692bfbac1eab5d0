#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

#include <curl/curl.h>

namespace tve::http {

// The thread that moves libcurl's transfers on, and the multi handle it moves
// them with: receiving (and TLS decryption) runs beside the reader's scanning
// of what has arrived. Jobs run on that thread one at a time, in the order
// they were handed over.
class Receiver {
 public:
  Receiver();
  // A job in hand sees ending() turn true and its wait in poll() ends at
  // once; then the thread ends.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Null when libcurl could not make one.
  CURLM* multi() const { return multi_; }

  // Hands job over once the job before it is over; the thread starts with the
  // first job. An error when no thread can be started.
  Result<void> post(std::function<void()> job);
  // Blocks until no job is in hand or waiting.
  void waitIdle();

  // --- for the job, on the receiver's thread
  // Waits for the network up to limit (curl_multi_poll); at once when the
  // receiver is going away.
  void poll(std::chrono::milliseconds limit);
  bool ending() const { return ending_.load(std::memory_order_relaxed); }

 private:
  void run();

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // under mutex_: handed over, not yet taken
  bool busy_ = false;          // under mutex_: a job is handed over or running
  bool quit_ = false;          // under mutex_
  std::atomic<bool> ending_{false};
};

}  // namespace tve::http
