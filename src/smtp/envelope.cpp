// Queue layouts: the work name, bare addresses, and the plain-file conversion.
#include "smtp/envelope.h"

#include <cstdio>
#include <cstring>

#include "codec/line_reader.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "session/options.h"
#include "smtp/header_text.h"

namespace vk {

namespace {

// The plain conversion reads the queue file and writes its work file side by side; or
// it reads a queue file open elsewhere and writes the envelope into memory.
File source_file;
File work_file;
File* source = &source_file;  // the file being converted

// The envelope in memory (read_envelope), instead of the work file.
struct MemoryEnvelope {
    char* text = nullptr;  // nullptr: the envelope goes to work_file
    int size = 0;
    int length = 0;
    bool full = false;  // it did not fit
};
MemoryEnvelope memory;

// Writes text to the envelope's end: the work file, or memory.
bool put_envelope(const char* text) {
    if (memory.text == nullptr) return file_puts(work_file, text);
    int n = static_cast<int>(std::strlen(text));
    if (memory.length + n > memory.size) {
        memory.full = true;
        return false;
    }
    std::memcpy(memory.text + memory.length, text, static_cast<size_t>(n));
    memory.length += n;
    return true;
}

// The queue file's line in hand during the conversion (a header line, or a piece of one).
char source_line[line_buffer_size];

// A field line begins with a name of visible characters followed directly by ':'.
bool is_field_line(const char* line) {
    int i = 0;
    while (is_visible(line[i]) && line[i] != ':')
        ++i;
    return i > 0 && line[i] == ':';
}

bool is_continuation_line(const char* line) {
    char c = line[0];
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// The closing '"' or ')' of the quoted string or comment that opens at p; nullptr when
// it is not closed on the line.
char* closing_of(char* p) {
    if (*p != '"') return std::strchr(p + 1, ')');
    char* q = p + 1;
    while (*q != '\0' && *q != '"') {
        if (*q == '\\' && q[1] != '\0') ++q;
        ++q;
    }
    return *q == '"' ? q : nullptr;
}

// Where the piece starting at text ends: the next ',' or ';' that stands outside a
// quoted string and outside a comment. A quote or comment not closed on the line does
// not protect what follows it.
char* find_separator(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == ',' || *p == ';') return p;
        if (*p == '"' || *p == '(') {
            char* q = closing_of(p);
            if (q != nullptr) p = q;
        }
    }
    return nullptr;
}

// Writes the address of each entry of text (split at ',' and ';') to the work file.
bool extract_entries(char* text) {
    for (;;) {
        char* separator = find_separator(text);
        if (separator != nullptr) *separator = '\0';
        char* entry = text;
        char* group = std::strchr(entry, ':');
        if (group != nullptr) entry = group + 1;
        clean_address(entry);
        if (entry[0] != '\0') {
            if (!put_envelope(entry) || !put_envelope("\n")) return false;
        }
        if (separator == nullptr) return true;
        text = separator + 1;
    }
}

// The last separator of text behind which no quote or comment stays open: the entries
// before it are whole. nullptr when there is none.
char* last_whole_separator(char* text) {
    char* last = nullptr;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == ',' || *p == ';') {
            last = p;
        } else if (*p == '"' || *p == '(') {
            char* q = closing_of(p);
            if (q == nullptr) break;
            p = q;
        }
    }
    return last;
}

bool is_full_piece(const char* piece) {
    return static_cast<int>(std::strlen(piece)) == line_buffer_size - 1 &&
           !ends_in_line_feed(piece);
}

