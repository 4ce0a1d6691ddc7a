// The usage text.
#pragma once

namespace vk {

// The 21 lines of the usage text, through print_line.
void print_usage();

}  // namespace vk
