/*
 * Finds a process's application window or dialog by scanning the root window's direct children
 * over Xlib, and asks a window to close by sending it a client message. Both lookups share one
 * scan, which drops a child at the first test it fails and returns the first child that passes
 * them. The property helpers turn a missing or unreadable value into an empty one, so a window
 * that vanishes in mid-scan is passed over. The connection lives as long as the object, while the
 * error handler set on opening it applies to the whole process.
 */
#include "support/desktop/xwindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>
#include <vector>

namespace pelko::test {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Windows come and go while the tree is read: a request about one that has gone fails and
// reads as nothing, instead of Xlib's default of ending the process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Gives a value only when the property holds exactly one item of type kind; a property of another
// type comes back with a count of zero. Xlib hands 32-bit items over as an array of long, which is
// why the data is read through a long pointer even where long has 64 bits.
std::optional<long> number(Display* d, Window w, const char* name, Atom kind) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, kind, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1)
    out = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return out;
}

std::string utf8_property(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length is counted in 32-bit units, so 4096 reads at most 16384 bytes and a longer text is
  // cut there.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::string instance_name(Display* d, Window w) {
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(d, w, &hint)) {
    // Xlib allocates the two strings of the hint separately, and the caller has to free them.
    if (hint.res_name) out = hint.res_name;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  return out;
}

bool takes_delete(Display* d, Window w) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    Atom wanted = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (int i = 0; i < count; ++i) found = found || protocols[i] == wanted;
    XFree(protocols);
  }
  return found;
}

}  // namespace

XDisplay::XDisplay(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
  XSetErrorHandler(ignore_errors);
}

XDisplay::~XDisplay() { XCloseDisplay(dpy(display_)); }

std::optional<XWindowInfo> XDisplay::main_window(pid_t pid) { return find(pid, false); }

std::optional<XWindowInfo> XDisplay::dialog(pid_t pid) { return find(pid, true); }

std::optional<XWindowInfo> XDisplay::find(pid_t pid, bool transient) {
  Display* d = dpy(display_);
  // Waits until the server has handled the requests sent so far, so the tree read below is not
  // older than them.
  XSync(d, False);
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return std::nullopt;
  // The copy lets Xlib's array be freed at once, so the early exits of the loop have nothing to
  // release.
  std::vector<Window> all(children, children + count);
  if (children) XFree(children);
  for (Window w : all) {
    // An empty optional differs from every pid, so a window without the pid property is skipped
    // here too.
    if (number(d, w, "_NET_WM_PID", XA_CARDINAL) != pid || !takes_delete(d, w)) continue;
    // GTK's client leader window names itself as the leader; it is never shown.
    if (number(d, w, "WM_CLIENT_LEADER", XA_WINDOW) == static_cast<long>(w)) continue;
    // The tray's own window (without a tray host, the icon waits in a window of its own)
    // carries the tray's id as its class.
    if (instance_name(d, w) != "pelko-app") continue;
    Window owner = 0;
    // The call returns nonzero when the window names an owner. A main window must have none and a
    // dialog must have one, so a single comparison serves both lookups.
    if ((XGetTransientForHint(d, w, &owner) != 0) != transient) continue;
    XWindowInfo info;
    info.id = w;
    info.title = utf8_property(d, w, "_NET_WM_NAME");
    XWindowAttributes attributes;
    // A window destroyed since the tree was read fails here, and the scan goes on instead of
    // returning a half-filled result.
    if (!XGetWindowAttributes(d, w, &attributes)) continue;
    info.width = attributes.width;
    info.height = attributes.height;
    // IsViewable also requires the window's ancestors to be mapped, not just the window itself.
    info.mapped = attributes.map_state == IsViewable;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied)) {
      // The flags tell which hints the application set; without the flag the field means nothing,
      // so the optional stays empty.
      if (hints.flags & PMinSize) info.min_size = std::pair(hints.min_width, hints.min_height);
      if (hints.flags & PMaxSize) info.max_size = std::pair(hints.max_width, hints.max_height);
    }
    return info;
  }
  return std::nullopt;
}

void XDisplay::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  // Format 32 makes the data count as longs: the protocol atom first, then the time.
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // No reply follows, so without the flush the request could stay in Xlib's output buffer.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace pelko::test
