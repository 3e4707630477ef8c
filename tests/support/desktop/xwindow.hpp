// Test support: the application's window as the X server sees it (Xlib), and the window
// manager's close request.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace pelko::test {

struct XWindowInfo {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME
  int width = 0, height = 0;
  bool mapped = false;
  std::optional<std::pair<int, int>> min_size, max_size;  // WM_NORMAL_HINTS
};

class XDisplay {
 public:
  explicit XDisplay(const std::string& display);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The application window of the process: top-level, class "pelko-app", taking
  // WM_DELETE_WINDOW (none before it is first shown).
  std::optional<XWindowInfo> main_window(pid_t pid);
  // The process's dialog (a window of the same kind that is transient for another).
  std::optional<XWindowInfo> dialog(pid_t pid);
  // Sends WM_DELETE_WINDOW, as a window manager does for its close button.
  void request_close(unsigned long window);

 private:
  std::optional<XWindowInfo> find(pid_t pid, bool transient);
  void* display_;
};

}  // namespace pelko::test
