// The UIDL listing: read into a scratch file, then classified against the record.
#include "pop3/uid_list.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "codec/line_reader.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "pop3/uid_record.h"
#include "session/status.h"

namespace vk {

UidList uid_list;

namespace {

File list_file;  // the listing: written as read, then read in passes
File scan_file;  // a second reader: the record, or the listing's earlier lines

uint8_t known_bits[uid_max_messages / 8];
uint8_t stored_bits[uid_max_messages / 8];

// One chunk of the listing: ids in an arena, a hash table of 2 slots per entry over them.
constexpr int chunk_arena_size = 64 * 1024;
constexpr int chunk_slots = 2 * uid_chunk_entries;  // a power of two
struct ChunkEntry {
    uint32_t hash;
    uint32_t at;      // offset of the id in the arena
    uint32_t number;  // its message number
    uint8_t length;
};
ChunkEntry chunk[uid_chunk_entries];
uint16_t slots[chunk_slots];  // entry + 1; 0 free
char arena[chunk_arena_size];
int chunk_count = 0;
int arena_used = 0;

// A listing line as written: "N ID\n"; room for the longest and a little more.
constexpr int list_line_size = uid_max_length + 32;
char line[list_line_size];

// The listing read for the current id: the line read ahead of the number asked for.
struct CurrentReader {
    bool open = false;
    bool pending = false;  // line holds a line not yet given
    int64_t number = 0;
    int at = 0;  // where the id begins in line
    int length = 0;
};
CurrentReader reader;

uint32_t fnv32(const char* text, int length) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < length; ++i)
        h = (h ^ static_cast<uint8_t>(text[i])) * 16777619u;
    return h;
}

bool bit(const uint8_t* bits, int64_t n) {
    return n >= 1 && n <= uid_list.count && (bits[(n - 1) >> 3] & (1u << ((n - 1) & 7))) != 0;
}

void set_bit(uint8_t* bits, int64_t n) {
    if (n >= 1 && n <= uid_list.count)
        bits[(n - 1) >> 3] |= static_cast<uint8_t>(1u << ((n - 1) & 7));
}

// "N ID" of a listing line into n and the id (at, length); false when it is not that.
bool parse_listing(const char* text, int64_t& n, int& at, int& length) {
    const char* p = text;
    if (*p < '0' || *p > '9') return false;
    n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (n > uid_max_messages) return false;
        n = n * 10 + (*p - '0');
    }
    if (*p != ' ') return false;
    while (*p == ' ')
        ++p;
    at = static_cast<int>(p - text);
    const char* end = p;
    while (static_cast<unsigned char>(*end) >= 0x21 && static_cast<unsigned char>(*end) <= 0x7E)
        ++end;
    length = static_cast<int>(end - p);
    while (*end == ' ' || *end == '\n')
        ++end;  // trailing blanks of a lax server
    return *end == '\0' && length >= 1 && length <= uid_max_length;
}

// The entry of the chunk that holds id, or -1.
int chunk_find(const char* id, int length, uint32_t hash) {
    for (uint32_t s = hash & (chunk_slots - 1);; s = (s + 1) & (chunk_slots - 1)) {
        int e = slots[s] - 1;
        if (e < 0) return -1;
        const ChunkEntry& c = chunk[e];
        // A hash alone decides nothing: the id itself is compared.
        if (c.hash == hash && c.length == length && std::memcmp(arena + c.at, id, length) == 0)
            return e;
    }
}

// Adds an id to the chunk; false when it is there already.
bool chunk_add(const char* id, int length, int64_t n) {
    uint32_t hash = fnv32(id, length);
    uint32_t s = hash & (chunk_slots - 1);
    for (;; s = (s + 1) & (chunk_slots - 1)) {
        int e = slots[s] - 1;
        if (e < 0) break;
        const ChunkEntry& c = chunk[e];
        if (c.hash == hash && c.length == length && std::memcmp(arena + c.at, id, length) == 0)
            return false;
    }
    ChunkEntry& c = chunk[chunk_count];
    c.hash = hash;
    c.at = static_cast<uint32_t>(arena_used);
    c.number = static_cast<uint32_t>(n);
    c.length = static_cast<uint8_t>(length);
    std::memcpy(arena + arena_used, id, static_cast<size_t>(length));
    arena_used += length;
    slots[s] = static_cast<uint16_t>(++chunk_count);
    return true;
}

