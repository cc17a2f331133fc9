// The schema documents and the protocol fingerprint: byte equality with the reference
// documents, the generator's conventions on small declarations of its own, the canonical
// pretty text, and a digest that moves whenever a layout does.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenmoor/fingerprint.hpp"
#include "quillet/schema.hpp"

namespace {

namespace schema = quillet::schema;
using quillet::record;

// ---- test-only declarations -------------------------------------------------------------------
// Each namespace declares a `Probe` (and a `Shape`) that differs from `base` in one way only.

namespace base {
// The baseline layout has two required fields, one defaulted and one optional. size has an
// initializer too, but only a field marked defaulted() carries its initial value into the
// document, so the 0 is not part of the layout and the 7 is.
struct Probe {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
};
// The pointer parameter is unnamed and only selects the overload by type. The function sits in the
// namespace of its type, where argument-dependent lookup finds it, so the many Probes do not
// collide.
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, name), QFIELD(Probe, size), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset));
}
// Alternatives and names pair up by position: the integer is Circle, the string is Square. A new
// alternative needs a name at the same index in describe_wire.
struct Shape : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};
constexpr auto describe_wire(const Shape*) { return quillet::one_of<Shape>("Shape", "Circle", "Square"); }
}  // namespace base

namespace twin {  // the same declarations again
// Distinct C++ types with equal content, so a matching digest shows that it comes from the
// description and not from type identity or namespace.
struct Probe {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
};
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, name), QFIELD(Probe, size), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset));
}
struct Shape : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};
constexpr auto describe_wire(const Shape*) { return quillet::one_of<Shape>("Shape", "Circle", "Square"); }
}  // namespace twin

namespace added_field {
struct Probe {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
  bool extra = false;
};
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, name), QFIELD(Probe, size), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset), QFIELD(Probe, extra));
}
}  // namespace added_field

namespace reordered_fields {
struct Probe {
  std::uint32_t size = 0;
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
};
// Both moved fields are required, so the required list becomes size, name instead of name, size.
// The set of properties is the same.
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, size), QFIELD(Probe, name), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset));
}
}  // namespace reordered_fields

namespace changed_default {
struct Probe {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 8;
  std::optional<std::int64_t> offset;
};
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, name), QFIELD(Probe, size), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset));
}
}  // namespace changed_default

namespace word_sized {
struct Probe {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
};
// The member keeps its std::int64_t type and only the word_sized() marker is new, so the digest
// has to pick up the marker itself.
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, name), QFIELD(Probe, size), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset).word_sized());
}
}  // namespace word_sized

namespace skipped_field {  // a field kept only in memory is no part of the layout
struct Probe {
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 7;
  std::optional<std::int64_t> offset;
  std::string scratch;
};
// scratch is still listed but marked skip(). SameDeclarationsGiveTheSameDigest expects the digest
// of base, so the skipped field must leave no trace in the document.
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, name), QFIELD(Probe, size), QFIELD(Probe, count).defaulted(),
                       QFIELD(Probe, offset), QFIELD(Probe, scratch).skip());
}
}  // namespace skipped_field

// Properties are listed by name and only required fields keep their order, so moving an
// optional or defaulted field does not show in the documents (the service's generator agrees).
namespace moved_optional {
struct Probe {
  std::optional<std::int64_t> offset;
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t count = 7;
};
// offset goes from last to first, yet name still precedes size among the required fields, so the
// document text stays that of base.
constexpr auto describe_wire(const Probe*) {
  return record<Probe>("Probe", QFIELD(Probe, offset), QFIELD(Probe, name), QFIELD(Probe, size),
                       QFIELD(Probe, count).defaulted());
}
}  // namespace moved_optional

namespace renamed_variant {
struct Shape : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};
constexpr auto describe_wire(const Shape*) { return quillet::one_of<Shape>("Shape", "Circle", "Box"); }
}  // namespace renamed_variant

namespace reordered_variants {
struct Shape : std::variant<std::string, std::uint32_t> {
  using variant::variant;
};
// Types and names are swapped together: Circle still holds the integer and Square the string. Only
// the order of the variants differs.
constexpr auto describe_wire(const Shape*) { return quillet::one_of<Shape>("Shape", "Square", "Circle"); }
}  // namespace reordered_variants

