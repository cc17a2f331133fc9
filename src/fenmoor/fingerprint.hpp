// The protocol fingerprint of the session with the service: both sides compute it from their
// own message declarations and refuse to talk when the two differ.
#pragma once

#include <string>
#include <vector>

namespace fenmoor {

// The six schema documents of the protocol roles (request, response, streamed request, stream
// item, client event, server event), as hashed. Generated from the declarations on each call.
std::vector<std::string> protocol_schema_documents();

// SHA-1 over the six documents: 40 lower-case hexadecimal digits. Computed once per process (it
// takes milliseconds, and every new session checks it).
const std::string& protocol_fingerprint();

}  // namespace fenmoor
