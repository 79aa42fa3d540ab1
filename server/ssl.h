// CONNECT tunnels: a server connection, directly or through a peer, and the
// bytes copied both ways until either side closes.
#pragma once

#include <cstddef>

struct FwdServer;
struct clientHttpRequest;
struct request_t;

#define SSL_BUF_SZ 32768

// One side of a tunnel: its descriptor and the bytes waiting to go to the
// other side.
struct SslSide {
    int fd;
    int len;
    char *buf;
    int size;  // of buf: SSL_BUF_SZ, or more for early client bytes
};

struct SslStateData {
    char *url;    // owned
    char *host;   // not owned
    unsigned short port;
    request_t *request;
    FwdServer *servers;
    SslSide client;  // client.buf goes to the server
    SslSide server;  // server.buf goes to the client
    size_t *size_ptr;
    int *status_ptr;
    unsigned int delay_id;
    int connected;
};

void sslStart(clientHttpRequest *http, size_t *size_ptr, int *status_ptr);
