// A program that makes itself non-dumpable, as the application does on this Linux system, and then waits
// until a signal ends it. The process-table tests run it to see what its user can still learn of it.
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return 1;
    while (true)
        ::pause();
}
