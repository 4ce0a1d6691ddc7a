// Queue layouts: the work name, bare addresses, and the plain-file conversion.
#include "smtp/envelope.h"

namespace vk {

bool work_name(const char*, char*, int) {
    return false;
}
char* clean_address(char* text) {
    return text;
}
int build_envelope(const char*) {
    return 0;
}

}  // namespace vk
