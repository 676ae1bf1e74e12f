#include <cstdio>

int main() {
    std::puts("orvane: the tray application is not built yet");
    return 0;
}
