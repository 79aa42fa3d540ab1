// Multicast ICP: the incoming ICP socket joins the mcast_groups, and queries
// to a multicast peer go out with its TTL.
#pragma once

struct ipcache_addrlist;

// IP-cache answer for one mcast_groups name; data is ignored.
void comm_join_mcast_groups(const ipcache_addrlist *ia, void *data);
// Sets the multicast TTL of the descriptor's socket; returns 0.
int comm_set_mcast_ttl(int fd, int ttl);
