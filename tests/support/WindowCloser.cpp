/*
 * Finds an X11 window by title and sends it the window manager's close request.
 * requestWindowClose() opens its own display connection and walks the tree from the root through
 * findWindow(). findWindow() compares each viewable window's title, read by windowTitle(), and
 * closes the connection on every path out.
 */
#include "WindowCloser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

QString windowTitle(Display* display, Window window, Atom netWmName, Atom utf8)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    // Reads up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; count is the number of bytes
    // returned at format 8.
    if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format,
                           &count, &after, &data) == Success && data) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    // Falls back to the legacy WM_NAME, in the local 8-bit encoding, when there is no UTF-8 title
    // or it is empty.
    if (title.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            title = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return title;
}

// Depth-first search of the window tree for a viewable window with the title.
Window findWindow(Display* display, Window parent, const QString& title, Atom netWmName, Atom utf8)
{
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    // Stops at the first match. A child that is not viewable or has another title is searched
    // below, so a match nested inside it is still found.
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable
            && windowTitle(display, children[i], netWmName, utf8) == title)
            found = children[i];
        else
            found = findWindow(display, children[i], title, netWmName, utf8);
    }
    if (children)
        XFree(children);
    return found;
}

} // namespace

bool requestWindowClose(const QString& title, QString* error)
{
    // error must not be null: it is written on each failure path.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        *error = QStringLiteral("cannot open the X display");
        return false;
    }
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Window window = findWindow(display, DefaultRootWindow(display), title, netWmName, utf8);
    if (!window) {
        *error = QStringLiteral("no window titled \"%1\"").arg(title);
        XCloseDisplay(display);
        return false;
    }
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // WM_PROTOCOLS with WM_DELETE_WINDOW in the first word and CurrentTime as the timestamp, in
    // 32-bit format.
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // Sent straight to the window with no event mask, so its owner gets it as a client message.
    // XFlush pushes it out before the connection closes.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}