// Writes the addresses of the field line in source_line (a first line, which
// begins with the field name, or a continuation line). A line longer than the buffer
// is read on piece by piece, the entry cut at a piece's end carried over to the next,
// so that many recipients on one line all arrive whole.
bool extract_field_line() {
    char* text = source_line;
    if (is_visible(text[0])) {
        char* colon = std::strchr(text, ':');
        text = colon != nullptr ? colon + 1 : text + std::strlen(text);
    }
    while (is_full_piece(source_line)) {
        char* cut = last_whole_separator(text);
        int carried = 0;
        if (cut == nullptr) {
            // One entry longer than the buffer: nothing to carry that would fit.
            if (!extract_entries(text)) return false;
        } else {
            *cut = '\0';
            if (!extract_entries(text)) return false;
            carried = static_cast<int>(std::strlen(cut + 1));
            std::memmove(source_line, cut + 1, static_cast<size_t>(carried) + 1);
        }
        if (read_text_line(source_line + carried, line_buffer_size - carried, *source) == nullptr) {
            break;
        }
        text = source_line;
    }
    return extract_entries(text);
}

constexpr int64_t none = -1;

enum Field { FromField, ToField, CcField, BccField, field_count };

// A walk over the header lines, one line at a time (the further pieces of a line longer
// than the buffer are passed over).
struct HeaderWalk {
    bool started = false;      // the header start has been found
    bool resent_seen = false;  // a Resent- field has been read
    bool line_open = false;    // the last piece read ended inside its line
    int64_t offset = none;     // of the line just judged
    int field = field_count;   // which envelope field it is, field_count for none
    bool resent = false;       // the field is in its Resent- form
};

enum class HeaderStep { Line, End, NoEnd };

// Reads the next header line into source_line and judges it: Line for a line of
// the header (w.field tells whether it is a From, To, CC or BCC field; from the first
// Resent- field on, only Resent- fields count), End at the empty or "Received:" line
// that ends the header, NoEnd when the file ends first. Lines before the first field
// line (envelope lines of an earlier conversion, a mailbox "From " line and the like)
// are passed over.
HeaderStep next_header_line(HeaderWalk& w) {
    static const char* const names[field_count] = {"From:", "To:", "CC:", "BCC:"};
    for (;;) {
        w.offset = file_tell(*source);
        if (read_text_line(source_line, line_buffer_size, *source) == nullptr) {
            return HeaderStep::NoEnd;
        }
        const char* line = source_line;
        bool continued = w.line_open;
        w.line_open = !ends_in_line_feed(line);
        if (continued) continue;
        if (is_end_of_line_only(line) || starts_with_nocase(line, "Received:")) {
            if (w.started) return HeaderStep::End;
            continue;
        }
        if (!w.started) {
            if (!is_field_line(line)) continue;
            w.started = true;
        }
        w.field = field_count;
        w.resent = starts_with_nocase(line, "Resent-");
        const char* text = line;
        if (w.resent) {
            w.resent_seen = true;
            text = line + 7;
        } else if (w.resent_seen) {
            return HeaderStep::Line;
        }
        for (int f = 0; f < field_count; ++f) {
            if (starts_with_nocase(text, names[f])) {
                w.field = f;
                break;
            }
        }
        return HeaderStep::Line;
    }
}

struct HeaderScan {
    int64_t header_start = none;
    int64_t from = none;  // the last sender field
    // Which forms of the recipient fields the header holds. Every field of a kind
    // counts; its Resent- form, where there is one, takes the place of the plain form.
    bool plain[field_count] = {};
    bool resent[field_count] = {};
    bool has(int f) const { return plain[f] || resent[f]; }
};

// The header scan: finds the header start, the last sender field and the recipient
// fields there are. False when the header never ends.
bool scan_header(HeaderScan& scan) {
    HeaderWalk w;
    for (;;) {
        HeaderStep step = next_header_line(w);
        if (step != HeaderStep::Line) return step == HeaderStep::End;
        if (scan.header_start == none) scan.header_start = w.offset;
        if (w.field == FromField) {
            scan.from = w.offset;
        } else if (w.field != field_count) {
            (w.resent ? scan.resent : scan.plain)[w.field] = true;
        }
    }
}

