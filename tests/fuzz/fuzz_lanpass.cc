// LANPASS request-line fuzz target: the bytes are one line as the proxy
// writes it (without its newline). Splitting and %XX decoding must keep
// within the buffers, and what comes out is never a name with a control
// character or a password with a line end or NUL.
#include "helpers/lanpass/lan_directory.h"
#include "helpers/lanpass/lanpass.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line((const char *)data, size);
    char user[LP_REQUEST_LEN + 1];
    char password[LP_REQUEST_LEN + 1];
    if (lanpassParseRequest(line.data(), line.size(), user, password) != 0)
        return 0;
    size_t ulen = strlen(user);
    if (ulen == 0 || ulen > LP_REQUEST_LEN || strlen(password) > LP_REQUEST_LEN)
        __builtin_trap();
    for (size_t i = 0; i < ulen; i++)
        if ((unsigned char)user[i] < 0x20 || user[i] == 0x7f)
            __builtin_trap();
    if (strpbrk(password, "\r\n"))
        __builtin_trap();
    char rec[LAN_LOGON_RECORD_LEN];
    lanpassLogonRecord(rec, sizeof(rec), user, password);
    if (rec[LAN_UNLEN] != '\0' || rec[LAN_LOGON_PASSWORD_OFF + LAN_PWLEN] != '\0')
        __builtin_trap();
    return 0;
}
