// Cache announcements: a short text about this cache sent now and then in
// one UDP datagram to announce_host.
#pragma once

#include <cstddef>

// The handler of the events "start_announce" and "send_announce".
void announceEvent(void *unused);
// Builds the announcement text (NUL-terminated) into buf of size bytes;
// returns its length.
int announceBuildText(char *buf, size_t size);

#define ANNOUNCE_BUF_SZ 4096