// Writes the addresses of the field whose first line is in source_line, with its
// continuation lines. Leaves the file at the line that ends the field.
bool extract_field() {
    if (!extract_field_line()) return false;
    for (;;) {
        int64_t offset = file_tell(*source);
        if (read_text_line(source_line, line_buffer_size, *source) == nullptr) return true;
        if (!is_continuation_line(source_line)) return file_seek(*source, offset);
        if (!extract_field_line()) return false;
    }
}

// Writes the addresses of every field of kind f, in header order.
bool extract_recipients(const HeaderScan& scan, int f) {
    if (!file_seek(*source, scan.header_start)) return false;
    HeaderWalk w;
    while (next_header_line(w) == HeaderStep::Line) {
        if (w.field != f || w.resent != scan.resent[f]) continue;
        if (!extract_field()) return false;
        w.line_open = false;
    }
    return true;
}

// The envelope: sender line(s), recipient lines, the empty terminator line.
bool write_envelope(const HeaderScan& scan) {
    if (scan.from == none) {
        if (!put_envelope(".\n")) return false;
    } else {
        if (!file_seek(*source, scan.from)) return false;
        if (read_text_line(source_line, line_buffer_size, *source) == nullptr) return false;
        if (!extract_field()) return false;
    }
    for (int f = ToField; f < field_count; ++f) {
        if (scan.has(f) && !extract_recipients(scan, f)) return false;
    }
    return put_envelope("\n");
}

// Whether the piece read from offset on was the LF of a line end alone (NULs aside). A
// piece "\n" can also be CR LF, whose CR the reader took back: then the held CR before
// it was data and must stay.
bool line_end_only(int64_t offset) {
    if (source_line[0] != '\n') return false;
    int64_t end = file_tell(*source);
    if (end - offset == 1) return true;
    // Rare: look at the bytes again (binary mode, so the offsets are exact).
    bool cr = false;
    if (!file_seek(*source, offset)) return false;
    for (int64_t i = offset; i < end; ++i) {
        if (file_getc(*source) == '\r') cr = true;
    }
    return !cr;
}

// Copies the text from the header start on, line by line. A piece that fills the line
// buffer with a CR whose LF comes in the next piece is held back, so that CR LF is
// written once and not as CR CR LF. Lines that fit the line buffer, end in CR LF and
// hold no NUL come out of that as they stand: they are written so, as many at a time as
// the file's buffer holds.
bool copy_text(int64_t header_start) {
    if (!file_seek(*source, header_start)) return false;
    bool held_cr = false;
    for (;;) {
        // After a held CR the next piece decides whether it is written.
        const char* lines = nullptr;
        int count = held_cr ? 0 : take_crlf_lines(*source, line_buffer_size, '\0', lines);
        if (count > 0) {
            if (!file_write_raw(work_file, lines, count)) return false;
            continue;
        }
        int64_t piece_start = file_tell(*source);
        int length = read_text_line_n(source_line, line_buffer_size, *source);
        if (length == 0) break;
        if (held_cr && !line_end_only(piece_start) && !file_write(work_file, "\r", 1)) return false;
        held_cr = length == line_buffer_size - 1 && source_line[length - 1] == '\r';
        if (held_cr) --length;
        if (!file_write(work_file, source_line, length)) return false;
    }
    if (held_cr && !file_write(work_file, "\r", 1)) return false;
    return true;
}

}  // namespace

bool work_name(const char* path, char* out, int size) {
    int length = static_cast<int>(std::strlen(path));
    int name_start = path_name_start(path);
    int stem = length;
    for (int i = length - 1; i >= name_start; --i) {
        if (path[i] == '.') {
            stem = i;
            break;
        }
    }
    if (stem + 4 >= size) return false;
    std::memmove(out, path, static_cast<size_t>(stem));
    std::memcpy(out + stem, ".wrk", 5);
    return true;
}