// ---- declarations that exercise conventions the protocol documents do not reach -----------------

namespace conventions {
// Described as a string enum of the names given below; the std::uint32_t underlying type does not
// show in the schema.
enum class Color : std::uint32_t { Red, Green };
constexpr auto describe_wire(const Color*) { return quillet::unit_enum<Color>("Color", "Red", "Green"); }

struct Span {
  std::uint16_t width = 0;
  std::int8_t shift = 0;
  double ratio = 0;
};
// The empty name keeps Span out of $defs: its schema is written inline where it is used, inside
// Mixed. The 16- and 8-bit integers get both bounds (0 to 65535, -128 to 127), while uint32 and
// uint64 in the same document carry a format and a minimum only.
constexpr auto describe_wire(const Span*) {
  return record<Span>("", QFIELD(Span, width), QFIELD(Span, shift), QFIELD(Span, ratio));
}

struct Label {
  std::string text;
};
// A newtype takes the schema of its one member, here a plain string, but keeps a named entry in
// $defs, so uses of it are references.
constexpr auto describe_wire(const Label*) { return quillet::newtype("Label", &Label::text); }

// Unit variants after and between payload variants: grouped into one leading string entry.
struct Mixed : std::variant<std::uint32_t, quillet::Unit, Span, quillet::Unit> {
  using variant::variant;
};
// Two alternatives are the same Unit type, so they can be built or told apart only by index. In
// the schema Empty (index 1) and Idle (index 3) merge into one string enum, while Count and Span
// become objects with a single required key.
constexpr auto describe_wire(const Mixed*) {
  return quillet::one_of<Mixed>("Mixed", "Count", "Empty", "Span", "Idle");
}

// by_name is the one required member: color and labels are optional and range is defaulted. An
// optional reference becomes anyOf with null, whereas an optional inline type such as the array
// adds null to its type list. The optional map values follow the same rule.
struct Holder {
  std::optional<Color> color;
  std::optional<std::vector<Label>> labels;
  std::map<std::string, std::optional<Mixed>> by_name;
  std::pair<std::uint64_t, std::uint64_t> range;
};
constexpr auto describe_wire(const Holder*) {
  return record<Holder>("Holder", QFIELD(Holder, color), QFIELD(Holder, labels), QFIELD(Holder, by_name),
                        QFIELD(Holder, range).defaulted().described("first \"and\" last"));
}

// A vector of a still incomplete type is allowed as a member, which makes the recursion possible.
// The generator must stop at a reference instead of expanding children without end.
struct Tree {
  std::vector<Tree> children;
};
constexpr auto describe_wire(const Tree*) { return record<Tree>("Tree", QFIELD(Tree, children)); }
}  // namespace conventions

namespace clash {
namespace a {
struct Item {
  bool flag = false;
};
constexpr auto describe_wire(const Item*) { return record<Item>("Item", QFIELD(Item, flag)); }
}  // namespace a
namespace b {
struct Item {
  std::string text;
};
constexpr auto describe_wire(const Item*) { return record<Item>("Item", QFIELD(Item, text)); }
}  // namespace b
// Both members are described as Item but with different layouts, and $defs has room for only one
// definition per name.
struct Both {
  a::Item first;
  b::Item second;
};
constexpr auto describe_wire(const Both*) { return record<Both>("Both", QFIELD(Both, first), QFIELD(Both, second)); }
}  // namespace clash

// ---- helpers ----------------------------------------------------------------------------------

std::filesystem::path golden_dir() {
  // The environment variable wins over the path compiled in through the macro of the same name, so
  // a built test can be pointed at other references.
  if (const char* dir = std::getenv("ORVEL_GOLDEN_DIR")) return dir;
  return ORVEL_GOLDEN_DIR;
}

