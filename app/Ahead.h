// Work started ahead of need, while the window builds its controls: loading
// fontconfig's configuration and reading the start folder. It all runs on one
// thread, in the order it was handed over, so that on a machine with two
// cores the window's own thread keeps a core to itself; a thread per job
// would have the scheduler share the window's core among them. Qt-free.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace ostrin {

// Hands `job` to the ahead thread, starting the thread at first use. False
// when no thread can be had; the job is then not run.
bool QueueAhead(std::function<void()> job);

// Runs `work` on the ahead thread and gives its future; when no thread can
// be had, the work runs when the result is asked for.
template <typename Work>
std::future<std::invoke_result_t<Work>> RunAhead(Work work) {
  using Result = std::invoke_result_t<Work>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  std::future<Result> result = task->get_future();
  if (QueueAhead([task] { (*task)(); })) return result;
  return std::async(std::launch::deferred, [task, later = std::move(result)]() mutable {
    (*task)();
    return later.get();
  });
}

}  // namespace ostrin