void chunk_clear() {
    std::memset(slots, 0, sizeof slots);
    chunk_count = 0;
    arena_used = 0;
}

// The listing is read back from a directory that others may write: only our own private
// regular file is taken, so that a FIFO swapped in cannot block the run and a forged
// listing cannot make a message count as stored.
bool open_listing(File& file) {
    if (!file_open_regular(file, uid_record.list_path, FileMode::ReadBinary)) return false;
    if (file_is_private(file)) return true;
    file_drop(file);
    return false;
}

// Reads the listing's next line into line; false at its end.
bool next_listing(File& file, int64_t& n, int& at, int& length) {
    for (;;) {
        int got = read_text_line_n(line, list_line_size, file);
        if (got == 0) return false;
        if (parse_listing(line, n, at, length)) return true;
    }
}

// The record read alongside the listing: the next record_window ids of the record, so
// that ids deleted on the server meanwhile are passed over.
#ifdef VOSKEL_SMALL_UID_TABLES
constexpr int record_window = 4;
#else
constexpr int record_window = 64;
#endif
struct RecordAhead {
    char ids[record_window][uid_max_length + 1];
    uint8_t lengths[record_window];
    int first = 0;          // ring position of the next record id
    int held = 0;           // ids held
    bool open = false;      // the record is open and trusted
    bool more = false;      // the record may hold more ids
    int64_t unmatched = 0;  // record ids that matched no listing line in the walk
};
RecordAhead ahead;

void ahead_fill() {
    while (ahead.more && ahead.held < record_window) {
        int length = 0;
        const char* id = uid_record_next(scan_file, length, true);
        if (id == nullptr) {
            ahead.more = false;
            break;
        }
        int k = (ahead.first + ahead.held) % record_window;
        std::memcpy(ahead.ids[k], id, static_cast<size_t>(length));
        ahead.lengths[k] = static_cast<uint8_t>(length);
        ++ahead.held;
    }
}

// True when id is among the record ids held; those before it are passed over.
bool ahead_take(const char* id, int length) {
    ahead_fill();
    for (int i = 0; i < ahead.held; ++i) {
        int k = (ahead.first + i) % record_window;
        if (ahead.lengths[k] == length && std::memcmp(ahead.ids[k], id, length) == 0) {
            ahead.unmatched += i;
            ahead.first = (k + 1) % record_window;
            ahead.held -= i + 1;
            return true;
        }
    }
    return false;
}

// Bits by hash of the ids seen in the listing: a set bit makes an id a suspect of being
// listed twice, which a pass over the listing then confirms or clears. The whole table
// serves every listing: a short one then rarely has a suspect to confirm, and a long one
// (50,000 ids) keeps its suspects within one chunk.
#ifdef VOSKEL_SMALL_UID_TABLES
constexpr int seen_bits_log = 4;
#else
constexpr int seen_bits_log = 20;
#endif
uint8_t seen_bits[(1u << seen_bits_log) / 8];

// Confirms the suspects in the chunk against the whole listing: true when one of them
// is listed under another number too. Read through list_file, closed once written: its
// buffer is in hand already.
bool suspects_listed_twice() {
    if (chunk_count == 0) return false;
    bool twice = false;
    if (open_listing(list_file)) {
        int64_t n = 0;
        int at = 0;
        int length = 0;
        while (!twice && next_listing(list_file, n, at, length)) {
            int e = chunk_find(line + at, length, fnv32(line + at, length));
            twice = e >= 0 && chunk[e].number != n;
        }
        file_close(list_file);
    }
    chunk_clear();
    return twice;
}

// Fills the chunk from the listing's next lines, only with the ids not yet known when
// unknown_only. False once the listing has ended; twice set when an id came twice.
bool fill_chunk(bool unknown_only, bool& twice) {
    chunk_clear();
    int64_t n = 0;
    int at = 0;
    int length = 0;
    while (chunk_count < uid_chunk_entries && arena_used + uid_max_length <= chunk_arena_size) {
        if (!next_listing(list_file, n, at, length)) return false;
        if (unknown_only && bit(known_bits, n)) continue;
        if (!chunk_add(line + at, length, n)) twice = true;
    }
    return true;
}

