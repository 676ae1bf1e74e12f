/*
 * Prints one fixed error and returns 1, whatever the arguments.
 */
#include <cstdio>

int main(int, char**) {
    std::fputs("error: NSFileProviderErrorDomain -2001: fileproviderctl has no commands yet\n", stderr);
    return 1;
}
