/*
 * Generates the schema documents from the FenmoorProtocol declarations and hashes them into one
 * digest.
 */
#include "fenmoor/fingerprint.hpp"

#include "fenmoor/protocol.hpp"
#include "quillet/schema.hpp"

namespace fenmoor {

std::vector<std::string> protocol_schema_documents() {
  return quillet::schema::role_documents<FenmoorProtocol>();
}

const std::string& protocol_fingerprint() {
  // Initialised on the first call, even with several threads, and kept, so the returned reference
  // stays valid.
  static const std::string digest = quillet::schema::fingerprint(protocol_schema_documents());
  return digest;
}

}  // namespace fenmoor