// The ids not matched in the walk, chunk by chunk, against the whole record.
void match_rest_by_record() {
    UidList& u = uid_list;
    if (!open_listing(list_file)) return;
    bool more = true;
    while (more) {
        bool twice = false;  // the walk has settled that no id is listed twice
        more = fill_chunk(true, twice);
        if (chunk_count == 0 || !uid_record_open(scan_file, false)) break;
        const char* id;
        int length = 0;
        while ((id = uid_record_next(scan_file, length, false)) != nullptr) {
            int e = chunk_find(id, length, fnv32(id, length));
            if (e >= 0) set_bit(known_bits, chunk[e].number);
        }
        file_close(scan_file);
    }
    chunk_clear();
    file_close(list_file);
    u.known = 0;
    for (int64_t i = 1; i <= u.count; ++i)
        u.known += bit(known_bits, i);
}

// Every id of the listing against the listing's earlier lines, chunk by chunk: for
// when the suspects of the walk outgrow the chunk. True when an id comes twice (also
// when the listing cannot be read back: then nothing is vouched for).
bool listed_twice_by_chunks() {
    if (!open_listing(list_file)) return true;
    bool twice = false;
    bool more = true;
    int64_t before = 0;  // listing lines before the chunk
    while (more && !twice) {
        more = fill_chunk(false, twice);
        if (!twice && chunk_count > 0 && before > 0) {
            if (!open_listing(scan_file)) {
                twice = true;
                break;
            }
            int64_t n = 0;
            int at = 0;
            int length = 0;
            for (int64_t i = 0; i < before && !twice && next_listing(scan_file, n, at, length); ++i)
                twice = chunk_find(line + at, length, fnv32(line + at, length)) >= 0;
            file_close(scan_file);
        }
        before += chunk_count;
    }
    chunk_clear();
    file_close(list_file);
    return twice;
}

// The walk over the listing as it is read, with the record alongside: the record holds
// the ids in the order of the listing it was written from, so they match as the walk
// goes. Ids seen are noted in seen_bits; a hit there is a suspect of being listed twice.
struct ListingWalk {
    int64_t unknown = 0;    // listing ids the walk did not match
    bool twice = false;     // an id is listed twice (confirmed)
    bool overflow = false;  // more suspects than the chunk holds
};
ListingWalk listing_walk;

void walk_start() {
    listing_walk = ListingWalk{};
    ahead = RecordAhead{};
    ahead.open = ahead.more = uid_record_open(scan_file, true);
    std::memset(seen_bits, 0, sizeof seen_bits);
    chunk_clear();
}

void walk_line(int64_t n, const char* id, int length) {
    ListingWalk& w = listing_walk;
    uint32_t b = fnv32(id, length) & ((1u << seen_bits_log) - 1);
    if ((seen_bits[b >> 3] & (1u << (b & 7))) != 0 && !w.overflow) {
        if (chunk_count == uid_chunk_entries || arena_used + uid_max_length > chunk_arena_size) {
            w.overflow = true;
        } else if (!chunk_add(id, length, n)) {
            w.twice = true;
        }
    }
    seen_bits[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
    if (ahead.open && ahead_take(id, length)) {
        set_bit(known_bits, n);
        ++uid_list.known;
    } else {
        ++w.unknown;
    }
}

// After the listing: suspects confirmed, the record's rest counted, and only when ids of
// the record were passed over or left, the ids not matched looked up in the whole record.
// False when an id comes twice.
bool walk_finish() {
    ListingWalk& w = listing_walk;
    if (ahead.open) {
        while (ahead.more || ahead.held > 0) {
            ahead.unmatched += ahead.held;
            ahead.held = 0;
            ahead_fill();
        }
        file_close(scan_file);
    }
    bool twice = w.twice || (w.overflow ? listed_twice_by_chunks() : suspects_listed_twice());
    uid_list.unchanged = ahead.open && ahead.unmatched == 0 && w.unknown == 0 && uid_record_clean();
    // Every id of the record matched one of the listing: no other can be in it.
    if (!twice && w.unknown > 0 && ahead.unmatched > 0) match_rest_by_record();
    return !twice;
}

}  // namespace

