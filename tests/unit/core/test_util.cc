#include "core/util.h"

#include <gtest/gtest.h>
#include <cstring>

TEST(Alloc, ZeroSizeGivesUsableBlock)
{
    char *p = (char *)xmalloc(0);
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    xfree(p);
}

TEST(Alloc, StrdupCopies)
{
    char *p = xstrdup("hello");
    EXPECT_STREQ(p, "hello");
    xfree(p);
}