// Binary mode stops newline translation, which the byte comparison depends on. A file that cannot
// be opened reads as an empty string, so callers check that it exists first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reference document whose file name starts with "N_".
std::optional<std::filesystem::path> golden_schema(int number) {
  auto dir = golden_dir() / "schemas";
  // Iterating a missing directory would throw; returning nullopt lets the test fail with its own
  // message instead.
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  // The underscore belongs to the prefix so that 1 does not match a name starting with 10_.
  std::string prefix = std::to_string(number) + "_";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  return std::nullopt;
}

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- the protocol documents ------------------------------------------------------------------------

TEST(ProtocolSchema, DocumentsEqualTheReferenceByteForByte) {
  auto documents = fenmoor::protocol_schema_documents();
  ASSERT_EQ(documents.size(), 6u);
  // File numbers start at 1 and vector indices at 0, so the file 3_ is compared with documents[2].
  // A missing file fails the test rather than being skipped.
  for (int n = 1; n <= 6; ++n) {
    auto path = golden_schema(n);
    ASSERT_TRUE(path) << "no reference schema " << n << " under " << golden_dir();
    SCOPED_TRACE(path->filename().string());
    EXPECT_EQ(documents[static_cast<std::size_t>(n - 1)], read_file(*path));
  }
}

TEST(ProtocolSchema, FingerprintEqualsTheReference) {
  auto path = golden_dir() / "fingerprint.txt";
  ASSERT_TRUE(std::filesystem::exists(path)) << "no reference fingerprint at " << path;
  // Trailing whitespace is dropped, so a final newline in the file does no harm, unlike in the
  // schema documents. The cast to unsigned char is needed because isspace is undefined for
  // negative char values.
  std::string expected = read_file(path);
  while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
  EXPECT_EQ(fenmoor::protocol_fingerprint(), expected);
}

TEST(ProtocolSchema, RolesThatShareATypeShareTheirText) {
  auto documents = fenmoor::protocol_schema_documents();
  ASSERT_EQ(documents.size(), 6u);
  // Documents 1 and 3 are one text, as are 2 and 4, yet each copy still goes into the fingerprint.
  EXPECT_EQ(documents[0], documents[2]);
  EXPECT_EQ(documents[1], documents[3]);
  EXPECT_NE(documents[0], documents[1]);
  for (const auto& text : documents) EXPECT_NE(text.back(), '\n');
}

TEST(ProtocolSchema, FingerprintCoversAllSixDocuments) {
  auto documents = fenmoor::protocol_schema_documents();
  std::string digest = fenmoor::protocol_fingerprint();
  EXPECT_TRUE(is_lower_hex_digest(digest)) << digest;
  std::string joined;
  for (const auto& text : documents) {
    EXPECT_NE(digest, schema::sha1_hex(text));
    joined += text;
  }
  EXPECT_EQ(digest, schema::sha1_hex(joined));
  // Generated again from the declarations, the same result.
  EXPECT_EQ(digest, schema::fingerprint(fenmoor::protocol_schema_documents()));
}

// ---- the digest follows the declarations -----------------------------------------------------------

TEST(Fingerprint, MovesWithEveryLayoutChange) {
  const std::string probe = schema::fingerprint<base::Probe>();
  const std::string shape = schema::fingerprint<base::Shape>();
  EXPECT_TRUE(is_lower_hex_digest(probe)) << probe;
  EXPECT_NE(probe, shape);

  // Each row carries its own baseline, because Probe variations are compared with base::Probe and
  // Shape variations with base::Shape.
  struct Case {
    const char* change;
    std::string digest;
    std::string baseline;
  };
  const Case changes[] = {
      {"added field", schema::fingerprint<added_field::Probe>(), probe},
      {"reordered fields", schema::fingerprint<reordered_fields::Probe>(), probe},
      {"changed default", schema::fingerprint<changed_default::Probe>(), probe},
      {"word-sized integer", schema::fingerprint<word_sized::Probe>(), probe},
      {"renamed variant", schema::fingerprint<renamed_variant::Shape>(), shape},
      {"reordered variants", schema::fingerprint<reordered_variants::Shape>(), shape},
  };
  for (const auto& c : changes) {
    EXPECT_NE(c.digest, c.baseline) << c.change;
    EXPECT_TRUE(is_lower_hex_digest(c.digest)) << c.change;
  }
}

