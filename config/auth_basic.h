// The Basic authentication scheme: "Basic" credentials (base64 of
// user:password), one user record per name with the password last seen and
// the state of its check, checks by a pool of helper processes ("user
// password" lines, both URL-escaped, answered "OK" or anything else), a
// waiting list of the requests that wait for a user's pending check, and
// the "Basic realm" challenge.
#pragma once

#include "config/authenticate.h"
#include "config/cache_cf.h"

struct helper;

struct auth_basic_config {
    int authenticateChildren;
    char *basicAuthRealm;
    wordlist *authenticate;  // the helper program and its arguments
    int credentialsttl;      // seconds
};

enum basic_credentials_state {
    BASIC_UNCHECKED = 0,
    BASIC_OK = 1,
    BASIC_PENDING = 2,
    BASIC_FAILED = 3
};

// A request waiting for its user's pending check.
struct auth_basic_queue_node {
    auth_basic_queue_node *next;
    struct auth_user_request *auth_user_request;  // one reference
    AUTHCB *handler;
    void *data;  // locked
};

// The per-user data.
struct basic_data {
    char *username;
    char *passwd;
    time_t credentials_checkedtime;  // of the last helper answer
    unsigned int credentials_ok : 2;  // basic_credentials_state
    auth_basic_queue_node *auth_queue;
    // Every replaced password starts a new generation; a check and each
    // attempt carry the generation of the password they are for, so that
    // an answer decides only the requests that sent that very password.
    unsigned generation;
    unsigned checked_generation;  // of the pending or last check
};

// The per-attempt data: the password the request sent, and the answer of a
// check of that password once one came.
struct basic_request_data {
    unsigned generation;
    char *passwd;
    int result;  // BASIC_UNCHECKED, BASIC_OK or BASIC_FAILED
};

void authSchemeSetup_basic(authscheme_entry_t *scheme);

// The helper pool, for tests and the statistics page.
extern helper *basicauthenticators;
extern auth_basic_config *basicConfig;
