/*
 * Answers questions about windows with direct requests to the X server and keeps no state, so each
 * answer holds only for the moment it was read. The tree functions share queryTree(), and the two
 * menu tests share windowTypes() and anyOf(). A window that cannot be queried gives an empty
 * result or none.
 */
#include "platform/x11/X11Windows.h"

#include "platform/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <initializer_list>

namespace quillmere::x11 {

namespace {

struct Tree {
    Window parent = None;
    std::vector<unsigned long> children;
};

std::optional<Tree> queryTree(Display *display, Window window)
{
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return std::nullopt;
    Tree tree{parent, {}};
    // The list is null for a window without children, which leaves an empty vector and nothing to
    // free.
    if (children) {
        tree.children.assign(children, children + count);
        XFree(children);
    }
    return tree;
}

} // namespace

std::vector<unsigned long> childrenOf(Display *display, unsigned long window)
{
    std::optional<Tree> tree = queryTree(display, window);
    return tree ? std::move(tree->children) : std::vector<unsigned long>{};
}

std::vector<unsigned long> lineageOf(Display *display, unsigned long window)
{
    const Window rootWindow = DefaultRootWindow(display);
    std::vector<unsigned long> lineage;
    // For a client inside a frame on the root this gives client, frame. Each step is a separate
    // request and the tree may change in between, so the walk is limited to 64 windows. If it does
    // not reach the root, the result is empty, never a partial chain.
    for (Window w = window; w != None && w != rootWindow && lineage.size() < 64;) {
        const std::optional<Tree> tree = queryTree(display, w);
        if (!tree)
            return {};
        lineage.push_back(w);
        if (tree->parent == rootWindow)
            return lineage;
        w = tree->parent;
    }
    return {};
}

std::optional<WindowClass> classOf(Display *display, unsigned long window)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return std::nullopt;
    // Copied before the two strings are freed below; a null one becomes an empty string.
    WindowClass found{QString::fromLocal8Bit(hint.res_name ? hint.res_name : ""),
                      QString::fromLocal8Bit(hint.res_class ? hint.res_class : "")};
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return found;
}

namespace {

// Its _NET_WM_WINDOW_TYPE, most specific first; empty when it has none.
std::vector<Atom> windowTypes(Display *display, unsigned long window)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), 0, 16, False, XA_ATOM, &type,
                           &format, &items, &after, &data) != Success)
        return {};
    std::vector<Atom> types;
    // Format 32 data arrives as an array of longs, which is what Atom is in Xlib, so it can be
    // copied as it stands. Other formats are ignored.
    if (data && format == 32) {
        const auto *atoms = reinterpret_cast<const Atom *>(data);
        types.assign(atoms, atoms + items);
    }
    if (data)
        XFree(data);
    return types;
}

bool anyOf(Display *display, const std::vector<Atom> &types, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const Atom wanted = atom(display, name, true);
        // A name without an atom gives None and must not match, even if the property itself
        // contains a zero.
        for (Atom type : types)
            if (wanted != None && type == wanted)
                return true;
    }
    return false;
}

constexpr std::initializer_list<const char *> menuTypes{"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                                        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                                                        "_NET_WM_WINDOW_TYPE_COMBO"};

} // namespace

bool typedAsMenu(Display *display, unsigned long window)
{
    return anyOf(display, windowTypes(display, window), menuTypes);
}

bool mayBeMenu(Display *display, unsigned long window)
{
    const std::vector<Atom> types = windowTypes(display, window);
    // Types that could not be read also come out empty, so such a window counts as a possible menu
    // here but not in typedAsMenu().
    return types.empty() || anyOf(display, types, menuTypes) || anyOf(display, types, {"_NET_WM_WINDOW_TYPE_NORMAL"});
}

} // namespace quillmere::x11
