// Reply decoder under arbitrary bytes: every record handed over must be
// self-consistent, and nothing may read outside the message.

#include "server/rfc1035.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Reads the input as a DNS reply and aborts on a malformed record, then, whatever that gave,
// matches the same bytes against a query built here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *msg = (const char *)data;
    rfc1035_answer *answers = nullptr;
    unsigned short id = 0;
    const int n = rfc1035ParseAnswers(msg, size, &answers, &id);
    if (n > 0) {
        for (int i = 0; i < n; i++) {
            // The bounded scan finds a missing terminator without running past the array.
            if (strnlen(answers[i].name, sizeof(answers[i].name)) >= sizeof(answers[i].name))
                abort();
            if (!answers[i].rdata)
                abort();
            if (answers[i].type == RFC1035_TYPE_PTR &&
                strnlen(answers[i].rdata, RFC1035_MAXHOSTNAMESZ) >= RFC1035_MAXHOSTNAMESZ)
                abort();
        }
        rfc1035FreeAnswers(answers, n);
    } else if (answers) {
        // Only a positive count leads to the free above, so zero or an error must leave no array.
        abort();
    }
    char query[512];
    size_t qsz = sizeof(query);
    if (rfc1035MakeAQuery("www.example.com", query, &qsz))
        (void)rfc1035QuestionMatches(query, qsz, msg, size);
    return 0;
}
