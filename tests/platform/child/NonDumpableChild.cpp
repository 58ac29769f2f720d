// A program that makes itself non-dumpable, as the application does on this Linux system, says so with
// one byte on its standard output, and then waits until a signal ends it. The process-table tests run it
// to see what its user can still learn of it; they look only once it has spoken, since until then it may
// still be the image it was started from, or a dumpable one between its exec and its turning non-dumpable.
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return 1;
    const char ready = 1;
    if (::write(STDOUT_FILENO, &ready, 1) != 1)
        return 1;
    while (true)
        ::pause();
}
