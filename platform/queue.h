// In-process queues, standing in for the OS/2 queues between threads
// (the pinger link, the redirector server's request order).
//
// A queue is a FIFO of elements {request code, length, address}; the
// queue never copies or frees what an element points at: the writer hands
// its buffer over with the element, the reader takes it back. Each queue
// has an eventfd that polls readable while elements wait, so the main
// loop's select pass can watch it. Names live in this process only.
#pragma once

#include <cstddef>

struct Os2Queue;
// Frees the address of an element still queued when the queue goes away.
typedef void QueueElementFree(void *address);

// Results are OS/2 return codes: 0, ERROR_QUE_DUPLICATE,
// ERROR_QUE_INVALID_NAME, ERROR_QUE_NAME_NOT_EXIST, ERROR_QUE_EMPTY,
// ERROR_QUE_INVALID_HANDLE, ERROR_QUE_NO_MEMORY.

// Create a named queue ("\queues\velko_pinger_r"; names compare without
// regard to case). The handle owns the queue: closing it ends the queue.
int queueCreate(Os2Queue **handle, const char *name, QueueElementFree *free_element);
// Open an existing queue by name; closing this handle leaves it alone.
int queueOpen(Os2Queue **handle, const char *name);
// Close a handle (null is ignored). The owner's close removes the name,
// frees the elements still queued, and wakes waiting readers with
// ERROR_QUE_INVALID_HANDLE.
int queueClose(Os2Queue *handle);

// Append an element. The priority is accepted and ignored: FIFO only.
int queueWrite(Os2Queue *handle, unsigned long request, size_t length, void *address,
               int priority);
// Take the oldest element; with wait 0 an empty queue gives
// ERROR_QUE_EMPTY at once, otherwise the call blocks until an element
// arrives or the queue is closed.
int queueRead(Os2Queue *handle, unsigned long *request, size_t *length, void **address,
              int wait);
// Look at the oldest element without taking it (ERROR_QUE_EMPTY if none).
int queuePeek(Os2Queue *handle, unsigned long *request, size_t *length, void **address);
// Number of elements waiting.
int queueQuery(Os2Queue *handle, unsigned long *count);
// Readable while elements wait; never read it yourself. -1 for null.
int queueEventFd(const Os2Queue *handle);
