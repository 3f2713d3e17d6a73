// The X11 CLIPBOARD selection. Reading asks the owner to convert the
// selection to a file list and collects the answer (also incrementally);
// writing makes a background thread the owner, which answers conversion
// requests until another program takes the clipboard or a newer list replaces it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tr/base/thread.hpp"
#include "tr/cliphandoff/clipboard.hpp"

namespace tr::cliphandoff {

namespace {

using Clock = std::chrono::steady_clock;

// Errors of our connections (a requestor window that vanished, say) must not
// end the process, which is what Xlib's default handler does.
// A display that goes away must not end the process either: our
// connections are only marked lost, and their users stop.
std::mutex g_err_mu;
std::set<Display*> g_ours;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
bool g_installed = false;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_err_mu);
    if (g_ours.contains(d)) return 0;
  }
  return g_previous ? g_previous(d, e) : 0;
}

int on_x_io_error(Display* d) {
  {
    std::lock_guard lock(g_err_mu);
    if (g_ours.contains(d)) return 0;
  }
  return g_previous_io ? g_previous_io(d) : 0;
}

class Connection {
 public:
  Connection() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    d_ = XOpenDisplay(name);
    if (!d_) return;
    XSetIOErrorExitHandler(
        d_, [](Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }, &lost_);
    std::lock_guard lock(g_err_mu);
    g_ours.insert(d_);
    if (!g_installed) {
      g_previous = XSetErrorHandler(on_x_error);
      g_previous_io = XSetIOErrorHandler(on_x_io_error);
      g_installed = true;
    }
  }
  ~Connection() {
    if (!d_) return;
    if (!lost()) {
      if (win_) XDestroyWindow(d_, win_);
      XSync(d_, False);
    }
    {
      std::lock_guard lock(g_err_mu);
      g_ours.erase(d_);
    }
    XCloseDisplay(d_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return d_; }
  bool lost() const { return lost_.load(); }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  Window window() {
    if (!win_) {
      win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
      XSelectInput(d_, win_, PropertyChangeMask);
    }
    return win_;
  }

  // The next event, waiting until `deadline`; false when none came.
  bool next_event(XEvent& ev, Clock::time_point deadline) {
    for (;;) {
      if (lost()) return false;
      if (XPending(d_) > 0) {
        XNextEvent(d_, &ev);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) return false;
    }
  }

 private:
  Display* d_ = nullptr;
  Window win_ = 0;
  std::atomic<bool> lost_{false};
};

ClipboardError no_clipboard() { return ClipboardError::backend(kNoClipboard); }

// Reads and deletes the property; appends its bytes. Returns its type.
Atom take_property(Display* d, Window w, Atom prop, std::string& out) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  long offset = 0;
  do {
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, offset, 1 << 16, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success) {
      return None;
    }
    if (data) {
      if (format == 8) out.append(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
  } while (after > 0);
  XDeleteProperty(d, w, prop);
  XFlush(d);
  return type;
}

