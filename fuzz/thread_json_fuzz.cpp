// Fuzz target for the thread JSON reader behind StringThread.from_json: arbitrary text read as a
// thread. The reader is plain C++ (it builds the thread value, not the Python object), so the
// target needs the Python headers to compile but no interpreter.
//
// Reading may refuse the text but must never crash, hang or allocate without bound. A thread that
// reads must write, and what it writes must read back to a thread that writes the same text.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "orvel/thread_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto thread = orvel::thread_from_json(fuzz::as_text(data, size));
  if (!thread) return 0;
  auto written = orvel::thread_to_json(*thread);
  if (!written) fuzz::fail("a thread that was read does not write: " + written.error().to_string());
  auto again = orvel::thread_from_json(*written);
  if (!again) fuzz::fail("a written thread does not read back: " + again.error().to_string() + "\n" + *written);
  auto rewritten = orvel::thread_to_json(*again);
  if (!rewritten || *rewritten != *written) fuzz::fail("writing is not stable across a round trip: " + *written);
  return 0;
}
