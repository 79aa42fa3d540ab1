// A LANPASS set-up in a folder of its own: lanpass.conf, the LAN directory
// file and the user lists, with LANPASS pointing at the folder and the
// syslog client at a capture socket.
#pragma once

#include "helpers/lanpass/lan_directory.h"
#include "helpers/lanpass/lanpass.h"
#include "syslog_capture.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace lanpass_env {

// The crypt(3) hash the directory file holds for a password.
inline std::string hashOf(const std::string &password_in_capitals)
{
    struct crypt_data cd{};
    const char *h = crypt_r(password_in_capitals.c_str(), "$6$velkotest$", &cd);
    return h ? h : "";
}

inline time_t fakeNow = 1000;
inline time_t fakeClock(void)
{
    return fakeNow;
}

class LanpassTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velko-lanpass-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("LANPASS", dir.c_str(), 1);
        unsetenv("ETC");
        cap = new SyslogCapture;
        syslog_client::openlog("lanpass", syslog_client::LOG_PID, syslog_client::LOG_USER);
        lanpassReset();
        fakeNow = 1000;
        lanpassNow = fakeClock;
    }
    void TearDown() override
    {
        lanpassReset();
        delete cap;
        unsetenv("LANPASS");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }
    void write(const std::string &name, const std::string &text)
    {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Reads the configuration and the lists as the program does at start;
    // 0 when it would serve.
    int start()
    {
        if (OpenConfigFile() != 0)
            return -1;
        int ok = LoadDenyList() == 0;
        ok = LoadAllowList() == 0 && ok;
        return ok ? 0 : 1;
    }
    std::string answer(const std::string &line)
    {
        return lanpassAnswer(line.data(), line.size());
    }
    std::string dir;
    SyslogCapture *cap = nullptr;
};

}  // namespace lanpass_env