UidlResult take_uid_listing(int64_t count) {
    UidList& u = uid_list;
    u.count = count;
    u.known = 0;
    u.stored = 0;
    u.unchanged = false;
    reader = CurrentReader{};
    bool fits = count <= uid_max_messages && uid_record.ready;
    bool written = fits && file_open(list_file, uid_record.list_path, FileMode::CreateNewBinary);
    if (fits && !written) post_status(StatusKind::FileError, uid_record.list_path);
    if (written) {
        size_t bytes = static_cast<size_t>((count + 7) / 8);
        std::memset(known_bits, 0, bytes);
        std::memset(stored_bits, 0, bytes);
        walk_start();
    }
    bool usable = true;
    int64_t last = 0;
    int r;
    // Classified as it comes: the walk's work overlaps the server's.
    while ((r = await_text_line()) == 1) {
        int64_t n = 0;
        int at = 0;
        int length = 0;
        if (!usable || !written) continue;
        if (!parse_listing(reply_buffer, n, at, length) || n <= last || n > count) {
            usable = false;
            continue;
        }
        last = n;
        char number[24];
        int digits = std::snprintf(number, sizeof number, "%" PRId64 " ", n);
        written = file_write(list_file, number, digits) &&
                  file_write(list_file, reply_buffer + at, length) && file_puts(list_file, "\n");
        walk_line(n, reply_buffer + at, length);
    }
    bool closed = !file_is_open(list_file) || file_close(list_file);
    UidlResult result = UidlResult::Usable;
    if (r < 0) {
        result = UidlResult::LinkFailed;
    } else if (!fits) {
        result = count > uid_max_messages ? UidlResult::TooMany : UidlResult::FileFailed;
    } else if (!written || !closed) {
        post_status(StatusKind::FileError, uid_record.list_path);
        result = UidlResult::FileFailed;
    } else if (!usable) {
        result = UidlResult::Unusable;
    } else if (!walk_finish()) {
        result = UidlResult::Duplicate;
    }
    if (file_is_open(scan_file)) file_close(scan_file);
    return result;
}

int64_t take_new_sizes() {
    int64_t sum = 0;
    int r;
    while ((r = await_text_line()) == 1) {
        long long n = 0;
        long long size = 0;
        if (std::sscanf(reply_buffer, "%lld %lld", &n, &size) == 2 && !uid_known(n) && size > 0)
            sum += size;
    }
    return r < 0 ? -1 : sum;
}

bool uid_known(int64_t n) {
    return bit(known_bits, n);
}

void uid_mark_stored(int64_t n) {
    if (n < 1 || n > uid_list.count || bit(stored_bits, n)) return;
    set_bit(stored_bits, n);
    ++uid_list.stored;
}

bool uid_stored(int64_t n) {
    return bit(stored_bits, n);
}

void uid_load_current(int64_t n) {
    char* out = uid_record.current_uid;
    out[0] = '\0';
    if (!reader.open) {
        if (!open_listing(list_file)) return;
        reader.open = true;
    }
    for (;;) {
        if (!reader.pending) {
            if (!next_listing(list_file, reader.number, reader.at, reader.length)) return;
            reader.pending = true;
        }
        if (reader.number > n) return;
        reader.pending = false;
        if (reader.number == n) {
            std::memcpy(out, line + reader.at, static_cast<size_t>(reader.length));
            out[reader.length] = '\0';
            return;
        }
    }
}

bool uid_list_rewind() {
    uid_list_close();
    return open_listing(list_file);
}

const char* uid_list_next(int64_t& n, int& length) {
    int at = 0;
    if (!next_listing(list_file, n, at, length)) return nullptr;
    return line + at;
}

void uid_list_close() {
    if (file_is_open(list_file)) file_close(list_file);
    reader = CurrentReader{};
}

}  // namespace vk
