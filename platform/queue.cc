/*
 * Passes pointers between threads of one process through named first-in, first-out queues. A
 * registry maps names to shared cores, and handles from create or open refer to the same core,
 * whose lock covers its elements and closed flag. Writers append and wake a reader; readers block
 * on the condition variable or watch the eventfd. When the creating handle closes, the name
 * disappears, leftover elements are released and waiting readers return with an error.
 */
#include "platform/queue.h"
#include "platform/errors.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// The address is carried as is and its data is not copied. A successful write hands it to the
// queue, and a read hands it on to the reader.
struct QueueElement {
    unsigned long request;
    size_t length;
    void *address;
};

// Shared by the registry, the handles and readers in progress; the last one to let go closes the
// eventfd.
struct QueueCore {
    std::string name;
    // Called for elements still queued at the owner's close; null leaves their memory alone.
    QueueElementFree *free_element = nullptr;
    int event_fd = -1;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<QueueElement> elements;
    // Set once, under lock, and never cleared.
    bool closed = false;

    ~QueueCore()
    {
        if (event_fd >= 0)
            close(event_fd);
    }
};

struct Os2Queue {
    std::shared_ptr<QueueCore> core;
    // True for the handle from queueCreate. Closing any other handle just drops its reference.
    bool owner;
};

static bool queueNameValid(const char *name);
static void queueSignal(QueueCore *core);
static void queueUnsignal(QueueCore *core);

// Guards the registry, not the queues' contents. It is released before a core's lock is taken, so
// the two are never held together.
static std::mutex queue_registry_lock;
static std::vector<std::shared_ptr<QueueCore>> queue_registry;

// OS/2 queue names live under "\QUEUES\".
static bool queueNameValid(const char *name)
{
    static const char prefix[] = "\\QUEUES\\";
    if (!name || strncasecmp(name, prefix, sizeof(prefix) - 1) != 0)
        return false;
    // The prefix has 8 characters, so valid lengths are 9 to 255 and the bare prefix is refused.
    size_t len = strlen(name);
    return len > sizeof(prefix) - 1 && len < 256;
}

// The eventfd polls readable exactly while elements wait.
static void queueSignal(QueueCore *core)
{
    uint64_t one = 1;
    (void)!write(core->event_fd, &one, sizeof(one));
}

// One read resets the counter to zero. The descriptor is non-blocking, so a read with nothing
// pending would return at once and not hang with the lock held.
static void queueUnsignal(QueueCore *core)
{
    uint64_t count;
    (void)!read(core->event_fd, &count, sizeof(count));
}

int queueCreate(Os2Queue **handle, const char *name, QueueElementFree *free_element)
{
    *handle = nullptr;
    if (!queueNameValid(name))
        return ERROR_QUE_INVALID_NAME;
    // Held from the duplicate check to the insertion, so two threads cannot both create the same
    // name. Names compare without regard to case.
    std::lock_guard<std::mutex> guard(queue_registry_lock);
    for (const auto &core : queue_registry)
        if (strcasecmp(core->name.c_str(), name) == 0)
            return ERROR_QUE_DUPLICATE;
    auto core = std::make_shared<QueueCore>();
    core->name = name;
    core->free_element = free_element;
    core->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->event_fd < 0)
        return ERROR_QUE_NO_MEMORY;
    queue_registry.push_back(core);
    *handle = new Os2Queue{core, true};
    return 0;
}

int queueOpen(Os2Queue **handle, const char *name)
{
    *handle = nullptr;
    if (!queueNameValid(name))
        return ERROR_QUE_INVALID_NAME;
    std::lock_guard<std::mutex> guard(queue_registry_lock);
    for (const auto &core : queue_registry) {
        if (strcasecmp(core->name.c_str(), name) == 0) {
            *handle = new Os2Queue{core, false};
            return 0;
        }
    }
    return ERROR_QUE_NAME_NOT_EXIST;
}

