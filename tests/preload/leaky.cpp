// An ordinary C++ program that knows nothing of tracing: known leaks through new, containers and
// the C++ library, threads with names, a child process, and an exit called from a thread.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

void* volatile sink;

struct Node {
    char payload[96];
    Node* next;
};

__attribute__((noinline)) void leak_by_new() { sink = new Node{}; }

// The vector's own block and its elements' block.
__attribute__((noinline)) void leak_by_vector() { sink = new std::vector<int>(1000); }

__attribute__((noinline)) void leak_in_worker() { sink = new char[5000]; }

__attribute__((noinline)) void leak_in_cpp_child() { sink = new char[6000]; }

__attribute__((noinline)) void churn() {
    std::map<int, std::string> m;
    for (int i = 0; i < 300; ++i) m[i] = std::string(static_cast<std::size_t>(i + 20), 'x');
    std::vector<std::unique_ptr<int[]>> v;
    for (int i = 0; i < 300; ++i) v.emplace_back(new int[static_cast<std::size_t>(i + 1)]);
    auto* aligned = new (std::align_val_t{64}) Node{};
    delete aligned;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        leak_in_cpp_child();
        return 0;
    }
    leak_by_new();
    leak_by_vector();
    churn();
    std::thread worker([] {
        pthread_setname_np(pthread_self(), "cppworker");
        leak_in_worker();
        churn();
    });
    worker.join();

    const pid_t child = fork();
    if (child == 0) {
        execl(argv[0], argv[0], "child", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    // The process ends from a thread while the main thread waits for ever.
    std::mutex mutex;
    std::condition_variable never;
    std::thread exiter([] {
        churn();
        std::exit(5);
    });
    std::unique_lock<std::mutex> lock(mutex);
    never.wait(lock, [] { return false; });
    return 0;
}
