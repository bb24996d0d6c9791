// Usage: tolmo-xtest-keys STEP...   where STEP is +KEYSYM (press), -KEYSYM (release) or
// wait:MILLISECONDS. Keys go through the X server's XTEST extension to the window that has the
// keyboard focus, as real key presses would.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "tolmo-xtest-keys: cannot open the display\n");
        return 1;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        std::fprintf(stderr, "tolmo-xtest-keys: the display has no XTEST extension\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("wait:", 0) == 0) {
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(step.c_str() + 5)));
            continue;
        }
        if (step.size() < 2 || (step[0] != '+' && step[0] != '-')) {
            std::fprintf(stderr, "tolmo-xtest-keys: bad step %s\n", step.c_str());
            return 2;
        }
        const KeySym keysym = XStringToKeysym(step.c_str() + 1);
        const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
        if (keycode == 0) {
            std::fprintf(stderr, "tolmo-xtest-keys: no key for %s\n", step.c_str() + 1);
            return 2;
        }
        XTestFakeKeyEvent(display, keycode, step[0] == '+' ? True : False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return 0;
}