TEST(Fingerprint, SameDeclarationsGiveTheSameDigest) {
  EXPECT_EQ(schema::fingerprint<base::Probe>(), schema::fingerprint<base::Probe>());
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // between the template arguments.
  EXPECT_EQ((schema::fingerprint<base::Probe, base::Shape>()), (schema::fingerprint<twin::Probe, twin::Shape>()));
  // The last two checks are differences the digest must ignore: a field held only in memory and an
  // optional field moved to the front.
  EXPECT_EQ(schema::fingerprint<base::Probe>(), schema::fingerprint<skipped_field::Probe>());
  EXPECT_EQ(schema::fingerprint<base::Probe>(), schema::fingerprint<moved_optional::Probe>());
}

TEST(Fingerprint, DependsOnDocumentOrder) {
  EXPECT_NE((schema::fingerprint<base::Probe, base::Shape>()), (schema::fingerprint<base::Shape, base::Probe>()));
}

// The long message has 56 bytes; SHA-1 padding adds at least 9, making 65, so a second block is
// processed.
TEST(Fingerprint, Sha1KnownAnswers) {
  EXPECT_EQ(schema::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(schema::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Longer than one 64-byte block.
  EXPECT_EQ(schema::sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Joined without separators: ab, nothing and c hash as abc, so the boundaries between documents
  // leave no mark in the digest.
  EXPECT_EQ(schema::fingerprint({"ab", "", "c"}), schema::sha1_hex("abc"));
}

// ---- generator conventions -------------------------------------------------------------------------

TEST(SchemaGenerator, StructWithDefaultsOptionsAndDescriptions) {
  auto doc = schema::document<conventions::Holder>();
  auto expected = schema::Value::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "Holder",
    "type": "object",
    "properties": {
      "color": {"anyOf": [{"$ref": "#/$defs/Color"}, {"type": "null"}]},
      "labels": {"type": ["array", "null"], "items": {"$ref": "#/$defs/Label"}},
      "by_name": {"type": "object",
                  "additionalProperties": {"anyOf": [{"$ref": "#/$defs/Mixed"}, {"type": "null"}]}},
      "range": {"type": "array", "description": "first \"and\" last", "default": [0, 0],
                "prefixItems": [{"type": "integer", "format": "uint64", "minimum": 0},
                                {"type": "integer", "format": "uint64", "minimum": 0}],
                "minItems": 2, "maxItems": 2}
    },
    "required": ["by_name"],
    "$defs": {
      "Color": {"type": "string", "enum": ["Red", "Green"]},
      "Label": {"type": "string"},
      "Mixed": {"oneOf": [
        {"type": "string", "enum": ["Empty", "Idle"]},
        {"type": "object", "properties": {"Count": {"type": "integer", "format": "uint32", "minimum": 0}},
         "additionalProperties": false, "required": ["Count"]},
        {"type": "object", "additionalProperties": false, "required": ["Span"],
         "properties": {"Span": {"type": "object", "required": ["width", "shift", "ratio"], "properties": {
           "width": {"type": "integer", "format": "uint16", "minimum": 0, "maximum": 65535},
           "shift": {"type": "integer", "format": "int8", "minimum": -128, "maximum": 127},
           "ratio": {"type": "number", "format": "double"}}}}}
      ]}
    }
  })");
  EXPECT_EQ(doc, expected) << doc.dump(2);
}

TEST(SchemaGenerator, RecursiveTypeRefersToItsOwnDefinition) {
  auto doc = schema::document<conventions::Tree>();
  auto body = schema::Value::parse(R"({"type": "object",
    "properties": {"children": {"type": "array", "items": {"$ref": "#/$defs/Tree"}}},
    "required": ["children"]})");
  // The root is written out in full and also appears under $defs, where children can refer to it.
  // The root carries a title and $schema as well, so only its properties are compared, while the
  // definition must equal body entirely.
  EXPECT_EQ(doc.at("properties"), body.at("properties"));
  EXPECT_EQ(doc.at("$defs").at("Tree"), body);
}

