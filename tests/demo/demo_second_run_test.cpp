// scripts/demo started a second time beside a running demo of the same build folder: it is
// refused before it changes anything (no build, the daemon wrapper and the data folder left as
// they are), and the first demo's window then still signs in and connects through its tunnel.
// As root with wireguard-go, on a private X server; the window is driven with synthetic input.
// The demo is built in a folder of the test build's own, kept between runs like the build
// (VELMORANT_DEMO_TEST_ROOT chooses another).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "shell/xvfb.hpp"

// X11 last: its macros (None, Status) clash with names of the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const DEMO_NAMESPACES[] = {"velmorant-demo", "velmorant-demo-client"};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Checks `pred` every 200 ms until it holds or `limit` has passed, or `stop` holds.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit,
                const std::function<bool()>& stop = [] { return false; }) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        if (pred()) return true;
        if (stop()) return pred();
    }
    return pred();
}

// One run of scripts/demo, its output in `log`. Ended with TERM (the demo then removes what it
// set up), and KILL if it has not ended after 60 s.
struct Demo {
    pid_t pid = -1;
    int status = -1;
    fs::path log;

    Demo(const fs::path& build_root, const fs::path& home, const std::string& display, fs::path log_file)
        : log(std::move(log_file)) {
        pid = fork();
        if (pid == 0) {
            // Per-user folders of the test's own (the demo gives the program its data folder).
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("BUILD_ROOT", build_root.c_str(), 1);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("CMAKE_BUILD_PARALLEL_LEVEL", "4", 1);
            unsetenv("SUDO_UID");
            unsetenv("PKEXEC_UID");
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execl("/bin/bash", "bash", VELMORANT_SOURCE_DIR "/scripts/demo", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Demo() { stop(); }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    bool running() {
        if (pid <= 0) return false;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return true;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        return false;
    }
    std::string output() const { return read_file(log); }
    // Its exit status once it has ended within `limit`, else -1.
    int wait(std::chrono::seconds limit) {
        wait_until([&] { return !running(); }, limit);
        return running() ? -1 : status;
    }
    void stop() {
        if (!running()) return;
        kill(pid, SIGTERM);
        if (wait(60s) >= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// What tells whether a file was replaced or changed: its inode and modification time.
std::pair<ino_t, std::int64_t> identity(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Window find_viewable(Display* d, Window w, const std::string& name) {
    char* n = nullptr;
    if (XFetchName(d, w, &n) && n) {
        const bool match = name == n;
        XFree(n);
        XWindowAttributes a{};
        if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = find_viewable(d, kids[i], name);
    if (kids) XFree(kids);
    return found;
}

// The program's window on the X server, driven as a user would: pointer clicks and keys at
// positions of the page's layout at the window's starting size.
class Window1000x720 {
public:
    Window1000x720(Display* d, Window w) : d_(d), w_(w) {}

    // The colour at (x, y) of the window as 0xRRGGBB.
    unsigned long pixel(int x, int y) {
        XImage* img = XGetImage(d_, w_, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return p & 0xffffff;
    }
    bool near(int x, int y, unsigned long rgb) {
        const unsigned long p = pixel(x, y);
        for (int shift : {0, 8, 16}) {
            const int a = static_cast<int>((p >> shift) & 0xff), b = static_cast<int>((rgb >> shift) & 0xff);
            if (std::abs(a - b) > 12) return false;
        }
        return true;
    }
    void click(int x, int y) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d_, w_, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(d_, DefaultScreen(d_), rx, ry, 0);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(100ms);
    }
    void key(KeySym ks, bool control = false) {
        const KeyCode kc = XKeysymToKeycode(d_, ks);
        const bool shift = XkbKeycodeToKeysym(d_, kc, 0, 0) != ks;
        const KeyCode sk = XKeysymToKeycode(d_, XK_Shift_L), ck = XKeysymToKeycode(d_, XK_Control_L);
        if (control) XTestFakeKeyEvent(d_, ck, True, 0);
        if (shift) XTestFakeKeyEvent(d_, sk, True, 0);
        XTestFakeKeyEvent(d_, kc, True, 0);
        XTestFakeKeyEvent(d_, kc, False, 0);
        if (shift) XTestFakeKeyEvent(d_, sk, False, 0);
        if (control) XTestFakeKeyEvent(d_, ck, False, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(20ms);
    }
    // Printable ASCII: its keysyms are its codes.
    void type(const std::string& text) {
        for (const char c : text) key(static_cast<KeySym>(static_cast<unsigned char>(c)));
    }
    // Replaces the text of the field at (x, y).
    void fill(int x, int y, const std::string& text) {
        click(x, y);
        key(XK_a, true);
        type(text);
    }

private:
    Display* d_;
    Window w_;
};

bool demo_namespaces_exist() {
    for (const char* ns : DEMO_NAMESPACES)
        if (fs::exists(fs::path("/run/netns") / ns)) return true;
    return false;
}

TEST(DemoSecondRun, IsRefusedBeforeItChangesAnythingAndTheFirstStillConnects) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/usr/bin/wireguard-go", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/wireguard-go";
    if (demo_namespaces_exist()) GTEST_SKIP() << "another demo holds the namespaces velmorant-demo*";
    velmorant::testing::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    char tmpl[] = "/tmp/velmorant-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path work = tmpl;
    fs::create_directories(work / "home");
    // VELMORANT_DEMO_TEST_ROOT may name another build root whose demo is built already.
    const char* given_root = std::getenv("VELMORANT_DEMO_TEST_ROOT");
    const fs::path root = given_root && *given_root ? given_root : VELMORANT_DEMO_TEST_ROOT, demo = root / "demo";
    {
        Demo first(root, work / "home", x.display(), work / "first.log");
        // The first build of the demo takes minutes.
        ASSERT_TRUE(wait_until([&] { return first.output().find("Connecting ") != std::string::npos; }, 2400s,
                               [&] { return !first.running(); }))
            << first.output();
        ASSERT_NE(first.output().find("Connecting works"), std::string::npos) << first.output();

        Display* d = XOpenDisplay(x.display().c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(ignore_x_errors);
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = find_viewable(d, DefaultRootWindow(d), "Velmorant")) != 0; }, 60s,
                               [&] { return !first.running(); }))
            << first.output();
        // Started as root itself, it says that links open no browser.
        EXPECT_NE(first.output().find("Links (\"Кабинет\", a bill's page, Telegram) will not open a browser"),
                  std::string::npos)
            << first.output();
        Window1000x720 win(d, w);
        // The sign-in screen has drawn: its Telegram button is orange.
        ASSERT_TRUE(wait_until([&] { return win.near(340, 297, 0xff6a00); }, 60s)) << std::hex << win.pixel(340, 297);

        const fs::path wrapper = demo / "src/main/amneziawg-go", program = demo / "src/main/velmorant";
        const fs::path data = demo / "data";
        const auto before = std::make_tuple(identity(wrapper), identity(program), identity(data), read_file(wrapper));
        ASSERT_NE(std::get<0>(before).first, 0u);

        Demo second(root, work / "home", x.display(), work / "second.log");
        EXPECT_EQ(second.wait(120s), 1) << second.output();
        EXPECT_NE(second.output().find("Another demo runs from " + demo.string()), std::string::npos)
            << second.output();
        EXPECT_EQ(second.output().find("Building"), std::string::npos) << second.output();
        EXPECT_EQ(std::make_tuple(identity(wrapper), identity(program), identity(data), read_file(wrapper)), before);
        ASSERT_TRUE(first.running()) << first.output();

        // Signs in with the demo account, then connects. On a loaded machine input can reach
        // the page before it takes it; the sign-in is then typed again, a few times at most.
        // The main screen shows when the power button's face replaces the sign-in background.
        const auto signed_in = [&] { return win.near(475, 185, 0x1f1f22); };
        for (int attempt = 0; attempt < 4 && !signed_in(); ++attempt) {
            win.fill(500, 380, "demo@velmorant.example");
            win.fill(500, 431, "demo-2025");
            win.key(XK_Return);
            wait_until(signed_in, 30s);
        }
        ASSERT_TRUE(signed_in())
            << std::hex << win.pixel(475, 185) << "\n"
            << first.output();
        win.click(475, 185);
        const std::string ping = "nsenter --target " + std::to_string(first.pid) +
                                 " --mount ip netns exec velmorant-demo-client ping -c 1 -W 1 10.213.78.1 >/dev/null 2>&1";
        EXPECT_TRUE(wait_until([&] { return sh(ping) == 0; }, 60s)) << first.output();

        XCloseDisplay(d);
        first.stop();
        EXPECT_EQ(first.status, 143) << first.output();
        EXPECT_FALSE(demo_namespaces_exist());
    }
    fs::remove_all(work);
    fs::remove_all(demo / "data");
}

}  // namespace