int queueClose(Os2Queue *handle)
{
    if (!handle)
        return 0;
    // Keeps the core, and the mutex locked below, alive after the registry entry is erased.
    std::shared_ptr<QueueCore> core = handle->core;
    if (handle->owner) {
        {
            // The name goes first, so no new handle can be opened on a queue that is being
            // emptied.
            std::lock_guard<std::mutex> guard(queue_registry_lock);
            for (size_t i = 0; i < queue_registry.size(); i++) {
                if (queue_registry[i] == core) {
                    queue_registry.erase(queue_registry.begin() + (long)i);
                    break;
                }
            }
        }
        // free_element runs with this lock held and must not call back into the same queue.
        std::lock_guard<std::mutex> guard(core->lock);
        core->closed = true;
        for (QueueElement &e : core->elements)
            if (core->free_element && e.address)
                core->free_element(e.address);
        if (!core->elements.empty())
            queueUnsignal(core.get());
        core->elements.clear();
        // Every waiting reader has to wake and see closed; waking one would leave the others
        // blocked.
        core->arrived.notify_all();
    }
    delete handle;
    return 0;
}

// Priority is ignored, so order is strictly that of arrival. On an error the address still belongs
// to the caller.
int queueWrite(Os2Queue *handle, unsigned long request, size_t length, void *address, int priority)
{
    (void)priority;
    if (!handle)
        return ERROR_QUE_INVALID_HANDLE;
    QueueCore *core = handle->core.get();
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->closed)
        return ERROR_QUE_INVALID_HANDLE;
    core->elements.push_back({request, length, address});
    // Signals only on the step from empty to one element, which keeps the counter at 0 or 1
    // however many follow.
    if (core->elements.size() == 1)
        queueSignal(core);
    core->arrived.notify_one();
    return 0;
}

int queueRead(Os2Queue *handle, unsigned long *request, size_t *length, void **address, int wait)
{
    if (!handle)
        return ERROR_QUE_INVALID_HANDLE;
    // Keeps the queue alive while this reader waits, whatever the owner does.
    std::shared_ptr<QueueCore> core = handle->core;
    std::unique_lock<std::mutex> guard(core->lock);
    // The condition is tested before sleeping and after each wake-up, so an earlier write is not
    // missed and a spurious wake-up does no harm.
    if (wait)
        core->arrived.wait(guard, [&core] { return core->closed || !core->elements.empty(); });
    if (core->closed)
        return ERROR_QUE_INVALID_HANDLE;
    if (core->elements.empty())
        return ERROR_QUE_EMPTY;
    QueueElement e = core->elements.front();
    core->elements.pop_front();
    if (core->elements.empty())
        queueUnsignal(core.get());
    if (request)
        *request = e.request;
    if (length)
        *length = e.length;
    if (address)
        *address = e.address;
    return 0;
}

// The element stays queued and its address still belongs to the queue; another reader may take it
// as soon as the lock is released.
int queuePeek(Os2Queue *handle, unsigned long *request, size_t *length, void **address)
{
    if (!handle)
        return ERROR_QUE_INVALID_HANDLE;
    QueueCore *core = handle->core.get();
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->closed)
        return ERROR_QUE_INVALID_HANDLE;
    if (core->elements.empty())
        return ERROR_QUE_EMPTY;
    const QueueElement &e = core->elements.front();
    if (request)
        *request = e.request;
    if (length)
        *length = e.length;
    if (address)
        *address = e.address;
    return 0;
}

int queueQuery(Os2Queue *handle, unsigned long *count)
{
    *count = 0;
    if (!handle)
        return ERROR_QUE_INVALID_HANDLE;
    QueueCore *core = handle->core.get();
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->closed)
        return ERROR_QUE_INVALID_HANDLE;
    *count = core->elements.size();
    return 0;
}

// Needs no lock, because the descriptor is set before the core is registered. Callers should only
// poll it: reading would clear the signal while elements wait, and the core closes it.
int queueEventFd(const Os2Queue *handle)
{
    return handle ? handle->core->event_fd : -1;
}
