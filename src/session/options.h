// The run's settings, filled once from the arguments and argument files.
#pragma once

#include <cstdint>

#include "platform/stack.h"

namespace vk {

enum class AuthChoice : uint8_t { AnyAuth, Plain, Login, CramMd5 };
enum class QueueType : uint8_t { Plain, Uupc, FreeEmacsQueue, PegasusQueue };

// Bits of RunOptions::flags.
constexpr uint16_t flag_uupc_mailbox = 1u << 0;
constexpr uint16_t flag_use_apop = 1u << 3;
constexpr uint16_t flag_receive_first = 1u << 4;
constexpr uint16_t flag_leave_on_server = 1u << 5;
constexpr int queue_type_shift = 8;  // bits 8 to 11 hold the queue type's code below
constexpr uint16_t queue_type_mask = 0x0F00;
constexpr uint16_t flag_save_x_sender = 1u << 12;
constexpr uint16_t flag_keep_bcc = 1u << 13;
constexpr uint16_t flag_add_date = 1u << 14;

// Text fields point into the argument text they came from (nullptr = none); msg_ext
// and domain are copies, and so are the two passwords, whose argument text is
// overwritten as soon as they are taken.
struct RunOptions {
    // receiving
    const char* pop_host = nullptr;      // -r server
    uint16_t pop_port = 110;             // -r :port
    const char* pop_user = nullptr;      // -p user
    const char* pop_password = nullptr;  // -p :password
    const char* mail_path = nullptr;     // -m directory, or -mu mailbox file
    char msg_ext[4] = "msg";             // -x, at most 3 characters

    // sending
    const char* smtp_host = nullptr;               // -s server
    uint16_t smtp_port = 25;                       // -s :port
    const char* esmtp_user = nullptr;              // -e user
    const char* esmtp_password = nullptr;          // -e :password (empty differs from none)
    AuthChoice auth_choice = AuthChoice::AnyAuth;  // -e sub-letter
    const char* queue_mask = nullptr;              // -q directory and mask
    char domain[65] = "";                          // -d, else the stack's host name
    const char* from_address = nullptr;            // -f

    // reporting
    const char* log_path = nullptr;  // -l
    uint16_t verbosity = 3;          // -v

    uint16_t flags = 0;  // the flag word above; use the accessors below
};

extern RunOptions options;  // written by the argument scan and the run driver (domain)

inline bool opt(uint16_t flag) {
    return (options.flags & flag) != 0;
}

// The code of each queue type in the flag word, its place in this table.
inline constexpr QueueType queue_type_codes[] = {
    QueueType::Plain, QueueType::Uupc, QueueType::FreeEmacsQueue, QueueType::PegasusQueue};
QueueType queue_type();
// Sets the queue type in the flag word (the -q sub-letter; tests set it directly).
void set_queue_type(QueueType type);

// Scanner results, read by check_options.
struct ScanState {
    char pending_option = 0;       // letter of the option waiting for its value, 0 = none
    int error_position = -1;       // index of the argument at which the scan stopped, -1 = none
    bool error_is_secret = false;  // that argument was a -p or -e value: shown masked
};
extern ScanState scan_state;

// Takes one argument or argument-file token. Updates options and the pending option;
// may write a terminator into text, which must stay alive for the run. Returns true
// when valid.
bool parse_argument(char* text);

// Walks argv[1..], reading + argument files into the 1024-byte area. Ends the process
// with status 6 ("Err=File: " and the name) when a file cannot be opened, or when its
// text does not fit in what is left of the area.
void scan_arguments(int argc, char** argv);

// Returns when the settings are complete and valid; otherwise prints the usage text
// (at verbosity 2 or more), posts ArgumentError and ends the process with status 7.
// Once it has returned, pop_user and mail_path are set whenever pop_host is, and so is
// pop_password unless POP3_PASSWORD_COMMAND gives it when the phase starts; queue_mask
// is set whenever smtp_host is. The phases use them without a guard.
void check_options(int argc, char** argv);

// The copies of the -p and -e passwords or tokens hold up to 8191 characters (an OAuth
// 2.0 access token can be a few kilobytes long).
constexpr int secret_size = 8192;

// The copy of the -p (Pop3) or -e (Smtp) password, secret_size bytes: where a password
// command's secret is written (and the options field then pointed).
char* secret_copy(SecretFor phase);

// Overwrites the copy of a password or token once its login has used it; secret is
// options.pop_password or options.esmtp_password (anything else is left alone).
void forget_secret(const char* secret);

// A request for information instead of a run: "--help" (the usage text) or "--version"
// (the banner), each only as the one argument; anything else is an argument like any.
enum class InfoRequest : uint8_t { None, Help, Version };
InfoRequest info_request(int argc, char** argv);

// Resets options and scanner state to their defaults (for tests).
void reset_options();

}  // namespace vk