char* clean_address(char* text) {
    char* read = std::strchr(text, '<');
    read = read != nullptr ? read + 1 : text;
    char* write = text;
    for (; *read != '\0'; ++read) {
        char c = *read;
        // Bytes above 127 are UTF-8 (RFC 6531): dropping them would name another mailbox.
        if (!is_visible(c) && static_cast<unsigned char>(c) < 0x80) continue;
        if (c == '(') {
            char* close = std::strchr(read + 1, ')');
            if (close == nullptr) break;
            read = close;
            continue;
        }
        if (c == '>') break;
        *write++ = c;
    }
    *write = '\0';
    return text;
}

bool conversion_name(const char* path, char* out, int size) {
    int name_start = path_name_start(path);
    int n = std::snprintf(out, static_cast<size_t>(size), "%.*s.%s%s", name_start, path,
                          path + name_start, conversion_suffix);
    return n >= 0 && n < size;
}

bool conversion_owner(const char* name, char* out, int size) {
    int length = static_cast<int>(std::strlen(name));
    int suffix_length = static_cast<int>(std::strlen(conversion_suffix));
    int owner_length = length - 1 - suffix_length;
    if (name[0] != '.' || owner_length < 1 || owner_length >= size ||
        std::strcmp(name + length - suffix_length, conversion_suffix) != 0) {
        return false;
    }
    std::memcpy(out, name + 1, static_cast<size_t>(owner_length));
    out[owner_length] = '\0';
    return true;
}

const char* envelope_refusal = nullptr;

namespace {

// What the header lacks for an envelope, or nullptr when it has what one needs.
const char* header_refusal(const HeaderScan& scan) {
    if (scan.from == none && options.from_address == nullptr) return "no From: field";
    if (!scan.has(ToField) && !scan.has(CcField) && !scan.has(BccField)) {
        return "no To:, CC: or BCC: field";
    }
    return nullptr;
}

}  // namespace

bool build_envelope(const char* path, const char* work_path, const FileLock& lock) {
    envelope_refusal = nullptr;
    source = &source_file;
    memory = MemoryEnvelope{};
    if (!file_open_regular(source_file, path, FileMode::ReadBinary)) return false;
    if (!file_lock_is_on(lock, source_file)) {
        file_close(source_file);
        return false;
    }
    // A file already at the work name is only ever one that a killed run left: it is
    // replaced, never truncated in place, so that no link is written through.
    if (!file_open(work_file, work_path, FileMode::CreateNewText) &&
        (!file_remove(work_path) || !file_open(work_file, work_path, FileMode::CreateNewText))) {
        file_close(source_file);
        return false;
    }
    HeaderScan scan;
    bool ended = scan_header(scan);
    if (!ended && !source_file.failed) envelope_refusal = "no empty line after the header";
    if (ended) envelope_refusal = header_refusal(scan);
    bool done = ended && envelope_refusal == nullptr && write_envelope(scan) &&
                copy_text(scan.header_start);
    done = file_close(work_file) && done;
    file_close(source_file);
    if (done) return true;
    file_remove(work_path);
    return false;
}

EnvelopeRead read_envelope(File& file, char* text, int size, int& length, int64_t& text_start) {
    envelope_refusal = nullptr;
    source = &file;
    memory = MemoryEnvelope{text, size, 0, false};
    HeaderScan scan;
    EnvelopeRead result = EnvelopeRead::Failed;
    bool ended = file_rewind(file) && scan_header(scan);
    if (!ended && !file.failed) envelope_refusal = "no empty line after the header";
    if (ended) envelope_refusal = header_refusal(scan);
    if (ended && envelope_refusal == nullptr) {
        if (write_envelope(scan) && file_seek(file, scan.header_start)) {
            result = EnvelopeRead::Ready;
        } else if (memory.full) {
            result = EnvelopeRead::TooLarge;
        }
    }
    length = memory.length;
    text_start = scan.header_start;
    source = &source_file;
    memory = MemoryEnvelope{};
    return result;
}

}  // namespace vk
