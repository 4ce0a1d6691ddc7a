// The UIDL listing of one POP3 phase, and which of its messages the record of fetched
// messages knows.
//
// The listing goes to a scratch file as it is read (never whole into memory), and is
// then classified: the record, written in the order of the last listing, is read
// alongside it and matched id by id; ids that this walk cannot place (the server
// reordered, or many were deleted) are looked up chunk by chunk, a chunk of at most
// uid_chunk_entries ids held in a small hash table while the record is read past it. An
// id listed twice is found by a bitmap of hashes, each hit confirmed by a pass over the
// listing. A hash alone never decides: every hit is confirmed against the id itself.
// Which messages are known (and which this phase stored) is one bit per message.
#pragma once

#include <cstdint>

namespace vk {

// Messages a listing may hold for the record to be used: 512 KiB of bits each for the
// known and the stored ones, of which a phase touches only its own part.
constexpr int64_t uid_max_messages = int64_t{1} << 22;
// Ids classified in one pass over the record: a pass costs a read of the record, so the
// chunk is large; the table stays far below the memory of the message buffers. A test
// build (VOSKEL_SMALL_UID_TABLES) makes it and the tables in uid_list.cpp tiny, so that
// small mailboxes take the paths that only very large ones take otherwise.
#ifdef VOSKEL_SMALL_UID_TABLES
constexpr int uid_chunk_entries = 8;
#else
constexpr int uid_chunk_entries = 4096;
#endif

enum class UidlResult : uint8_t {
    Usable,      // every id once: known messages marked
    Duplicate,   // the listing names an id twice
    Unusable,    // a line that is no "N ID" for a message of the phase, in order
    TooMany,     // more messages than uid_max_messages
    FileFailed,  // the scratch file could not be written (posted)
    LinkFailed,  // the connection failed (reported)
};

struct UidList {
    int64_t count = 0;       // messages of the phase (STAT)
    int64_t known = 0;       // of them known to the record
    bool unchanged = false;  // the record holds exactly the known ids, in listing order
    int64_t stored = 0;      // messages this phase stored
};
extern UidList uid_list;

// After UIDL was accepted: reads its listing to the end, into the scratch file, and marks
// the messages the record knows (for count messages).
UidlResult take_uid_listing(int64_t count);

// After LIST (without argument) was accepted: reads its listing to the end and returns the
// sum of the sizes of the messages not known; -1 when the link failed (reported).
int64_t take_new_sizes();

bool uid_known(int64_t n);
void uid_mark_stored(int64_t n);
bool uid_stored(int64_t n);

// Puts the id of message n into uid_record.current_uid ("" when the listing has none);
// n grows from call to call within a phase.
void uid_load_current(int64_t n);

// Walks the listing from its start: each message number and id (nullptr at the end).
bool uid_list_rewind();
const char* uid_list_next(int64_t& n, int& length);
void uid_list_close();

}  // namespace vk
