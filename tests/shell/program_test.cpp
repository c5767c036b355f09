// The program itself under a private X server: it starts with a temporary home, shows its
// window with the settings' title and sizes on the dark background, and ends when the window is
// closed. Without a display it fails at once with a clear message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/support.hpp"
#include "xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns one forked process; the destructor kills and reaps it if it is still tracked, so a failed
// assertion does not leave the program running.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when the child has not ended within `limit`.
    int wait(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int st = 0;
            // WNOHANG makes this a poll every 50 ms; clearing `pid` stops the destructor from
            // killing a process that is already reaped.
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                // A death by signal is reported as 128 plus the signal number, as shells do, so it
                // can never be mistaken for 0.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
};

Child start(const fs::path& home, const std::string& display, const fs::path& err) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        // The program sees only PATH, the temporary home and XDG folders inside it; an empty
        // display leaves DISPLAY unset.
        clearenv();
        setenv("PATH", "/usr/bin:/bin", 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("TMPDIR", home.c_str(), 1);
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
        // Its standard error goes to a file that the test prints when a check fails; standard
        // input and output go to /dev/null.
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(VELMORANT_PROGRAM, "velmorant", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the test process's atexit handlers and stream
        // flushing in the forked copy.
        _exit(127);
    }
    return c;
}

// Depth-first search of the window tree below `w` for the first window whose name equals `name`; 0
// when there is none.
Window find_named(Display* d, Window w, const std::string& name) {
    char* n = nullptr;
    if (XFetchName(d, w, &n) && n) {
        const bool match = name == n;
        XFree(n);
        if (match) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) found = find_named(d, kids[i], name);
        if (kids) XFree(kids);
    }
    return found;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Program, ShowsItsWindowAndEndsWhenItIsClosed) {
    velmorant::testing::Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    velmorant::testing::TempDir home;
    Child c = start(home.path(), x.display(), home.path() / "stderr");
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);

    Window w = 0;
    XWindowAttributes a{};
    // The window appears asynchronously, so the loop polls for up to 30 seconds until it exists
    // and is viewable, which also fills `a`.
    for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        w = find_named(d, DefaultRootWindow(d), "Velmorant");
        if (w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(w, 0u) << "no window titled Velmorant; the program said: " << read_file(home.path() / "stderr");
    EXPECT_EQ(a.width, 1000);
    EXPECT_EQ(a.height, 720);
    XSizeHints hints{};
    long supplied = 0;
    // A minimum size with no maximum lets the window grow without limit.
    ASSERT_TRUE(XGetWMNormalHints(d, w, &hints, &supplied));
    ASSERT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 900);
    EXPECT_EQ(hints.min_height, 660);
    EXPECT_FALSE(hints.flags & PMaxSize);

    // The setup hook has run once the settings file is written.
    const fs::path state = home.path() / "data" / "Velmorant" / "state.json";
    // Polls for up to 20 seconds, because the file is written some time after the window shows.
    for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && !fs::exists(state);)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(state));

    // A screenshot of the window: the background is the page's dark colour.
    unsigned long pixel = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        // Reads a single pixel, 20 pixels in from the left and the bottom edges; the mask keeps
        // only the 24 colour bits.
        XImage* img = XGetImage(d, w, 20, a.height - 20, 1, 1, AllPlanes, ZPixmap);
        if (img) {
            pixel = XGetPixel(img, 0, 0) & 0xFFFFFF;
            XDestroyImage(img);
        }
        if (pixel == 0x0B0B0C) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pixel, 0x0B0B0Cu);

    // Closed as the window manager closes it.
    XEvent ev{};
    // A WM_PROTOCOLS client message with WM_DELETE_WINDOW in its first data word is what a window
    // manager sends when the user closes a window.
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    // XSendEvent awaits no reply, so the flush is what actually sends the event before the test
    // waits.
    XFlush(d);
    EXPECT_EQ(c.wait(std::chrono::seconds(20)), 0) << read_file(home.path() / "stderr");
    XCloseDisplay(d);
}

TEST(Program, WithoutADisplayFailsClearly) {
    velmorant::testing::TempDir home;
    // With the environment cleared and an empty display, DISPLAY is unset in the program.
    Child c = start(home.path(), "", home.path() / "stderr");
    const int code = c.wait(std::chrono::seconds(20));
    EXPECT_NE(code, 0);
    // -1 comes from Child::wait when the 20 seconds ran out, so this separates a hang from a
    // failure.
    EXPECT_NE(code, -1) << "the program did not end";
    EXPECT_NE(read_file(home.path() / "stderr").find("cannot open the display"), std::string::npos)
        << read_file(home.path() / "stderr");
}

}  // namespace
