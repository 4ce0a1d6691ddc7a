// The usage text, printed by check_options when the arguments are in error.
#include "session/usage.h"

#include "session/status.h"

namespace vk {

namespace {

// Columns are made with blanks; the backslashes are literal.
const char* const usage_lines[] = {
    "usage:  VOSKEL  {arguments}",
    "  -r server[:port]    receive from POP3 server (default port= 110)",
    "  -s server[:port]    send to SMTP server (default port= 25)",
    "  -m path\\            incoming mail path (required by POP)",
    "     -mu path\\file  UUPC mailbox",
    "  -x ext              incoming mail filename extension (default= msg)",
    "  -p user:password    POP user and password (required by POP)",
    "     -pa ... try APOP",
    "  -q path\\mask        outgoing queue and search mask (required by SMT)",
    "     -qu ... UUPC type,  -qp ... Pegasus type,  -qe ... FreeEmacs type",
    "  -e user[:password]  try ESMTP; user and password, try all AUTHs",
    "     -ep ... PLAIN only,  -el ... LOGIN only,  -ec ... CRAM-MD5 only",
    "  -d your_domain      greeting to SMTP server (default= WATTCP hostname)",
    "  -f[s] from_address  replace From; save original as X-Sender",
    "  -o[bd]              b= keep BCC field; d= add Date if missing",
    "  -u[l]               l= leave messages on POP server",
    "  -l logfilespec      session logfile, append to existing",
    "  -v level            0= silent, 1= mode, 2= +errors, 3= +status(default)",
    "                      4= log host commands/responses, 5= +log raw msg",
    "  +argfilespec        file containing any of the above arguments",
    "ERRORLEVEL: 0= no err; 1-5= TCP, 6= file, 7= args; 8= POP, +16= SMT",
};

}  // namespace

// Each line goes straight to the console through print_line, not through post_status or post_note,
// so the text appears even at verbosity 0, stays out of the session log and leaves
// last_status_line() as it was. The text is kept by hand: its last line repeats the exit statuses
// of session.h, where 8 and 16 are separate bits that add up to 24 when both are set.
void print_usage() {
    // The loop takes its bounds from the array, so a line can be added there without a count to
    // change here. Entries carry no line end, since print_line writes one.
    for (const char* line : usage_lines)
        print_line(line);
}

}  // namespace vk