// The selection converted to `target`, or nothing when the owner has no such form.
base::Result<std::optional<std::string>, ClipboardError> convert(Connection& c, Atom target,
                                                                 Clock::time_point deadline) {
  Display* d = c.display();
  const Atom clipboard = c.atom("CLIPBOARD");
  const Atom prop = c.atom("TR_CLIPBOARD_FILES");
  const Atom incr = c.atom("INCR");
  const Window w = c.window();
  XConvertSelection(d, clipboard, target, prop, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  for (;;) {
    if (!c.next_event(ev, deadline))
      return base::Err{ClipboardError::backend("timed out waiting for the clipboard owner")};
    if (ev.type == SelectionNotify && ev.xselection.selection == clipboard) break;
  }
  if (ev.xselection.property == None) return std::optional<std::string>{};
  std::string data;
  if (take_property(d, w, prop, data) != incr) return std::optional<std::string>(std::move(data));
  // Incremental transfer: each new value of the property is a piece, an
  // empty one ends it.
  data.clear();
  for (;;) {
    if (!c.next_event(ev, deadline))
      return base::Err{ClipboardError::backend("timed out waiting for the clipboard owner")};
    if (ev.type != PropertyNotify || ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue) continue;
    std::string piece;
    take_property(d, w, prop, piece);
    if (piece.empty()) return std::optional<std::string>(std::move(data));
    data += piece;
  }
}

base::Result<std::vector<std::string>, ClipboardError> read_paths(Clock::time_point deadline) {
  Connection c;
  if (!c.display()) return base::Err{no_clipboard()};
  if (XGetSelectionOwner(c.display(), c.atom("CLIPBOARD")) == None) return std::vector<std::string>{};
  for (const char* target : {"text/uri-list", "x-special/gnome-copied-files"}) {
    auto text = convert(c, c.atom(target), deadline);
    if (!text) return base::Err{text.error()};
    if (*text) {
      auto paths = parse_uri_list(**text);
      if (!paths.empty()) return paths;
    }
  }
  return std::vector<std::string>{};
}

// Owns the CLIPBOARD selection with one file list until told to stop or
// another program takes it.
class Owner {
 public:
  explicit Owner(std::vector<std::string> paths) : uri_list_(format_uri_list(paths)) {
    gnome_ = "copy";
    for (std::size_t at = 0; at < uri_list_.size();) {
      auto end = uri_list_.find("\r\n", at);
      gnome_ += "\n" + uri_list_.substr(at, end - at);
      at = end + 2;
    }
  }
  void stop() { stop_ = true; }

  // Takes the selection; the promise learns whether that worked.
  void run(std::promise<base::Result<void, ClipboardError>>& taken) {
    Connection c;
    if (!c.display()) {
      taken.set_value(base::Err{no_clipboard()});
      return;
    }
    Display* d = c.display();
    const Atom clipboard = c.atom("CLIPBOARD");
    const Window w = c.window();
    // A real timestamp: owners must not claim with CurrentTime. A property
    // change on our own window hands us one.
    XChangeProperty(d, w, c.atom("TR_TIMESTAMP"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    Time when = CurrentTime;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (c.next_event(ev, deadline)) {
      if (ev.type == PropertyNotify) {
        when = ev.xproperty.time;
        break;
      }
    }
    XSetSelectionOwner(d, clipboard, w, when);
    if (XGetSelectionOwner(d, clipboard) != w) {
      taken.set_value(base::Err{ClipboardError::backend("could not take the clipboard")});
      return;
    }
    taken.set_value(base::ok_result);
    const Atom targets = c.atom("TARGETS"), uri = c.atom("text/uri-list"),
               gnome = c.atom("x-special/gnome-copied-files"), utf8 = c.atom("UTF8_STRING"),
               timestamp = c.atom("TIMESTAMP");
    while (!stop_ && !c.lost()) {
      if (!c.next_event(ev, Clock::now() + std::chrono::milliseconds(100))) continue;
      if (ev.type == SelectionClear) return;
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = d;
      reply.requestor = req.requestor;
      reply.selection = req.selection;
      reply.target = req.target;
      reply.time = req.time;
      reply.property = req.property == None ? req.target : req.property;
      if (req.target == targets) {
        const Atom list[] = {targets, timestamp, uri, gnome, utf8};
        XChangeProperty(d, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 5);
      } else if (req.target == timestamp) {
        const long t = static_cast<long>(when);
        XChangeProperty(d, req.requestor, reply.property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
      } else if (req.target == uri || req.target == gnome || req.target == utf8) {
        const std::string& text = req.target == gnome ? gnome_ : uri_list_;
        XChangeProperty(d, req.requestor, reply.property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      } else {
        reply.property = None;
      }
      XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
  }

 private:
  std::string uri_list_;
  std::string gnome_;
  std::atomic<bool> stop_{false};
};

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~X11Clipboard() override {
    std::lock_guard lock(owner_mu_);
    if (owner_) owner_->stop();
  }

  base::Result<std::vector<std::string>, ClipboardError> read_file_paths() override {
    using R = base::Result<std::vector<std::string>, ClipboardError>;
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    const auto deadline = Clock::now() + timeout_;
    auto worker = base::spawn_named("tr-clip-x11", [done, deadline] {
      // The X server may go away under us: an error, not the end of the process.
      base::refuse_sigpipe_on_this_thread();
      done->set_value(read_paths(deadline));
    });
    if (!worker) return base::Err{ClipboardError::backend(worker.error())};
    worker->detach();
    if (future.wait_for(timeout_ + std::chrono::milliseconds(500)) != std::future_status::ready) {
      return base::Err{ClipboardError::backend("timed out reading the clipboard")};
    }
    return future.get();
  }

  base::Result<void, ClipboardError> write_file_paths(const std::vector<std::string>& paths) override {
    auto owner = std::make_shared<Owner>(paths);
    auto taken = std::make_shared<std::promise<base::Result<void, ClipboardError>>>();
    auto future = taken->get_future();
    auto worker = base::spawn_named("tr-clip-owner", [owner, taken] {
      base::refuse_sigpipe_on_this_thread();
      owner->run(*taken);
    });
    if (!worker) return base::Err{ClipboardError::backend(worker.error())};
    worker->detach();
    if (future.wait_for(timeout_) != std::future_status::ready) {
      owner->stop();
      return base::Err{ClipboardError::backend("timed out writing the clipboard")};
    }
    auto r = future.get();
    if (!r) return r;
    std::lock_guard lock(owner_mu_);
    // The new owner has taken the selection; the old one got SelectionClear
    // and ends by itself, the stop only hurries it.
    if (owner_) owner_->stop();
    owner_ = owner;
    return base::ok_result;
  }

 private:
  const std::chrono::milliseconds timeout_;
  std::mutex owner_mu_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard(std::chrono::milliseconds timeout) {
  return std::make_shared<X11Clipboard>(timeout);
}

}  // namespace tr::cliphandoff
