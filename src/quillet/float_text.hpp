// Shortest round-trip text of floats, in the two layouts the system prints:
//  * JSON numbers: the layout of the JSON writer the service uses (1.0, 0.001, 1e-7, 1.5e30);
//  * debug text: Rust-style `{:?}` (fixed for 1e-4 <= |x| < 1e16, else 1e-5 / 1.5e16).
// Non-finite values have no JSON number form; callers write null instead.
#pragma once

#include <string>

namespace quillet {

void append_json_number(std::string& out, float value);
void append_json_number(std::string& out, double value);

void append_debug_number(std::string& out, float value);
void append_debug_number(std::string& out, double value);

}  // namespace quillet
