// A program with a fault on request, for the tests of the child-report
// helper: `overflow` reads past a heap block (AddressSanitizer), `race`
// writes one integer from two threads (ThreadSanitizer), `clean` does
// neither, and `spawn MODE` starts this program again with MODE and waits
// for it, so that a report can come from a grandchild.
#include <spawn.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

int Overflow() {
    auto block = std::make_unique<char[]>(16);
    std::memset(block.get(), 'x', 16);
    volatile char* bytes = block.get();
    // An index the compiler cannot see, so an optimising build compiles
    // the fault instead of refusing it.
    volatile std::size_t past = 16;
    return bytes[past] == 'x' ? 3 : 0;
}

int Race() {
    int shared = 0;
    std::thread a([&] { shared = 1; });
    std::thread b([&] { shared = 2; });
    a.join();
    b.join();
    return shared > 2 ? 3 : 0;
}

int Spawn(char* self, char* mode) {
    char* args[] = {self, mode, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) {
        return 4;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "overflow") {
        return Overflow();
    }
    if (mode == "race") {
        return Race();
    }
    if (mode == "clean") {
        std::puts("clean");
        return 0;
    }
    if (mode == "spawn" && argc > 2) {
        return Spawn(argv[0], argv[2]);
    }
    std::fprintf(stderr, "usage: sanitizer_probe overflow|race|clean|spawn MODE\n");
    return 2;
}
