// Test support: a core's notices as an end-to-end test reads them, waiting on the io threads,
// and pickers of one kind of event or live notice.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/async.hpp"
#include "core/protocol.hpp"
#include "support/real_claude.hpp"

namespace pelko::test {

// The event body of kind T, or null.
template <class T>
const T* event_of(const Notice& notice) {
  const auto* event = std::get_if<Event>(&notice);
  return event ? std::get_if<T>(&event->body) : nullptr;
}

// The live notice of kind T, or null.
template <class T>
const T* live_of(const Notice& notice) {
  const auto* l = std::get_if<Live>(&notice);
  return l ? std::get_if<T>(l) : nullptr;
}

using NoticeMatch = std::function<bool(const Notice&)>;

// Every notice read is kept, in order, in a deque: `wait_for` hands out pointers into it.
class NoticeLog {
 public:
  NoticeLog(IoThreads& io, async::BroadcastReceiver<Notice> receiver)
      : io_(io), receiver_(std::move(receiver)) {}

  // Reads notices until one matches; null when `timeout` passes first. The notices a lag
  // report stands for are not looked at.
  const Notice* wait_for(const NoticeMatch& match,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  const std::deque<Notice>& seen() const { return seen_; }
  void clear() { seen_.clear(); }

  // What `pick` finds in the notices read, in order.
  template <class F>
  auto where(F pick) const {
    std::vector<std::decay_t<decltype(*pick(std::declval<const Notice&>()))>> found;
    for (const auto& notice : seen_)
      if (auto* v = pick(notice)) found.push_back(*v);
    return found;
  }
  // One JSON line per notice read, for failure messages.
  std::string describe() const;

 private:
  IoThreads& io_;
  async::BroadcastReceiver<Notice> receiver_;
  std::deque<Notice> seen_;
};

}  // namespace pelko::test
