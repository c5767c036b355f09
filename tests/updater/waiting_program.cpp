// A program that runs until it is ended, for the tests that need an installer still running. A
// window program, so that starting it makes no console.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    for (;;) Sleep(INFINITE);
}
