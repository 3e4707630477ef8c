// One running instance per session: a GApplication registered on the session bus under the
// application id. A second launch finds the first there and asks it to show its window.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

namespace pelko {

class SingleInstance {
 public:
  // Registers on the session bus (without a bus there is no guard: every launch is first).
  // Throws when the registration fails.
  explicit SingleInstance(const std::string& id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Another instance already holds the name.
  bool second() const;
  // Asks the running instance to come forward and waits until the request has left.
  void hand_over();
  // Waits until everything queued on the session bus has left, such as the reply to the
  // tray host's click on "Quitter Pelko" when the process is about to end.
  void flush();
  // Called on the GTK thread when a later launch hands over.
  void on_activate(std::function<void()> callback);
  // Gives the name up on the bus and waits for the bus to confirm, so that a program started
  // next (the restarted application) is the first instance. Any thread.
  void release();

 private:
  std::string id_;
  GApplication* app_;
  std::function<void()> activate_;
};

}  // namespace pelko
