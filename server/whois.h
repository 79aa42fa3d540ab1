// The WHOIS gateway: sends the URL's path as a query to a WHOIS server and
// stores the plain-text answer as the object, with status 200 and no header
// of its own (the AS-number lookups fetch "whois://" URLs this way).
#pragma once

struct FwdState;

void whoisStart(FwdState *fwd);
