#pragma once
// The one place that turns an errno value into text. A file-system failure
// shown to the web client reads "<system description> (os error N)".

#include <string>

namespace rilo {

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);

// The system's description alone, without the number.
std::string os_error_description(int error_number);

}  // namespace rilo
