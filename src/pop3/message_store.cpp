// Message files: naming, creating, completing and removing them.
#include "pop3/message_store.h"

#include <cstdio>
#include <cstring>

#include "link/server_link.h"
#include "platform/host.h"
#include "run/driver.h"
#include "run/options.h"
#include "run/status.h"

namespace vk {

MessageStore message_store;

// The open message file; static, as a File holds its 64 KiB buffer.
File message_file;

namespace {

// The current message's temporary name (plain mode): the final name and the suffix.
char temp_path[max_path];

// Longest message file name: eight hex digits, a dot and a three-letter extension.
constexpr int longest_name = 12;
constexpr int suffix_length = 4;

// Names taken by other files before a free one is found; far more than any directory
// holds around one start time.
constexpr int name_tries = 1 << 16;

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool plain_mode() {
    return !opt(flag_uupc_mailbox);
}

const char* working_path() {
    return plain_mode() ? temp_path : message_store.path;
}

void set_temp_path() {
    // prepare_message_path made room for the name and the suffix.
    size_t length = std::strlen(message_store.path);
    std::memcpy(temp_path, message_store.path, length);
    std::memcpy(temp_path + length, temp_suffix, suffix_length + 1);
}

}  // namespace

bool prepare_message_path() {
    MessageStore& s = message_store;
    s.name_offset = 0;
    s.stored_count = 0;
    s.created = false;
    s.path_fits = false;
    const char* mail_path = options.mail_path != nullptr ? options.mail_path : "";
    int length = static_cast<int>(std::strlen(mail_path));
    int position;
    int needed;  // characters of the longest path, with the terminator
    if (plain_mode()) {
        bool ends_in_separator = length > 0 && is_separator(mail_path[length - 1]);
        position = ends_in_separator ? length : length + 1;
        needed = position + longest_name + suffix_length + 1;
    } else {
        position = 0;
        for (int i = 0; i < length; ++i) {
            if (is_separator(mail_path[i])) position = i + 1;
        }
        needed = position + longest_name + 1;
        if (length + 1 > needed) needed = length + 1;
    }
    if (needed > max_path) {
        post_status(StatusKind::FileError, mail_path);
        return false;
    }
    std::memcpy(s.path, mail_path, static_cast<size_t>(position < length ? position : length));
    if (position > length) s.path[length] = '\\';
    s.path[position] = '\0';
    s.name_position = position;
    s.path_fits = true;
    return true;
}

void format_message_name(int64_t n) {
    MessageStore& s = message_store;
    s.number = n;
    uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(start_time) * 16u +
                                       static_cast<uint64_t>(n - 1 + s.name_offset));
    // prepare_message_path made room for the longest name.
    std::snprintf(s.path + s.name_position, sizeof s.path - static_cast<size_t>(s.name_position),
                  "%08lx.%s", static_cast<unsigned long>(v), options.msg_ext);
}

bool create_message_file() {
    MessageStore& s = message_store;
    s.created = false;
    if (!s.path_fits) return false;
    for (int i = 0; i < name_tries; ++i) {
        if (plain_mode()) set_temp_path();
        const char* work = working_path();
        // A taken temporary name shows as the exclusive create failing; only the final
        // name needs a look of its own.
        if (!file_exists(s.path)) {
            if (file_open(message_file, work, FileMode::CreateNewText)) {
                s.created = true;
                break_set_partial_file(work);
                return true;
            }
            // Only a taken name is worth another try.
            if (!file_exists(work)) return false;
        }
        ++s.name_offset;
        format_message_name(s.number);
    }
    return false;
}

bool finish_message_file(bool stored) {
    MessageStore& s = message_store;
    if (!file_is_open(message_file)) {
        post_status(StatusKind::FileError, s.path);
        stored = false;
    } else {
        // A message counts as stored only once its text is on stable storage.
        bool safe = !stored || (plain_mode() ? file_sync(message_file) : true);
        bool closed = file_close(message_file);
        if (stored && !(safe && closed)) {
            post_status(StatusKind::FileError, s.path);
            stored = false;
        }
    }
    const char* work = working_path();
    if (!stored) {
        if (s.created) file_remove(work);
    } else if (!plain_mode()) {
        file_remove(work);
    } else {
        stored = false;
        for (int i = 0; i < name_tries; ++i) {
            if (file_rename_new(work, s.path)) {
                stored = true;
                break;
            }
            // The final name was taken after the file was created: the next one up.
            if (!file_exists(s.path) || !file_exists(work)) break;
            ++s.name_offset;
            format_message_name(s.number);
        }
        if (!stored) {
            post_status(StatusKind::FileError, s.path);
            file_remove(work);
        }
    }
    s.created = false;
    break_set_partial_file(nullptr);
    if (stored) ++s.stored_count;
    return stored;
}

bool sync_stored_messages() {
    if (message_store.stored_count == 0) return true;
    return file_sync_directory_of(plain_mode() ? message_store.path : options.mail_path);
}

}  // namespace vk
