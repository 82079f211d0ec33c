#include "app/Ahead.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostrin {

namespace {

// The thread and its queue. At exit the job under way is finished and the
// jobs not yet started are dropped (their futures report a broken promise),
// so nothing runs while the program's statics are destroyed.
class AheadThread {
 public:
  ~AheadThread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  bool Queue(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

AheadThread ahead;

}  // namespace

bool QueueAhead(std::function<void()> job) { return ahead.Queue(std::move(job)); }

}  // namespace ostrin
