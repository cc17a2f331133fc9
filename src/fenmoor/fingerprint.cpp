#include "fenmoor/fingerprint.hpp"

#include "fenmoor/protocol.hpp"
#include "quillet/schema.hpp"

namespace fenmoor {

std::vector<std::string> protocol_schema_documents() {
  return quillet::schema::role_documents<FenmoorProtocol>();
}

std::string protocol_fingerprint() { return quillet::schema::fingerprint(protocol_schema_documents()); }

}  // namespace fenmoor
