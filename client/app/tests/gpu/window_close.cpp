// Xlib stays in this file: its macros (Status, Bool, None) would clash with the tests' own names.
#include "client/app/tests/gpu/window_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <optional>

namespace veltrock::testing {
namespace {

// Lets a unique_ptr own the connection, so both early returns of request_window_close close it
// too.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

std::optional<pid_t> pid_of(Display* d, Window w, Atom pid_atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A window without the property still gives Success, with type None and a count of 0, so the
    // status alone proves nothing and the type, format and count are tested below.
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<pid_t> pid;
    // Format-32 properties come back as longs.
    if (data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

// Without a window manager, top-level windows are the root's children.
std::optional<Window> top_level_of(Display* d, pid_t pid) {
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    // A window with no readable pid gives an empty optional, which never equals `pid`, so it is
    // passed over; the first match ends the search.
    for (unsigned int i = 0; i < count && !found; ++i)
        if (pid_of(d, children[i], pid_atom) == pid) found = children[i];
    if (children) XFree(children);
    return found;
}

}  // namespace

bool request_window_close(pid_t pid) {
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return false;
    Display* d = display.get();
    const std::optional<Window> window = top_level_of(d, pid);
    if (!window) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask and no propagation, the server delivers the event to the client
    // that created the window.
    XSendEvent(d, *window, False, NoEventMask, &e);
    // Waits until the server has processed the request; the true below means the request was sent,
    // not that the window has closed.
    XSync(d, False);
    return true;
}

}  // namespace veltrock::testing
