// A test's own cache log in a temporary folder: open with the sections and
// levels a test watches, read back, removed at the end.
#pragma once

#include "core/debug.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

struct DebugLogCapture {
    std::string dir;
    std::string path;

    explicit DebugLogCapture(std::initializer_list<std::pair<int, int>> levels)
    {
        char tmpl[] = "/tmp/velko-log-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/cache.log";
        debugResetForTest();
        stderr_debug_level = -1;
        for (const auto &[section, level] : levels)
            debugLevels[section] = level;
        debugLogFileOpen(path.c_str());
    }
    ~DebugLogCapture()
    {
        debugResetForTest();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    DebugLogCapture(const DebugLogCapture &) = delete;
    DebugLogCapture &operator=(const DebugLogCapture &) = delete;

    std::string text() const
    {
        fflush(debugLogStream());
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};
