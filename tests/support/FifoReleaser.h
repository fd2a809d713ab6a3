#pragma once

// Keeps a test that puts a FIFO where a file is read from ending in seconds:
// a reader that opens the FIFO and waits for a writer is let go after a
// bound, by a writer that opens the FIFO and closes it again at once (the
// reader then reads its end). released() says whether that was needed, so
// the test can fail on a reader that blocked instead of hanging until its
// timeout. Header-only and free of Qt, for the library-only build too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

class FifoReleaser
{
public:
    explicit FifoReleaser(std::string path, std::chrono::milliseconds bound = std::chrono::seconds(5))
        : fifo(std::move(path))
        , watcher([this, bound]() { watch(bound); })
    {
    }
    ~FifoReleaser()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        watcher.join();
    }
    FifoReleaser(const FifoReleaser&) = delete;
    FifoReleaser& operator=(const FifoReleaser&) = delete;

    // Whether a reader had to be let go.
    bool released() const { return wasReleased.load(); }

private:
    void watch(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_for(lock, bound, [this]() { return stopping; }))
            return;
        // Opening for writing without waiting succeeds only while a reader
        // has the FIFO open.
        while (!wake.wait_for(lock, std::chrono::milliseconds(20), [this]() { return stopping; })) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                wasReleased = true;
            }
        }
    }

    std::string fifo;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> wasReleased{false};
    std::thread watcher;
};
