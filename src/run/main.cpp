// VOSKEL: fetches a POP3 mailbox and sends an outgoing queue through SMTP, in one run.
#include "run/driver.h"

int main(int argc, char** argv) {
    vk::run_main(argc, argv);
}
