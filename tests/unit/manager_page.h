// The bytes a store entry holds in memory, and the page a cache-manager
// action writes into a fresh entry.
#pragma once

#include "http/cache_manager.h"
#include "store/stmem.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <string>

inline std::string entryBytes(const StoreEntry *e)
{
    std::string s((size_t)e->mem_obj->inmem_hi, '\0');
    if (!s.empty())
        s.resize((size_t)memCopy(&e->mem_obj->data, 0, s.data(), s.size()));
    return s;
}

// The store must be set up; the action must be registered.
inline std::string managerPageText(const char *action)
{
    const CacheMgrAction *a = cachemgrFindAction(action);
    EXPECT_NE(a, nullptr) << action;
    if (!a)
        return "";
    StoreEntry *e =
        storeCreateEntry("cache_object://test/page", "cache_object://test/page", null_request_flags, METHOD_GET);
    a->handler(e);
    std::string text = entryBytes(e);
    storeUnlockObject(e);
    return text;
}