TEST(SchemaGenerator, DocumentWithoutNamedTypesHasNoDefs) {
  // Shape is the root and its alternatives are a plain integer and string, so nothing needs a
  // definition. The root's own name goes into title instead.
  auto doc = schema::document<base::Shape>();
  EXPECT_FALSE(doc.contains("$defs"));
  EXPECT_EQ(doc.at("title"), "Shape");
}

TEST(SchemaGenerator, TwoTypesWithOneNameAreADeclarationError) {
  // The generator has to refuse here, since with one Item in $defs both references would lead to
  // the same layout.
  EXPECT_THROW(schema::document<clash::Both>(), std::logic_error);
}

// ---- pretty text -------------------------------------------------------------------------------

TEST(SchemaText, KeyOrderNumbersAndEscapes) {
  struct Case {
    const char* what;
    const char* input;  // compact JSON
    const char* text;   // expected pretty text
  };
  // Key order depends on position. In a schema the keywords follow a fixed order, so type comes
  // before minimum; where keys are data, directly under properties or anywhere inside default or
  // enum, they sort by name, so a comes before type. Values under properties, items and oneOf
  // count as schemas again.
  const Case cases[] = {
      {"empty containers", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"empty document", "{}", "{}"},
      {"schema keywords lead and trail",
       R"({"required":["x"],"$defs":{},"definitions":{},"properties":{},"type":"object","title":"T",)"
       R"("$schema":"s","$id":"i","description":"d","format":"f","additionalProperties":true,"$ref":"r"})",
       "{\n  \"$id\": \"i\",\n  \"$schema\": \"s\",\n  \"title\": \"T\",\n  \"description\": \"d\",\n"
       "  \"type\": \"object\",\n  \"format\": \"f\",\n  \"properties\": {},\n  \"$ref\": \"r\",\n"
       "  \"additionalProperties\": true,\n  \"required\": [\n    \"x\"\n  ],\n  \"$defs\": {},\n"
       "  \"definitions\": {}\n}"},
      {"property names are data, their values schemas",
       R"({"properties":{"type":{"minimum":0,"type":"integer"},"a":{"format":"f","description":"d"}}})",
       "{\n  \"properties\": {\n    \"a\": {\n      \"description\": \"d\",\n      \"format\": \"f\"\n    },\n"
       "    \"type\": {\n      \"type\": \"integer\",\n      \"minimum\": 0\n    }\n  }\n}"},
      {"default values are data",
       R"({"default":{"type":1,"format":2,"a":{"title":3,"b":4}},"type":"object"})",
       "{\n  \"type\": \"object\",\n  \"default\": {\n    \"a\": {\n      \"b\": 4,\n      \"title\": 3\n    },\n"
       "    \"format\": 2,\n    \"type\": 1\n  }\n}"},
      {"subschemas are schemas, enum values data",
       R"({"oneOf":[{"enum":[{"type":1,"a":2}],"type":"string"}],"items":{"minItems":1,"type":"array"}})",
       "{\n  \"items\": {\n    \"type\": \"array\",\n    \"minItems\": 1\n  },\n  \"oneOf\": [\n    {\n"
       "      \"type\": \"string\",\n      \"enum\": [\n        {\n          \"a\": 2,\n          \"type\": 1\n"
       "        }\n      ]\n    }\n  ]\n}"},
      {"numbers",
       R"({"default":[1.0,0.1,60000,-3,1e30,1.5e-7,0.00001,18446744073709551615,-0.0]})",
       "{\n  \"default\": [\n    1.0,\n    0.1,\n    60000,\n    -3,\n    1e30,\n    1.5e-7,\n    0.00001,\n"
       "    18446744073709551615,\n    -0.0\n  ]\n}"},
      {"escapes only quote, backslash and controls", "{\"description\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\"}",
       "{\n  \"description\": \"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\"\n}"},
      {"boolean schemas", R"({"items":true,"additionalProperties":false})",
       "{\n  \"additionalProperties\": false,\n  \"items\": true\n}"},
  };
  // The input is parsed first, so parsing must keep what the numbers row checks:
  // 18446744073709551615 is the largest 64-bit unsigned value and would lose digits as a double,
  // 1.0 stays distinct from 1, and -0.0 keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(schema::pretty(schema::Value::parse(c.input)), c.text) << c.what;
}

}  // namespace
