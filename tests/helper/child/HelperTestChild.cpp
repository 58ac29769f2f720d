// A small program the daemon's runtime tests run as a child process, so that what the child sees and
// does is exactly known. One mode per run:
//   exit N             exit with status N
//   signal N           die of signal N
//   arguments A...     print each argument on its own line
//   environment        print the environment, one entry per line
//   descriptors        print the open descriptor numbers, one per line
//   stdin              print "eof" when standard input is empty, else "data"
//   write-out N [hang] write N bytes to standard output (then hang, when asked)
//   write-err N        write N bytes to standard error
//   bytes HEX          write the bytes given in hexadecimal to standard output
//   hang               wait until a signal ends the program
//   ignore-term FILE READY
//                      ignore SIGTERM, but create FILE when it arrives; create READY once that is set
//                      up; then hang
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

const char* termMarker = nullptr;

void noteTerm(int) {
    const int fd = ::open(termMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

[[noreturn]] void hang() {
    while (true)
        ::pause();
}

void writeBytes(int fd, std::size_t count) {
    const std::string block(4096, 'x');
    while (count > 0) {
        const std::size_t chunk = count < block.size() ? count : block.size();
        const ssize_t written = ::write(fd, block.data(), chunk);
        if (written <= 0)
            std::exit(3);
        count -= static_cast<std::size_t>(written);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "signal" && argc == 3) {
        ::raise(std::atoi(argv[2]));
        return 4;
    }
    if (mode == "arguments") {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    if (mode == "environment") {
        for (char** entry = environ; *entry != nullptr; ++entry)
            std::printf("%s\n", *entry);
        return 0;
    }
    if (mode == "descriptors") {
        DIR* folder = ::opendir("/proc/self/fd");
        if (folder == nullptr)
            return 3;
        const int own = ::dirfd(folder);
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            std::printf("%s\n", entry->d_name);
        }
        ::closedir(folder);
        return 0;
    }
    if (mode == "stdin") {
        char byte;
        std::printf("%s\n", ::read(STDIN_FILENO, &byte, 1) == 0 ? "eof" : "data");
        return 0;
    }
    if (mode == "write-out" && argc >= 3) {
        writeBytes(STDOUT_FILENO, std::strtoul(argv[2], nullptr, 10));
        if (argc == 4 && std::strcmp(argv[3], "hang") == 0)
            hang();
        return 0;
    }
    if (mode == "write-err" && argc == 3) {
        writeBytes(STDERR_FILENO, std::strtoul(argv[2], nullptr, 10));
        return 0;
    }
    if (mode == "bytes" && argc == 3) {
        const std::string hex = argv[2];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            std::putchar(static_cast<int>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        return 0;
    }
    if (mode == "hang")
        hang();
    if (mode == "ignore-term" && argc == 4) {
        termMarker = argv[2];
        struct sigaction action {};
        action.sa_handler = noteTerm;
        ::sigaction(SIGTERM, &action, nullptr);
        const int ready = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (ready < 0)
            return 3;
        ::close(ready);
        hang();
    }
    return 2;
}
