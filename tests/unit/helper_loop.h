// The main loop for tests that talk to helper processes: a debug log of
// the test's own, the select pass with one armed idle socket (the pass
// needs one outside a shutdown), and bounded runs of passes.
#pragma once

#include "config/cache_cf.h"
#include "core/comm.h"
#include "core/comm_select.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/tools.h"
#include "core/event.h"
#include "core/velkoClass.h"
#include "http/HttpReply.h"
#include "store/store.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>

struct HelperLoop {
    int idle_a = -1, idle_b = -1;

    // Once per suite, after the pools and the header tables: the modules a
    // helper pool and its stats page use.
    static void setUpSuite()
    {
        commSetup();
        eventSetup();
        httpReplyModuleInit();
        storeInitialize();
    }

    void open(const std::string &log)
    {
        debugResetForTest();
        stderr_debug_level = -1;
        Config.buffered_logs = 0;
        debugLogFileOpen(log.c_str());
        commSelectSetup();
        updateCurrentTime();
        shutting_down = 0;
        reconfiguring = 0;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        ASSERT_EQ(fd_table.open(&idle_a, sv[0], FD_SOCKET, "idle a"), 0);
        ASSERT_EQ(fd_table.open(&idle_b, sv[1], FD_SOCKET, "idle b"), 0);
        commSetSelect(idle_a, COMM_SELECT_READ, idleRead, nullptr, 0);
    }
    void close()
    {
        commSetSelect(idle_a, COMM_SELECT_READ, nullptr, nullptr, 0);
        fd_table.close(idle_a);
        fd_table.close(idle_b);
        debugResetForTest();
        stderr_debug_level = 5;
    }
    static void idleRead(int fd, void *) { commSetSelect(fd, COMM_SELECT_READ, idleRead, nullptr, 0); }

    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Select passes until the condition holds; the bound is far above what
    // any exchange of these tests needs.
    static bool pumpUntil(const std::function<bool()> &done, double seconds = 20.0, int pass_ms = 50)
    {
        const auto t0 = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > seconds)
                return false;
            comm_select(pass_ms);
        }
        return true;
    }
};
