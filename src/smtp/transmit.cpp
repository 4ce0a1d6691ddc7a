// Sending a message text after DATA.
#include "smtp/transmit.h"

namespace vk {

int transmit_message() {
    return 0;
}

}  // namespace vk
