/*
 * Moves notices from the broadcast receiver into seen_ until one matches or time runs out, and
 * prints those kept as JSON lines.
 */
#include "support/notice_log.hpp"

namespace pelko::test {

const Notice* NoticeLog::wait_for(const NoticeMatch& match, std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so a stream of notices that don't match cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto got = io_.receive(receiver_, left);
    if (!got) return nullptr;
    auto* notice = std::get_if<Notice>(&*got);
    if (!notice) continue;
    // Stored before matching, so rejected notices are kept too. Later push_back calls on a deque
    // leave the returned pointer valid; clear does not.
    seen_.push_back(*notice);
    if (match(seen_.back())) return &seen_.back();
  }
}

std::string NoticeLog::describe() const {
  std::string text;
  for (const auto& notice : seen_) text += to_generic(notice).dump() + "\n";
  return text;
}

}  // namespace pelko::test
