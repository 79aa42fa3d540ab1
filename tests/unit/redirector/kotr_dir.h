// A working folder of the redirector programs' own for each test: a fresh
// temporary folder with its "KOTR" directory as the current directory, the
// console silent and the default log in it.
#pragma once

#include "helpers/redirector/redir_lib.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct KotrDir : ::testing::Test {
    std::string dir, old;
    void SetUp() override
    {
        char tmpl[] = "/tmp/vk-kotr-unit-XXXXXX";
        dir = mkdtemp(tmpl);
        char cwd[4096];
        old = getcwd(cwd, sizeof(cwd));
        ASSERT_EQ(chdir(dir.c_str()), 0);
        mkdir("KOTR", 0755);
        redirQuiet = 1;
        OpenDefaultLog("kotr.log");
    }
    void TearDown() override
    {
        (void)!chdir(old.c_str());
        (void)!system(("rm -rf " + dir).c_str());
    }
};
